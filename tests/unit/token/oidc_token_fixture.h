// The kubeconfig of one user and a substitute token source for the OIDC tokens' tests.
#pragma once

#include "token/oidc_token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>

#include "oidc/provider.h"
#include "platform/base/base64.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/jwt.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"
#include "testkit/yaml_file.h"

namespace token {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::FailsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;

using namespace std::chrono_literals;
using std::chrono::system_clock;

// The claims go in as raw text, so a test can also pass a payload that is not a JSON object.
inline std::string JWT(const std::string& claims) { return testkit::UnsignedJWT(claims); }

// Whole seconds, with any fraction cut off.
inline std::int64_t Unix(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

using testkit::JWTExpiringIn;

// A token source that hands out a fixed record and counts how often it was made.
struct FakeProvider {
  int created = 0;
  int fetched = 0;
  Time start_expiry{};
  std::string refresh_token;  // the one the last source was made with
  // An error until a test sets it, so a fetch that the test did not prepare for fails the run.
  platform::Result<oidc::Token> next = platform::Error("unset");

  // The factory and the sources it makes hold a plain pointer to this object, which must outlive
  // them. Making a source counts in `created` and asking it for a token in `fetched`; `next` is
  // read at the time of the call, so a test may change it between runs.
  TokenSourceFactory Factory() {
    return [this](Time start, const TokenOIDCConfig& cfg) -> platform::Result<std::unique_ptr<TokenSource>> {
      ++created;
      start_expiry = start;
      refresh_token = cfg.refreshToken;
      struct Source : TokenSource {
        FakeProvider* p;
        explicit Source(FakeProvider* provider) : p(provider) {}
        platform::Result<oidc::Token> Token() override {
          ++p->fetched;
          return p->next;
        }
      };
      return std::unique_ptr<TokenSource>(new Source(this));
    };
  }
};

class GenerateTest : public ::testing::Test {
 protected:
  // May be called again inside a test to put the kubeconfig back. It sets just the fields named
  // here: an ID token, access token or expiry from an earlier run stays in cfg_. The entry starts
  // with `token: old`, which tests look for to prove that nothing was written.
  void SetUp() override {
    kubeconfig_ = dir_.Write("config",
                             "apiVersion: v1\nkind: Config\ncurrent-context: other\n"
                             "users:\n- name: alice\n  user:\n    token: old\n");
    cfg_.refreshToken = "r0";
    cfg_.clientID = "cid";
    cfg_.clientSecret = "csecret";
    cfg_.issuerURI = "https://issuer.example";
    cfg_.kubeConfigPath = kubeconfig_;
    cfg_.user = "alice";
  }
  platform::yaml::Node Kubeconfig() { return testkit::ReadYAML(kubeconfig_); }
  // The result points into `doc`, so a temporary document is good only within the same expression.
  // Without an alice entry it is a static empty node.
  const platform::yaml::Node& AliceUser(const platform::yaml::Node& doc) {
    for (const auto& item : doc.Find("users")->items()) {
      if (item.Find("name")->text() == "alice") return *item.Find("user");
    }
    static platform::yaml::Node none;
    return none;
  }

  testkit::TempDir dir_;
  testkit::ScopedEnv env_{"BRAMBLE_AUTH_PLUGIN", std::nullopt};
  std::string kubeconfig_;
  TokenOIDCConfig cfg_;
  FakeProvider idp_;
};

}  // namespace token
