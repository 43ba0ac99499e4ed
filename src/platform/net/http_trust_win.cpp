// Trust on Windows. curl's TLS here is Schannel, which checks a server either against
// the Windows certificate store (its default) or, given CA data, against that data
// alone. A pool of the system's roots plus added certificates is neither, and Wine's
// Schannel checks nothing at all, so Schannel's check of the server is turned off and
// ours runs instead, in curl's pre-request callback: after the TLS handshake, before a
// byte of the request (or of a tunnelled stream: the callback runs for CONNECT_ONLY
// transfers too) is sent. The chain must reach a root of the system's store or one of
// the added certificates; the host name is matched by the rules curl applies with
// OpenSSL, and refusals read as they do there. An HTTPS proxy is still Schannel's to
// check, against the system's store.

// Each of these needs the ones before it.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>
// clang-format on

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/base64.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/base/wide.h"
#include "platform/crypto/pem.h"
#include "platform/net/internal/http_curl.h"
#include "platform/net/internal/http_trust.h"
#include "platform/net/internal/inet.h"

namespace platform::http {

struct TrustPool::Settings {
  bool system_store = false;                 // the Windows certificate store's roots
  std::shared_ptr<const std::string> added;  // PEM of the added certificates, or null
};

TrustPool::Settings TrustPool::Current() const {
  std::lock_guard lock(mu_);
  Settings s;
  s.system_store = with_system_roots_;
  if (blob_ && !blob_->empty()) s.added = blob_;
  return s;
}

Result<> TrustPool::LoadSystemRootsLocked() {
  if (!with_system_roots_ || installed_) return {};
  // Windows keeps the roots itself (and fetches more on demand), so there is nothing to
  // copy: only whether the store can be opened at all.
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return Error(wide::SystemMessage(::GetLastError()));
  ::CertCloseStore(store, 0);
  blob_ = std::make_shared<const std::string>();
  installed_ = true;
  return {};
}

namespace {

struct CertFree {
  void operator()(const CERT_CONTEXT* c) const { ::CertFreeCertificateContext(c); }
};
struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* c) const { ::CertFreeCertificateChain(c); }
};
struct StoreClose {
  void operator()(void* s) const { ::CertCloseStore(s, 0); }
};
struct EngineFree {
  void operator()(void* e) const { ::CertFreeCertificateChainEngine(static_cast<HCERTCHAINENGINE>(e)); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;
using StorePtr = std::unique_ptr<void, StoreClose>;
using EnginePtr = std::unique_ptr<void, EngineFree>;

// A chain engine whose only roots are the added certificates. Windows 8 and later also
// take a CA certificate there as an anchor, as curl with OpenSSL takes a partial chain;
// older systems (and Wine, which knows only the Windows 7 layout) need a root.
EnginePtr EngineOfAdded(const std::string& pem, StorePtr& store) {
  store.reset(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!store) return nullptr;
  size_t pos = 0;
  while (std::optional<pem::Block> block = pem::NextBlock(pem, pos)) {
    Result<std::string> der = base64::StdDecode(block->body);
    if (!der) continue;
    ::CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der->data()),
                                       static_cast<DWORD>(der->size()), CERT_STORE_ADD_ALWAYS, nullptr);
  }
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = sizeof config;
  config.hExclusiveRoot = store.get();
  config.dwExclusiveFlags = CERT_CHAIN_EXCLUSIVE_ENABLE_CA_FLAG;
  HCERTCHAINENGINE engine = nullptr;
  if (!::CertCreateCertificateChainEngine(&config, &engine)) {
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    if (!::CertCreateCertificateChainEngine(&config, &engine)) return nullptr;
  }
  return EnginePtr(engine);
}

// What one engine made of the server's chain.
struct ChainVerdict {
  bool anchored = false;  // it reached a root this engine trusts
  std::string problem;    // OpenSSL's words for what is wrong, or "" when trusted
};

// Revocation is checked as far as it can be: a revocation server out of reach (an
// offline or closed network) does not fail the connection, a revoked certificate does.
constexpr DWORD kIgnoredStatus =
    CERT_TRUST_IS_NOT_TIME_NESTED | CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

std::string ChainProblem(const CERT_CHAIN_CONTEXT& chain, DWORD status) {
  const CERT_SIMPLE_CHAIN& simple = *chain.rgpChain[0];
  if ((status & CERT_TRUST_IS_REVOKED) != 0) return "certificate revoked";
  if ((status & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
    for (DWORD i = 0; i < simple.cElement; ++i) {
      if (::CertVerifyTimeValidity(nullptr, simple.rgpElement[i]->pCertContext->pCertInfo) < 0) {
        return "certificate is not yet valid";
      }
    }
    return "certificate has expired";
  }
  if ((status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) != 0) {
    const bool self_signed =
        (simple.rgpElement[simple.cElement - 1]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0;
    if (self_signed && simple.cElement == 1) return "self-signed certificate";
    if (self_signed) return "self-signed certificate in certificate chain";
    return "unable to get local issuer certificate";
  }
  if ((status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) return "unsupported certificate purpose";
  if ((status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0) return "certificate signature failure";
  return Sprintf("certificate verify failed (chain status 0x%08x)", status);
}

ChainVerdict CheckChain(HCERTCHAINENGINE engine, const CERT_CONTEXT* cert) {
  ChainVerdict verdict;
  LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;
  const CERT_CHAIN_CONTEXT* raw = nullptr;
  if (!::CertGetCertificateChain(engine, cert, nullptr, cert->hCertStore, &para,
                                 CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, nullptr, &raw)) {
    verdict.problem = "unable to build the certificate chain: " + wide::SystemMessage(::GetLastError());
    return verdict;
  }
  ChainPtr chain(raw);
  const DWORD status = chain->TrustStatus.dwErrorStatus & ~kIgnoredStatus;
  verdict.anchored = (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) == 0;
  // Wine's SSL policy passes chains that reach no root at all, so the chain's own
  // status decides first; the policy adds what Windows knows beyond it.
  if (status != 0) {
    verdict.problem = ChainProblem(*chain, status);
    return verdict;
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;  // and no server name: that is matched below
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS result{};
  result.cbSize = sizeof result;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &result)) {
    result.dwError = ::GetLastError();
  }
  // Wine's policy reports revocation it could not check whatever the flags say; the
  // chain's status above already told that apart from a revoked certificate.
  const DWORD error = result.dwError;
  if (error != 0 && error != static_cast<DWORD>(CERT_E_REVOCATION_FAILURE) &&
      error != static_cast<DWORD>(CRYPT_E_NO_REVOCATION_CHECK) &&
      error != static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE)) {
    verdict.problem = Sprintf("certificate verify failed (0x%08x: %s)", error, wide::SystemMessage(error));
  }
  return verdict;
}

// Lower case, without a trailing dot.
std::string NormalName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return ToLower(name);
}

// A certificate's name against the host, as curl matches them: a wildcard stands for
// the whole first label only, needs two more labels after it, and never matches an IP
// address.
bool NameMatches(std::string_view pattern_text, std::string_view host, bool host_is_ip) {
  const std::string pattern = NormalName(pattern_text);
  if (pattern.starts_with("*.") && !host_is_ip && pattern.find('.', 2) != std::string::npos) {
    const size_t dot = host.find('.');
    return dot != std::string_view::npos && dot > 0 && host.substr(dot) == std::string_view(pattern).substr(1);
  }
  return pattern == host;
}

// "" when the certificate is for the host, else curl's words for why not.
std::string HostMismatch(const CERT_CONTEXT* cert, const std::string& hostname) {
  const std::string host = NormalName(hostname);
  const std::optional<inet::Address> ip = inet::ParseAddress(host);
  bool has_names = false;
  const CERT_INFO* info = cert->pCertInfo;
  if (const CERT_EXTENSION* ext = ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension)) {
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                               CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
      return "SSL: the certificate's subject alternative names could not be read";
    }
    bool matched = false;
    for (DWORD i = 0; i < names->cAltEntry && !matched; ++i) {
      const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
      if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
        has_names = true;
        matched = !ip && NameMatches(wide::ToUtf8(entry.pwszDNSName), host, false);
      } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
        has_names = true;
        const CRYPT_DATA_BLOB& b = entry.IPAddress;
        if (ip && ip->v4 && b.cbData == 4) {
          matched = std::equal(b.pbData, b.pbData + 4, ip->bytes.begin() + 12);
        } else if (ip && !ip->v4 && b.cbData == 16) {
          matched = std::equal(b.pbData, b.pbData + 16, ip->bytes.begin());
        }
      }
    }
    ::LocalFree(names);
    if (matched) return "";
  }
  if (has_names) return "SSL: no alternative certificate subject name matches target host name '" + hostname + "'";
  // Without names of either kind, the subject's common name stands in.
  wchar_t cn[256] = {};
  ::CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), cn, 256);
  const std::string common = wide::ToUtf8(cn);
  if (!common.empty() && NameMatches(common, host, ip.has_value())) return "";
  return "SSL: certificate subject name '" + common + "' does not match target host name '" + hostname + "'";
}

class SchannelCheck final : public TrustCheck {
 public:
  SchannelCheck(const libcurl::Api& api, CURL* h, std::string host, TrustPool::Settings trust)
      : api_(api), h_(h), host_(std::move(host)), trust_(std::move(trust)) {}

  const std::string& Refusal() const override { return refusal_; }

  static int OnPrerequest(void* self, char*, char*, int, int) {
    auto* check = static_cast<SchannelCheck*>(self);
    check->refusal_ = check->Verify();
    return check->refusal_.empty() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
  }

 private:
  std::string Verify() const {
    curl_tlssessioninfo* tls = nullptr;
    if (api_.easy_getinfo(h_, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || tls == nullptr ||
        tls->backend != CURLSSLBACKEND_SCHANNEL || tls->internals == nullptr) {
      return "SSL: no TLS session to check the server's certificate on";
    }
    const CERT_CONTEXT* raw = nullptr;
    SECURITY_STATUS got =
        ::QueryContextAttributesW(static_cast<PCtxtHandle>(tls->internals), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw);
    if (got != SEC_E_OK || raw == nullptr) {
      return "SSL: the server's certificate could not be read: " + wide::SystemMessage(static_cast<DWORD>(got));
    }
    CertPtr cert(raw);
    std::string problem = "unable to get local issuer certificate";  // no roots at all
    auto consider = [&](const ChainVerdict& v, bool first) {
      // The most telling refusal: that of a chain that reached a trusted root.
      if (first || v.anchored) problem = v.problem;
    };
    bool trusted = false;
    bool first = true;
    if (trust_.system_store) {
      ChainVerdict v = CheckChain(nullptr, cert.get());
      trusted = v.problem.empty();
      consider(v, first);
      first = false;
    }
    if (!trusted && trust_.added) {
      StorePtr store;
      EnginePtr engine = EngineOfAdded(*trust_.added, store);
      if (!engine) return "SSL: no chain engine for the added certificates: " + wide::SystemMessage(::GetLastError());
      ChainVerdict v = CheckChain(static_cast<HCERTCHAINENGINE>(engine.get()), cert.get());
      trusted = v.problem.empty();
      consider(v, first);
    }
    if (!trusted) return "SSL certificate problem: " + problem;
    return HostMismatch(cert.get(), host_);
  }

  const libcurl::Api& api_;
  CURL* h_;
  std::string host_;
  TrustPool::Settings trust_;
  std::string refusal_;
};

}  // namespace

std::unique_ptr<TrustCheck> ApplyTrust(const libcurl::Api& api, CURL* h, const TrustPool* roots,
                                       const url::URL& target) {
  // Schannel's default fails every connection whose revocation server is out of reach.
  api.easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  api.easy_setopt(h, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  if (target.scheme != "https") return nullptr;
  TrustPool::Settings trust =
      roots != nullptr ? roots->Current() : TrustPool::Settings{.system_store = true, .added = nullptr};
  auto check = std::make_unique<SchannelCheck>(api, h, target.Hostname(), std::move(trust));
  api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  api.easy_setopt(h, CURLOPT_PREREQFUNCTION, &SchannelCheck::OnPrerequest);
  api.easy_setopt(h, CURLOPT_PREREQDATA, check.get());
  return check;
}

}  // namespace platform::http
