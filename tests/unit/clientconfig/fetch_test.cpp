// Login configurations fetched over HTTP(S) from real local servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "clientconfig/load.h"
#include "platform/base/base64.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/matchers.h"

namespace clientconfig {
namespace {

using ::testing::Not;
using ::testing::StartsWith;
using testkit::FailsWithMessage;
using testkit::HttpPeer;
using testkit::ScopedEnv;
using testkit::Succeeds;
using testkit::TestPKI;

constexpr char kConfig[] =
    "apiVersion: authentication.kestrel.dev/v2alpha1\nkind: ClientConfig\nspec:\n  name: served\n  server: "
    "https://served\n";

// Serves `kConfig` at /config.yaml, 204 at /empty and 404 elsewhere. Asked as a proxy
// for http://config.example.test/... it answers `kConfig` too, and notes what it was
// asked for. Declare it before the peers that serve it.
class ConfigSite {
 public:
  testkit::Routes Routes() {
    return [this](httplib::Server& s) {
      s.Get("/config.yaml",
            [](const httplib::Request&, httplib::Response& res) { res.set_content(kConfig, "application/yaml"); });
      s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
      s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        proxied_ = req.target;
        if (req.target.starts_with("http://config.example.test/")) {
          res.set_content(kConfig, "text/plain");
        } else {
          res.status = 404;
        }
      });
    };
  }
  std::string proxied() {
    std::lock_guard<std::mutex> lock(mu_);
    return proxied_;
  }

 private:
  std::mutex mu_;
  std::string proxied_;
};

TEST(FetchConfigFromPath, HTTPSTrustComesFromAddedCertificates) {
  TestPKI pki;
  ConfigSite site;
  HttpPeer tls(pki, site.Routes());
  const std::string url = tls.URL("/config.yaml");

  EXPECT_THAT(ParseClientConfigList(url),
              FailsWithMessage(StartsWith("unable to parse ClientConfig List: unsuccessful get request to "
                                          "config URL (" +
                                          url + ") with error: ")));

  // Skipping verification needs no trust, and changes nothing for later requests.
  auto insecure = FetchConfigFromPath(url, true);
  ASSERT_THAT(insecure, Succeeds());
  EXPECT_EQ(*insecure, kConfig);
  EXPECT_THAT(FetchConfigFromPath(url, false), Not(Succeeds()));

  struct Case {
    std::string cert;
    std::string want;
  };
  const Case bad[] = {
      {"not base64!", "unable to decode login-config URL certificate: illegal base64 data at input byte 3"},
      {platform::base64::StdEncode("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       "could not append login-config URL CA certificate to certificate pool"},
  };
  for (const Case& c : bad) {
    EXPECT_THAT(AddCertToTrustedRoot(c.cert, "login-config URL"), FailsWithMessage(c.want));
  }
  EXPECT_THAT(AddCertToTrustedRoot("", "IDP"), Succeeds());
  EXPECT_THAT(FetchConfigFromPath(url, false), Not(Succeeds()));

  // Line breaks inside the base64 text are allowed.
  // Split and joined piece by piece: GCC 12 warns falsely (-Wrestrict) on insert at -O3.
  const std::string whole = platform::base64::StdEncode(pki.ca_pem());
  std::string b64 = whole.substr(0, 20);
  b64 += '\n';
  b64 += whole.substr(20);
  ASSERT_THAT(AddCertToTrustedRoot(b64, "login-config URL"), Succeeds());
  auto trusted = ParseClientConfigList(url);
  ASSERT_THAT(trusted, Succeeds());
  ASSERT_EQ(trusted->size(), 1u);
  EXPECT_EQ(trusted->front().Spec.Name, "served");
}

TEST(FetchConfigFromPath, OnlyA200AnswerIsAConfiguration) {
  ConfigSite site;
  HttpPeer plain(site.Routes());
  auto ok = FetchConfigFromPath(plain.URL("/config.yaml"), false);
  ASSERT_THAT(ok, Succeeds());
  EXPECT_EQ(*ok, kConfig);
  for (const auto& [path, code] : {std::pair{"/empty", 204}, std::pair{"/missing", 404}}) {
    std::string url = plain.URL(path);
    EXPECT_THAT(
        FetchConfigFromPath(url, false),
        FailsWithMessage("get request to config URL (" + url + ") got abnormal status code " + std::to_string(code)));
  }
}

TEST(FetchConfigFromPath, ABodyCutShortIsReportedAsSuch) {
  HttpPeer cut([](httplib::Server& s) {
    s.Get("/config.yaml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "application/yaml", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("apiVersion", 10);
        return false;  // drops the connection 90 bytes short
      });
    });
  });
  const std::string url = cut.URL("/config.yaml");
  EXPECT_THAT(
      FetchConfigFromPath(url, false),
      FailsWithMessage(StartsWith("unable to read body of response from config URL (" + url + ") with error: ")));
}

TEST(FetchConfigFromPath, GoesThroughTheProxyOfTheEnvironment) {
  // The proxy alone knows the name, so an answer proves the request went through it.
  ConfigSite site;
  HttpPeer proxy(site.Routes());
  ScopedEnv env({{"HTTP_PROXY", proxy.URL()},
                 {"http_proxy", std::nullopt},
                 {"NO_PROXY", std::nullopt},
                 {"no_proxy", std::nullopt}});
  auto list = ParseClientConfigList("http://config.example.test/kestrel/config.yaml");
  ASSERT_THAT(list, Succeeds());
  EXPECT_EQ(list->front().Spec.Name, "served");
  EXPECT_EQ(site.proxied(), "http://config.example.test/kestrel/config.yaml");

  // Skipping verification also skips the proxy.
  EXPECT_THAT(FetchConfigFromPath("http://config.example.test/kestrel/config.yaml", true), Not(Succeeds()));
}

}  // namespace
}  // namespace clientconfig
