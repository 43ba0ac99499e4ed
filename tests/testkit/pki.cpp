#include "testkit/pki.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace testkit {
namespace {

// Made with the library the TLS peers link rather than the openssl tool: the tool is
// not where a Windows build of the tests runs, and three processes per authority cost
// more than the key generation itself.
struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer>;
using Cert = std::unique_ptr<X509, Freer>;
using Bio = std::unique_ptr<BIO, Freer>;

// A failed step fails the test; what follows then works on nothing and fails as well.
bool Check(bool ok, const char* step) {
  if (!ok) ADD_FAILURE() << "test PKI: " << step << " failed";
  return ok;
}

Key NewKey() { return Key(EVP_EC_gen("P-256")); }

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  const bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return Check(ok, value);
}

// A certificate for `subject_cn` and `key`, valid from now for two days, signed by
// `issuer` (itself when null) once Sign is called.
Cert NewCert(const char* subject_cn, EVP_PKEY* key, X509* issuer, long serial) {
  Cert cert(X509_new());
  if (!Check(cert && key != nullptr, "certificate")) return nullptr;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject_cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

bool Sign(X509* cert, EVP_PKEY* key) {
  return Check(cert != nullptr && X509_sign(cert, key, EVP_sha256()) > 0, "sign");
}

// What `write` puts into a memory BIO, as text.
template <typename Write>
std::string PEMOf(bool ready, Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!Check(ready && bio && write(bio.get()) == 1, "PEM")) return {};
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string CertPEM(X509* cert) {
  return PEMOf(cert != nullptr, [&](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

std::string KeyPEM(EVP_PKEY* key) {
  return PEMOf(key != nullptr,
               [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

}  // namespace

TestPKI::TestPKI(std::string_view subject_alt_names) {
  const Key ca_key = NewKey(), key = NewKey();
  Cert ca = NewCert("kestrel-test-ca", ca_key.get(), nullptr, 1);
  if (ca) {
    AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    Sign(ca.get(), ca_key.get());
  }
  Cert server = NewCert("server", key.get(), ca.get(), 2);
  if (server && ca) {
    AddExtension(server.get(), ca.get(), NID_subject_alt_name, std::string(subject_alt_names).c_str());
    AddExtension(server.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
    AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
    Sign(server.get(), ca_key.get());
  }
  ca_pem_ = CertPEM(ca.get());
  dir_.Write("ca.pem", ca_pem_);
  dir_.Write("ca.key", KeyPEM(ca_key.get()));
  dir_.Write("server.pem", CertPEM(server.get()));
  dir_.Write("server.key", KeyPEM(key.get()));
}

}  // namespace testkit
