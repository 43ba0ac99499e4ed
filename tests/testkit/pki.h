// A certificate authority made for one test and a server certificate it signed, so
// TLS peers can be trusted (or not) exactly as a test needs.
#pragma once

#include <string>
#include <string_view>

#include "testkit/tempdir.h"

namespace testkit {

class TestPKI {
 public:
  // `subject_alt_names` in the openssl tool's form: "IP:127.0.0.1,DNS:localhost".
  explicit TestPKI(std::string_view subject_alt_names = "IP:127.0.0.1");

  const std::string& ca_pem() const { return ca_pem_; }
  std::string ca_file() const { return dir_.Path("ca.pem"); }
  std::string ca_key_file() const { return dir_.Path("ca.key"); }
  std::string cert_file() const { return dir_.Path("server.pem"); }
  std::string key_file() const { return dir_.Path("server.key"); }

 private:
  TempDir dir_;
  std::string ca_pem_;
};

}  // namespace testkit
