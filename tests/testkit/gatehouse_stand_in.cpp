/*
 * Runs the Python peer as a child process and steers it through files in a temporary directory.
 * The test's state goes out as state.json, the peer's port comes back in a file, and requests.log
 * holds what it received.
 */
#include "testkit/gatehouse_stand_in.h"

#include <gtest/gtest.h>

#include <fstream>
#include <utility>

#include "platform/base/base64.h"

namespace testkit {

GatehouseStandIn::GatehouseStandIn(nlohmann::json state, std::string_view path_and_query) : state_(std::move(state)) {
  // The state file exists before the peer starts. The login URI needs the port, which is known
  // only once the peer listens, so SetLoginURI writes the state again.
  WriteState();
  peer_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{"python3", SourcePath("tests/integration/gatehouse_peer.py"), pki_.cert_file(),
                               pki_.key_file(), dir_.Path("state.json"), dir_.Path("port"), dir_.Path("requests.log"),
                               "120"},
      dir_.Path("port"));
  SetLoginURI("https://127.0.0.1:" + std::to_string(peer_->port()) + std::string(path_and_query));
}

void GatehouseStandIn::WriteState() const { dir_.Write("state.json", state_.dump()); }

void GatehouseStandIn::SetLoginURI(const std::string& uri) {
  login_uri_ = uri;
  state_["login_uri"] = uri;
  WriteState();
}

void GatehouseStandIn::Fault(const std::string& endpoint, int status, const std::string& content_type,
                             const std::string& body) {
  // Replaces an earlier fault for the same endpoint and leaves those of other endpoints in place.
  state_["faults"][endpoint] = {{"status", status}, {"content_type", content_type}, {"body", body}};
  WriteState();
}

std::vector<nlohmann::json> GatehouseStandIn::Requests(bool allow_violations) const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_.Path("requests.log"));
  for (std::string line; std::getline(in, line);) {
    out.push_back(nlohmann::json::parse(line));
    if (!allow_violations) {
      // On a non-const object, operator[] adds a missing key as null, so a line without
      // "violation" passes like one where it is null.
      EXPECT_TRUE(out.back()["violation"].is_null()) << out.back()["violation"] << " " << out.back()["path"];
    }
  }
  return out;
}

std::string GatehouseStandIn::CAData() const { return platform::base64::StdEncode(pki_.ca_pem()); }

}  // namespace testkit
