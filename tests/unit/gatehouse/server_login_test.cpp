// The server-side login's entry: the well-known endpoint of a cluster (a real HTTPS
// server of the test's own), the conversion of its answer, and the last step that
// writes the kubeconfig through the Gatehouse client.
#include "gatehouse/server_login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "platform/base/base64.h"
#include "platform/net/http.h"
#include "testkit/http_peer.h"
#include "testkit/matchers.h"
#include "testkit/pki.h"
#include "testkit/tempdir.h"
#include "testkit/yaml_file.h"

namespace gatehouse {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;

TEST(ValidateReturnWellknownEndpoints, PortsAndRefusals) {
  struct Case {
    std::string server, primary, fallback;  // primary empty: refused
  } cases[] = {
      {"api.example", "https://api.example:11001/.well-known/configuration",
       "https://api.example:8443/.well-known/configuration"},
      {"https://api.example", "https://api.example:11001/.well-known/configuration",
       "https://api.example:8443/.well-known/configuration"},
      {"https://api.example:9000", "https://api.example:9000/.well-known/configuration", ""},
      {"10.0.0.1:6443", "https://10.0.0.1:6443/.well-known/configuration", ""},
      {"https://api.example/", "", ""},
      {"https://api.example/k8s", "", ""},
      {"https://api.example?tenant=a", "", ""},
      {"https://api.example?", "", ""},
      {"https://api.example#top", "", ""},
      {"https://user@api.example", "", ""},
      {"http://api.example", "", ""},
      {"[::1]:6443", "", ""},
      {"https://[fd00::1]", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    auto endpoints = detail::ValidateReturnWellknownEndpoints(c.server);
    // The refused input is quoted unchanged, so an empty server reads as invalid URL: "". The
    // prefix stops before the error detail, because that part depends on the kind of refusal.
    if (c.primary.empty()) {
      EXPECT_THAT(endpoints, FailsWithMessage(StartsWith("invalid URL: \"" + c.server +
                                                         "\". Use HTTPS scheme without path (including '/') or "
                                                         "query. error: ")))
          << c.server;
      continue;
    }
    ASSERT_THAT(endpoints, Succeeds()) << c.server;
    EXPECT_EQ(endpoints->Primary, c.primary);
    EXPECT_EQ(endpoints->Fallback, c.fallback);
  }
  // This text parses as a URL and is turned down for its path, so there is no underlying parse
  // error and the detail reads "<nil>". The next input does not parse at all, and there the
  // parser's own message appears.
  EXPECT_THAT(detail::ValidateReturnWellknownEndpoints("https://api.example/"),
              FailsWithMessage(HasSubstr("query. error: <nil>")));
  EXPECT_THAT(detail::ValidateReturnWellknownEndpoints("https://a b"),
              FailsWithMessage(HasSubstr("error: parse \"https://a b\": invalid character \" \" in host name")));
}

TEST(ParseToCentralizedLoginConfig, LoginURIAndAPIServerComeFromTheLoginEndpoint) {
  struct Case {
    std::string endpoint, login_uri, server;
  } cases[] = {
      {"https://login.example:11001/a/b?x=1#f", "https://login.example:11001", "https://login.example:443"},
      {"https://login.example", "https://login.example", "https://login.example:443"},
      {"https://[fd00::1]:11001/a", "https://[fd00::1]:11001", "https://[fd00::1]:443"},
      {"https://[fd00::1]", "https://[fd00::1]", "https://[fd00::1]:443"},
  };
  for (const Case& c : cases) {
    // The one CA argument is expected in two places of the result, the login service's CA data and
    // the cluster's.
    auto cfg = detail::ParseToCentralizedLoginConfig(c.endpoint, "c1", "Q0E=");
    ASSERT_THAT(cfg, Succeeds()) << c.endpoint;
    EXPECT_EQ(cfg->Kind, "CentralizedLoginConfig");
    EXPECT_EQ(cfg->ConfigVersion, "v1");
    EXPECT_EQ(cfg->Spec.GatehouseLoginURI, c.login_uri);
    EXPECT_EQ(cfg->Spec.GatehouseCertificateAuthorityData, "Q0E=");
    ASSERT_EQ(cfg->Spec.Cluster.size(), 1u);
    EXPECT_EQ(cfg->Spec.Cluster[0].Name, "c1");
    EXPECT_EQ(cfg->Spec.Cluster[0].Server, c.server) << c.endpoint;
    EXPECT_EQ(cfg->Spec.Cluster[0].CertificateAuthorityData, "Q0E=");
  }
  // These inputs yield no parse error but lack an https scheme or a host, hence "<nil>" as the
  // detail. In the last one the text before the colon can be read as a scheme, because no "//"
  // follows.
  for (const std::string endpoint : {"", "http://login.example:11001", "https:///path", "login.example:11001"}) {
    EXPECT_THAT(detail::ParseToCentralizedLoginConfig(endpoint, "c1", ""),
                FailsWithMessage("failed to parse loginEndpoint in response from server: <nil>"))
        << endpoint;
  }
  // Here parsing itself fails, so the parser's error takes the place of "<nil>".
  EXPECT_THAT(detail::ParseToCentralizedLoginConfig("https://a b", "c1", ""),
              FailsWithMessage(StartsWith("failed to parse loginEndpoint in response from server: parse ")));
}

// A cluster's well-known endpoint, answering what the test sets.
class WellKnown : public ::testing::Test {
 protected:
  // Members are initialised before the constructor body runs, so pki_ is ready here although it is
  // declared further down. Without this trust, the requests that verify the peer's certificate
  // would fail.
  WellKnown() {
    // The system's roots plus this test's CA, as --login-config-cert leaves them.
    EXPECT_THAT(platform::http::AddTrustedCertificates(pki_.ca_pem()), Succeeds());
  }

  std::string URL() const { return peer_.URL(std::string(kWellKnownPath)); }
  // A loopback URL where nothing listens.
  static std::string Dead() {
    // Starting a peer finds a free port. The inner block ends its life before the URL is built, so
    // the number refers to a port that has just been released.
    int port;
    {
      testkit::HttpPeer gone;
      port = gone.port();
    }
    return "https://127.0.0.1:" + std::to_string(port) + std::string(kWellKnownPath);
  }

  // The order of the members matters. peer_ is built from pki_ and its handler reads the fields in
  // between, so it is declared last: it starts after they exist and is destroyed before they are.
  testkit::TestPKI pki_;
  testkit::TempDir dir_;
  // Counts the requests that reach the handler. It is atomic because the handler runs on the
  // server's side while the test reads the count from its own thread.
  std::atomic<int> hits_ = 0;
  int status_ = 200;
  std::string type_ = "application/json";
  // The two CA values differ from each other, and the cluster's server differs from the login
  // endpoint, so a field copied from the wrong object would be noticed.
  std::string body_ = R"({"gatehouse":{"loginEndpoint":"https://login.example:11001/x","oauthTokenEndpoint":"o",)"
                      R"("stsTokenExchangeEndpoint":"s","certificateAuthorityData":"R0g="},)"
                      R"("cluster":{"name":"c1","server":"https://ignored:6443","certificateAuthorityData":"U1JW"}})";
  // The handler looks at the fields on each request, so a test changes the next answer by
  // assigning to them, without restarting the server.
  testkit::HttpPeer peer_{pki_, [this](httplib::Server& s) {
                            s.Get(std::string(kWellKnownPath), [this](const httplib::Request&, httplib::Response& res) {
                              ++hits_;
                              res.status = status_;
                              res.set_content(body_, type_);
                            });
                          }};
};

TEST_F(WellKnown, FallsBackOnlyWhenThePrimaryGetsNoAnswer) {
  // The arguments are the primary URL, the fallback URL, the path of a certificate file and
  // whether to skip verification.
  auto response = detail::FetchLoginConfig(Dead(), URL(), "", false);
  ASSERT_THAT(response, Succeeds());
  EXPECT_EQ(response->Gatehouse.LoginEndpoint, "https://login.example:11001/x");
  EXPECT_EQ(response->Gatehouse.OAuthTokenEndpoint, "o");
  EXPECT_EQ(response->Gatehouse.STSTokenExchangeEndpoint, "s");
  EXPECT_EQ(response->Gatehouse.CertificateAuthorityData, "R0g=");
  EXPECT_EQ(response->Cluster.Name, "c1");
  EXPECT_EQ(response->Cluster.Server, "https://ignored:6443");
  // The dead primary never reaches the handler, so the one hit belongs to the fallback.
  EXPECT_EQ(hits_, 1);

  // An answer, whatever its status, is the answer: the fallback is not asked.
  status_ = 500;
  // The keys are in different letter case than before and there is an extra "other" member. Names
  // must match regardless of case, and unknown members are ignored.
  body_ = R"({"GATEHOUSE":{"LoginEndpoint":"https://l:1"},"Cluster":{"NAME":"c2"},"other":[1]})";
  // The roles are swapped: the fallback is now the dead address, so success can come from nothing
  // but the primary's 500 answer.
  response = detail::FetchLoginConfig(URL(), Dead(), "", false);
  ASSERT_THAT(response, Succeeds());
  EXPECT_EQ(response->Gatehouse.LoginEndpoint, "https://l:1");
  EXPECT_EQ(response->Cluster.Name, "c2");

  // With both addresses dead the error speaks of the ping. An empty fallback, tried next, fails
  // with the same prefix after the primary alone.
  auto none = detail::FetchLoginConfig(Dead(), Dead(), "", false);
  EXPECT_THAT(none, FailsWithMessage(StartsWith("failed to ping well-known endpoint: Get \"https://127.0.0.1:")));
  EXPECT_THAT(detail::FetchLoginConfig(Dead(), "", "", false),
              FailsWithMessage(StartsWith("failed to ping well-known endpoint: ")));
}

TEST_F(WellKnown, AnswersThatAreNotTheConfiguration) {
  status_ = 404;
  type_ = "text/html";
  body_ = "<html>\n<body>Not Found</body>\n</html>\n";
  // The 404 is not reported as such; the body goes to the JSON parser, which stops at its first
  // byte. In the message the line breaks of the body are turned into spaces and the trailing one
  // is dropped, which keeps the error on one line.
  EXPECT_THAT(detail::FetchLoginConfig(URL(), "", "", false),
              FailsWithMessage("unable to parse server's response <html> <body>Not Found</body> </html>: invalid JSON "
                               "at byte 1"));
  status_ = 200;
  type_ = "application/json";
  body_ = R"({"cluster":{"name":7}})";
  // Well-formed JSON with a number where a string belongs gets a different error, one that names
  // the field and the type found.
  EXPECT_THAT(detail::FetchLoginConfig(URL(), "", "", false),
              FailsWithMessage(HasSubstr("json: cannot unmarshal number into field name of type string")));
  // A body past the bound is not read whole, and that server did answer: the fallback
  // is not asked.
  body_ = R"({"cluster":{"name":")" + std::string(2 << 20, 'x') + R"("}})";
  // The name alone is 2 << 20, or 2,097,152, characters long. The same live URL is passed as
  // primary and fallback, so a wrongly made second request would be counted.
  EXPECT_THAT(detail::FetchLoginConfig(URL(), URL(), "", false), FailsWithMessage(StartsWith("failed to read body: ")));
  // One hit for each of the three fetches: the HTML page, the mistyped name and the oversized
  // body. A fourth would mean the fallback had been asked.
  EXPECT_EQ(hits_, 3);
}

TEST_F(WellKnown, ClusterCADataIsReplacedUnlessOnlyVerificationIsSkipped) {
  // Trusted through the system's roots (and --login-config-cert): the server's word on
  // the cluster CA is not taken.
  auto trusted = detail::FetchLoginConfig(URL(), "", "", false);
  // The peer did send CA data for the cluster, so an empty value here shows that it was discarded,
  // not that it was absent.
  ASSERT_THAT(trusted, Succeeds());
  EXPECT_EQ(trusted->Cluster.CertificateAuthorityData, "");
  // Nothing verified and nothing given: the server's value is all there is.
  auto insecure = detail::FetchLoginConfig(URL(), "", "", true);
  ASSERT_THAT(insecure, Succeeds());
  EXPECT_EQ(insecure->Cluster.CertificateAuthorityData, "U1JW");
  // A certificate file given: that file, whichever way the server was reached.
  const std::string cert = dir_.Write("ca.pem", pki_.ca_pem());
  // The file's contents win over the peer's value both with and without verification, and are
  // stored base64-encoded as a whole.
  for (bool skip : {false, true}) {
    auto given = detail::FetchLoginConfig(URL(), "", cert, skip);
    ASSERT_THAT(given, Succeeds());
    EXPECT_EQ(given->Cluster.CertificateAuthorityData, platform::base64::StdEncode(pki_.ca_pem()));
  }
  // A certificate file that cannot be read does not fail the fetch. With verification on, the
  // peer's CA value is still dropped, so the result is empty, as if no file had been named.
  auto unreadable = detail::FetchLoginConfig(URL(), "", dir_.Path("gone.pem"), false);
  ASSERT_THAT(unreadable, Succeeds());
  EXPECT_EQ(unreadable->Cluster.CertificateAuthorityData, "");
}

TEST_F(WellKnown, ServerLoginFailuresBeforeAnyBrowser) {
  const std::string cert = dir_.Write("ca.pem", pki_.ca_pem());
  LoginOptions opts;
  // The explicit port means there is a single endpoint and no fallback, so each request that is
  // made adds exactly one hit.
  opts.Server = "https://127.0.0.1:" + std::to_string(peer_.port());
  opts.LoginConfigCert = cert;
  // The one stream is shared by all three attempts, so the check at the end covers anything a
  // failed login might have printed.
  std::ostringstream out;
  // The answer is valid JSON without a "gatehouse" object. Fetching succeeds with an empty login
  // endpoint, and it is the conversion afterwards that fails.
  body_ = R"({"cluster":{"name":"c1"}})";
  EXPECT_THAT(LoginWithServer(out, opts),
              FailsWithMessage("unable to create loginConfig using server response: failed to parse loginEndpoint in "
                               "response from server: <nil>"));
  type_ = "text/html";
  body_ = "<p>no</p>";
  // Now the fetch itself fails, and its error is wrapped in advice about server side
  // authentication with the original text after "Details:".
  EXPECT_THAT(LoginWithServer(out, opts),
              FailsWithMessage("could not start login. Please check if cluster supports server side authentication. "
                               "Details: unable to parse server's response <p>no</p>: invalid JSON at byte 1"));
  // The trailing slash makes the server address invalid. It is refused before any request is sent,
  // which is why the count below stays at 2.
  opts.Server = "https://127.0.0.1:" + std::to_string(peer_.port()) + "/";
  EXPECT_THAT(LoginWithServer(out, opts), FailsWithMessage(StartsWith("invalid URL: ")));
  EXPECT_EQ(hits_, 2);
  EXPECT_EQ(out.str(), "");
}

TEST(CheckIfCentralizedLoginConfig, OnlyAnExplicitCentralizedDocument) {
  testkit::TempHome home;
  const std::string centralized = home.Write("central.yaml",
                                             "configVersion: v1\nkind: CentralizedLoginConfig\nspec:\n"
                                             "  gatehouseLoginURI: https://login.example:11001\n"
                                             "  cluster:\n  - name: a\n    server: https://a:443\n");
  const std::string direct = home.Write("direct.yaml",
                                        "apiVersion: authentication.kestrel.dev/v2alpha1\nkind: ClientConfig\n"
                                        "spec:\n  name: a\n  server: https://a:443\n");
  // The kind is the right one here, so the rejection of this file shows that the kind alone is not
  // enough: the document must also load with acceptable CA data.
  const std::string bad_cert = home.Write("bad.yaml",
                                          "kind: CentralizedLoginConfig\nspec:\n"
                                          "  gatehouseCertificateAuthorityData: bm90IGEgY2VydA==\n");
  LoginOptions opts;
  // No default location for this one.
  EXPECT_FALSE(detail::CheckIfCentralizedLoginConfig(opts, clientconfig::LoginConfigSource("")));
  // Another kind, unacceptable CA data and a missing file all end in the same empty result. The
  // function reports no error, so its caller learns just that this is not a usable centralized
  // configuration.
  for (const std::string& path : {direct, bad_cert, home.Path("missing.yaml")}) {
    EXPECT_FALSE(detail::CheckIfCentralizedLoginConfig(opts, clientconfig::LoginConfigSource(path))) << path;
  }
  // The result is an optional that holds the loaded configuration, so a caller can go on with it
  // without reading the file again.
  auto found = detail::CheckIfCentralizedLoginConfig(opts, clientconfig::LoginConfigSource(centralized));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Spec.Cluster.at(0).Name, "a");
}

// The browser login answers with a token the test chooses; the client writes a real
// kubeconfig with it. The code flow itself is covered by the end-to-end login test.
class BrowserOnly : public gatehouse::TokenAcquirer {
 public:
  // The vector is borrowed, not owned, and must outlive this object. Recording through a pointer
  // also lets the const AuthorizationCodeFlow add to it.
  explicit BrowserOnly(std::vector<gatehouse::AuthorizationCodeFlowParams>* calls) : calls_(calls) {}
  platform::Result<std::optional<gatehouse::TokenRecord>> AuthorizationCodeFlow(
      const gatehouse::AuthorizationCodeFlowParams& params) const override {
    // Recorded before the branch, so bootstrap calls are counted along with ordinary logins.
    calls_->push_back(params);
    // A remote bootstrap succeeds without a token: the result is a success that holds an empty
    // optional, which the client has to tell apart from a failure.
    if (!params.RemoteBootstrapURL.empty()) return std::optional<gatehouse::TokenRecord>();
    // The expiry is five minutes ahead, so the token is still current when the client writes it.
    return std::optional<gatehouse::TokenRecord>(
        gatehouse::TokenRecord{"browser-token", std::chrono::system_clock::now() + std::chrono::minutes(5)});
  }
  platform::Result<gatehouse::DeferRCTokenFlowResponse> DeferRCToken(
      const gatehouse::DeferRCTokenFlowParams&) const override {
    return Unused();
  }
  platform::Result<gatehouse::AdminInitiatedListSessionsResponse> ListUserSessions(
      const gatehouse::AdminInitiatedListSessionsParams&) const override {
    return Unused();
  }
  platform::Result<gatehouse::AdminInitiatedSessionRevocationResponse> RevokeUserSessions(
      const gatehouse::AdminInitiatedSessionRevocationParams&) const override {
    return Unused();
  }
  platform::Result<gatehouse::TokenExchangeResponse> TokenExchangeFlow(
      const gatehouse::TokenExchangeFlowParams&) const override {
    return Unused();
  }
  platform::Result<> TokenRevocationFlow(const gatehouse::TokenRevocationParams&) const override { return Unused(); }
  platform::Result<gatehouse::UndeferRCTokenFlowResponse> UndeferRCToken(
      const gatehouse::UndeferRCTokenFlowParams&) const override {
    return Unused();
  }

 private:
  // Marks the test as failed at once, even if the client were to swallow the returned error. The
  // plain Error converts to the result type of every method that returns it.
  static platform::Error Unused() {
    ADD_FAILURE() << "a login from the command line makes no other service call";
    return platform::Error("unexpected service call");
  }
  std::vector<gatehouse::AuthorizationCodeFlowParams>* calls_;
};

// Runs the last login step with a real client over BrowserOnly. calls_ shows what was asked of the
// login service, out_ what the user was told, and home_ which files were written.
class LoginCentralized : public ::testing::Test {
 protected:
  // Offers two clusters, "a" and "b", so that a test can see the requested one being chosen. The
  // "quarry" argument comes back as CLISurface in the recorded calls. The client refers to calls_
  // and out_, so it must not outlive the fixture.
  std::unique_ptr<LoginClient> Client() {
    auto uri = platform::url::Parse("https://login.example:11001");
    EXPECT_THAT(uri, Succeeds());
    return AsLoginClient(std::make_unique<gatehouse::GatehouseClient>(
        std::make_unique<BrowserOnly>(&calls_), *uri,
        std::vector<gatehouse::Cluster>{{"a", "https://a:443", ""}, {"b", "https://b:443", ""}}, "quarry", out_));
  }

  testkit::TempHome home_;
  std::vector<gatehouse::AuthorizationCodeFlowParams> calls_;
  std::ostringstream out_;
};

TEST_F(LoginCentralized, WritesTheKubeconfigAndNamesTheContext) {
  auto client = Client();
  LoginOptions opts;
  // No user is set, so the name is derived from the cluster: "b" gives "b-default-cli-user". The
  // context puts the cluster in front once more, which is how "b" comes to appear twice in the
  // printed name.
  ASSERT_THAT(detail::LoginCentralized(out_, opts, "b", *client), Succeeds());
  EXPECT_EQ(out_.str(), "\nYou are logged in!\nContext is stored under the name 'b-b-default-cli-user'\n");
  const fs::path kubeconfig = home_.path() / ".kube" / "config";
  EXPECT_EQ(testkit::ReadYAMLAsJSON(kubeconfig)["users"][0],
            nlohmann::json::parse(R"({"name":"b-default-cli-user","user":{"token":"browser-token"}})"));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_FALSE(calls_[0].NoBrowser);
  // The token is requested for the chosen cluster, so the audience is the cluster's name.
  EXPECT_EQ(calls_[0].Audience, "b");

  // --remote-login, --user and --kubeconfig.
  out_.str("");
  // The remote option reaches the login service as NoBrowser, which was false in the first login.
  opts.RemoteLogin = true;
  opts.User = "me";
  opts.KubeConfig = home_.Path("other.yaml");
  // A user given explicitly is used as it is, without the cluster prefix, so the context is "a-me"
  // rather than "a-a-me". The entries go to the named file.
  ASSERT_THAT(detail::LoginCentralized(out_, opts, "a", *client), Succeeds());
  EXPECT_EQ(out_.str(), "\nYou are logged in!\nContext is stored under the name 'a-me'\n");
  EXPECT_EQ(testkit::ReadYAMLAsJSON(opts.KubeConfig)["current-context"], "a-me");
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_TRUE(calls_[1].NoBrowser);
  EXPECT_EQ(calls_[1].CLISurface, "quarry");

  // Both a missing and an unknown cluster name are turned down before authentication starts. The
  // count of calls, still 2 below, proves that no login was begun for them.
  EXPECT_THAT(detail::LoginCentralized(out_, opts, "", *client), FailsWithMessage("cluster name not found"));
  EXPECT_THAT(detail::LoginCentralized(out_, opts, "zzz", *client),
              FailsWithMessage("unable to generate kubeconfig: unable to find cluster zzz, please check the provided "
                               "login config"));
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(LoginCentralized, RemoteBootstrapWritesNoKubeconfig) {
  auto client = Client();
  LoginOptions opts;
  opts.RemoteBootstrap = "https://login.example:11001/bootstrap?c=1";
  opts.User = "me";
  opts.KubeConfig = home_.Path("k.yaml");
  // The empty cluster name that is refused in an ordinary login is accepted here, because a
  // bootstrap produces no kubeconfig entry that would need one.
  ASSERT_THAT(detail::LoginCentralized(out_, opts, "", *client), Succeeds());
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].RemoteBootstrapURL, opts.RemoteBootstrap);
  // RemoteLogin was not set, so the bootstrap by itself must turn the browser off.
  EXPECT_TRUE(calls_[0].NoBrowser);
  EXPECT_EQ(calls_[0].CLISurface, "quarry");
  // No success message appears, as no context has been stored that it could name.
  EXPECT_EQ(out_.str(), "");
  // Although a user and a path were given, neither that file nor the default directory may come
  // into being.
  EXPECT_FALSE(fs::exists(opts.KubeConfig));
  EXPECT_FALSE(fs::exists(home_.path() / ".kube"));
}

}  // namespace
}  // namespace gatehouse
