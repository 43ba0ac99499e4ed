#include "testkit/pki.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/base/process.h"

namespace testkit {
namespace {

void Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::Result<platform::process::Completed> done = platform::process::Run(argv);
  if (!done) {
    ADD_FAILURE() << done.error().Message();
  } else if (!done->Success()) {
    ADD_FAILURE() << "openssl " << args.front() << ": " << done->StatusText() << "\n" << done->stderr_text;
  }
}

}  // namespace

TestPKI::TestPKI(std::string_view subject_alt_names) {
  const std::string ca = ca_file(), ca_key = ca_key_file(), cert = cert_file(), key = key_file();
  const std::string csr = dir_.Path("server.csr");
  const std::string ext = dir_.Write("ext.cnf", "subjectAltName=" + std::string(subject_alt_names) +
                                                    "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
           "/CN=kestrel-test-ca", "-keyout", ca_key, "-out", ca, "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=server", "-keyout",
           key, "-out", csr});
  Openssl({"x509", "-req", "-days", "2", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-extfile", ext,
           "-out", cert});
  ca_pem_ = ReadFile(ca);
}

}  // namespace testkit
