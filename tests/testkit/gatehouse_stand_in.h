// The strict Gatehouse stand-in (tests/integration/gatehouse_peer.py) for tests in this
// process: started over HTTPS with a certificate authority of its own and a state of
// the test's choosing, which it re-reads on every request; every request it received
// can be read back.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/peer_process.h"
#include "testkit/pki.h"
#include "testkit/tempdir.h"

namespace testkit {

class GatehouseStandIn {
 public:
  // Starts it with `state`, then sets its "login_uri" to https://127.0.0.1:PORT and
  // `path_and_query`. Its certificate also names the host gatehouse.test.
  GatehouseStandIn(nlohmann::json state, std::string_view path_and_query);

  // The state as the stand-in reads it after the next WriteState.
  nlohmann::json& state() { return state_; }
  void WriteState() const;
  // Changes the login URI the stand-in expects (and, as a test's own, the one it keeps).
  void SetLoginURI(const std::string& uri);
  const std::string& login_uri() const { return login_uri_; }
  // From now on `endpoint` ("sts", "list", ...) answers so, once a request passed its checks.
  void Fault(const std::string& endpoint, int status, const std::string& content_type, const std::string& body);

  // Every request received, in order. Unless told otherwise, a request that broke the
  // stand-in's rules fails the test.
  std::vector<nlohmann::json> Requests(bool allow_violations = false) const;

  int port() const { return peer_->port(); }
  const TestPKI& pki() const { return pki_; }
  // The CA in base64, as a configuration carries it.
  std::string CAData() const;

 private:
  TempDir dir_;
  TestPKI pki_{"IP:127.0.0.1,DNS:gatehouse.test"};
  nlohmann::json state_;
  std::unique_ptr<PeerProcess> peer_;
  std::string login_uri_;
};

}  // namespace testkit
