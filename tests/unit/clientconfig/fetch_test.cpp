// Login configurations fetched over HTTP(S) from real local servers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "clientconfig/load.h"
#include "platform/base64.h"
#include "platform/osfile.h"
#include "platform/process.h"

namespace clientconfig {
namespace {

constexpr char kConfig[] =
    "apiVersion: authentication.kestrel.dev/v2alpha1\nkind: ClientConfig\nspec:\n  name: served\n  server: "
    "https://served\n";

// A throw-away CA and a certificate for 127.0.0.1 that it signed.
struct PKI {
  std::string dir;
  PKI() {
    char tmpl[] = "/tmp/kestrel-pki-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto done = platform::process::Run(
        {"sh", "-c",
         "set -e; cd \"$1\"; "
         "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=ca "
         "-keyout ca.key -out ca.pem; "
         "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
         "-keyout server.key -out server.csr; "
         "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf; "
         "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
         "-out server.pem",
         "sh", dir});
    EXPECT_TRUE(done && done->Success()) << (done ? done->stderr_text : done.error().Message());
  }
  ~PKI() { std::filesystem::remove_all(dir); }
  std::string CA() const { return *platform::osfile::ReadFile(dir + "/ca.pem"); }
};

// Serves `kConfig` at /config.yaml, 204 at /empty and 404 elsewhere, on 127.0.0.1.
// Asked as a proxy for http://config.example.test/... it answers `kConfig` too.
template <typename S>
class Serving {
 public:
  template <typename... A>
  explicit Serving(A&&... args) : server_(std::forward<A>(args)...) {
    server_.Get("/config.yaml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kConfig, "application/yaml");
    });
    server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      proxied_ = req.target;
      if (req.target.starts_with("http://config.example.test/")) {
        res.set_content(kConfig, "text/plain");
      } else {
        res.status = 404;
      }
    });
    // One request per connection, so stopping never waits for an idle kept-alive one.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Serving() {
    server_.stop();
    thread_.join();
  }
  std::string URL(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string proxied() {
    std::lock_guard<std::mutex> lock(mu_);
    return proxied_;
  }

 private:
  S server_;
  std::mutex mu_;
  std::string proxied_;
  int port_ = 0;
  std::thread thread_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FetchConfigFromPath, HTTPSTrustComesFromAddedCertificates) {
  PKI pki;
  Serving<httplib::SSLServer> tls((pki.dir + "/server.pem").c_str(), (pki.dir + "/server.key").c_str());
  const std::string url = tls.URL("https", "/config.yaml");

  auto untrusted = ParseClientConfigList(url);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().Message().starts_with("unable to parse ClientConfig List: unsuccessful get request to "
                                                      "config URL (" + url + ") with error: "))
      << untrusted.error().Message();

  // Skipping verification needs no trust, and changes nothing for later requests.
  auto insecure = FetchConfigFromPath(url, true);
  ASSERT_TRUE(insecure.has_value()) << insecure.error().Message();
  EXPECT_EQ(*insecure, kConfig);
  EXPECT_FALSE(FetchConfigFromPath(url, false).has_value());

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
    auto r = AddCertToTrustedRoot(c.cert, "login-config URL");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_TRUE(AddCertToTrustedRoot("", "IDP").has_value());
  EXPECT_FALSE(FetchConfigFromPath(url, false).has_value());

  // Line breaks inside the base64 text are allowed.
  std::string b64 = platform::base64::StdEncode(pki.CA());
  b64.insert(20, "\n");
  ASSERT_TRUE(AddCertToTrustedRoot(b64, "login-config URL").has_value());
  auto trusted = ParseClientConfigList(url);
  ASSERT_TRUE(trusted.has_value()) << trusted.error().Message();
  ASSERT_EQ(trusted->size(), 1u);
  EXPECT_EQ(trusted->front().Spec.Name, "served");
}

TEST(FetchConfigFromPath, OnlyA200AnswerIsAConfiguration) {
  Serving<httplib::Server> plain;
  auto ok = FetchConfigFromPath(plain.URL("http", "/config.yaml"), false);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ok, kConfig);
  for (const auto& [path, code] : {std::pair{"/empty", 204}, std::pair{"/missing", 404}}) {
    std::string url = plain.URL("http", path);
    auto r = FetchConfigFromPath(url, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "get request to config URL (" + url + ") got abnormal status code " + std::to_string(code));
  }
}

TEST(FetchConfigFromPath, GoesThroughTheProxyOfTheEnvironment) {
  // The proxy alone knows the name, so an answer proves the request went through it.
  Serving<httplib::Server> proxy;
  ScopedEnv http("HTTP_PROXY", proxy.URL("http", "").c_str());
  ScopedEnv lower("http_proxy", nullptr);
  ScopedEnv no("NO_PROXY", nullptr);
  ScopedEnv no_lower("no_proxy", nullptr);
  auto list = ParseClientConfigList("http://config.example.test/kestrel/config.yaml");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(list->front().Spec.Name, "served");
  EXPECT_EQ(proxy.proxied(), "http://config.example.test/kestrel/config.yaml");

  // Skipping verification also skips the proxy.
  auto direct = FetchConfigFromPath("http://config.example.test/kestrel/config.yaml", true);
  EXPECT_FALSE(direct.has_value());
}

}  // namespace
}  // namespace clientconfig
