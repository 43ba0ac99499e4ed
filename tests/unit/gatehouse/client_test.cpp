// The client facade against the strict stand-in for the Gatehouse service
// (tests/integration/gatehouse_peer.py), with the token caches in a home of the test's
// own and real kubeconfig files.
#include "gatehouse/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "gatehouse/cred_store.h"
#include "platform/base/base64.h"
#include "testkit/gatehouse_stand_in.h"
#include "testkit/matchers.h"
#include "testkit/pki.h"
#include "testkit/tempdir.h"
#include "testkit/yaml_file.h"

namespace gatehouse {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::FailsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;
using Json = nlohmann::json;
using std::chrono::seconds;

Time Now() { return std::chrono::system_clock::now(); }

// An empty path makes GenerateKubeConfig write .kube/config under the home directory.
// K8sAuthPluginParams is not set here, so a test about credential plugins has to fill it in
// afterwards.
KubeConfigParams Params(std::string user, std::string cluster, std::string path = "") {
  KubeConfigParams p;
  p.User = std::move(user);
  p.ClusterName = std::move(cluster);
  p.KubeConfigPath = std::move(path);
  return p;
}

// What the test lets the stand-in acquirer answer and what it saw.
struct Script {
  // It starts as an error, so a test that expects no browser login fails with this text if one is
  // started anyway.
  platform::Result<std::optional<TokenRecord>> code_flow_answer = platform::Error("no code flow expected");
  // Parameters are recorded before the answer is returned, so logins that end in an error count
  // here as well.
  std::vector<AuthorizationCodeFlowParams> code_flows;
  // Runs before the n-th (1-based) session listing reaches the service.
  std::function<void(int)> before_list;
  // Counts listing calls, one per page, across the whole test. A test that wants page numbers from
  // 1 again has to set it back to 0.
  int lists = 0;
};

// The real service against the peer for every call but the browser login, which
// answers what the test chose: the code flow itself is covered end to end by the
// login integration test through a scripted browser.
class CodeFlowStandIn : public TokenAcquirer {
 public:
  // The client takes ownership of this acquirer, so the script is shared: the fixture keeps its
  // own pointer and can change answers or read records after the client is built.
  CodeFlowStandIn(GatehouseService service, std::shared_ptr<Script> script)
      : service_(std::move(service)), script_(std::move(script)) {}

  // The override is const, yet it can record the call because constness stops at the shared
  // pointer and does not reach the Script behind it.
  platform::Result<std::optional<TokenRecord>> AuthorizationCodeFlow(
      const AuthorizationCodeFlowParams& params) const override {
    script_->code_flows.push_back(params);
    return script_->code_flow_answer;
  }
  platform::Result<DeferRCTokenFlowResponse> DeferRCToken(const DeferRCTokenFlowParams& p) const override {
    return service_.DeferRCToken(p);
  }
  platform::Result<AdminInitiatedListSessionsResponse> ListUserSessions(
      const AdminInitiatedListSessionsParams& p) const override {
    // Counted before the hook runs, so the hook sees 1 for the first page. The hook in turn runs
    // before the request leaves, so a fault it plants already applies to that very page.
    ++script_->lists;
    if (script_->before_list) script_->before_list(script_->lists);
    return service_.ListUserSessions(p);
  }
  platform::Result<AdminInitiatedSessionRevocationResponse> RevokeUserSessions(
      const AdminInitiatedSessionRevocationParams& p) const override {
    return service_.RevokeUserSessions(p);
  }
  platform::Result<TokenExchangeResponse> TokenExchangeFlow(const TokenExchangeFlowParams& p) const override {
    return service_.TokenExchangeFlow(p);
  }
  platform::Result<> TokenRevocationFlow(const TokenRevocationParams& p) const override {
    return service_.TokenRevocationFlow(p);
  }
  platform::Result<UndeferRCTokenFlowResponse> UndeferRCToken(const UndeferRCTokenFlowParams& p) const override {
    return service_.UndeferRCToken(p);
  }

 private:
  GatehouseService service_;
  std::shared_ptr<Script> script_;
};

// Each test gets a fresh home, a fresh peer and a config that points at that peer. RealClient
// sends every call to the peer, while ScriptedClient answers the browser login from script_. The
// store helpers read and write the same cache files the client uses, so a test can plant a session
// or inspect what a call left behind.
class GatehouseClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peer gets expiry times as seconds since the epoch, relative to the moment of SetUp. They
    // are separate from the expiry a test stores locally, which lets a test have the client and
    // the service disagree about the same token.
    const double now = static_cast<double>(std::time(nullptr));
    Json state = {
        {"login_tokens",
         {{"login-alice", {{"user", "alice"}, {"expires_at", now + 3600}}},
          {"login-expired", {{"user", "alice"}, {"expires_at", now - 10}}},
          {"login-admin", {{"user", "root"}, {"expires_at", now + 3600}, {"admin", true}}}}},
        {"service_accounts", {{"sa-token", "system:serviceaccount:apps:deployer"}}},
        {"rc_tokens", {{"rc-alice", {{"user", "alice"}}}}},
        {"sessions", Json::array()},
    };
    // Odd numbers go to carol and even ones to bob, giving carol, bob, carol, bob, carol. The
    // admin test relies on this: pages of two need three requests (2, 2 and 1 sessions), and
    // revoking bob affects two sessions.
    for (int i = 1; i <= 5; ++i) {
      state["sessions"].push_back({{"user_id", i % 2 == 0 ? "bob" : "carol"}, {"identity_provider", "corp"}});
    }
    // The path prefix makes sure that the client keeps the base path of the login URI when it
    // builds endpoint paths; the logout test sees it in the recorded path.
    gh_ = std::make_unique<testkit::GatehouseStandIn>(std::move(state), "/base");
    config_.ConfigVersion = "v1";
    config_.Kind = "CentralizedLoginConfig";
    config_.Spec.GatehouseLoginURI = gh_->login_uri();
    config_.Spec.GatehouseCertificateAuthorityData = gh_->CAData();
    // The order matters, as one test changes the CA of c1 through index 1. The entry for c0 has no
    // CA data, so both forms of a cluster are available.
    config_.Spec.Cluster = {{"c0", "https://c0.example:443", ""}, {"c1", "https://c1.example:443", gh_->CAData()}};
  }

  // The client as the login command builds it.
  std::unique_ptr<GatehouseClient> RealClient() {
    auto client = NewGatehouseClientFromCentralizedLoginConfigForAPI(config_, "quarry");
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns one. The same holds in ScriptedClient.
    EXPECT_THAT(client, Succeeds());
    return client ? std::move(*client) : nullptr;
  }
  // The client with the browser login answered by script_.
  std::unique_ptr<GatehouseClient> ScriptedClient() {
    // The config is read here, so a test that needs another cluster or other CA data edits config_
    // before it calls this.
    auto service = NewGatehouseService(config_.Spec.GatehouseLoginURI, config_.Spec.GatehouseCertificateAuthorityData);
    EXPECT_THAT(service, Succeeds());
    // Taken before the service is moved from. Within the one call below, the order in which
    // arguments are evaluated is not fixed, so reading the URI there could find an emptied
    // service.
    platform::url::URL login_uri = service->LoginURI();
    return std::make_unique<GatehouseClient>(std::make_unique<CodeFlowStandIn>(std::move(*service), script_),
                                             std::move(login_uri), config_.Spec.Cluster, "quarry", out_);
  }

  // The key has no fields, so the store holds one session and storing another replaces it; tests
  // use this to age or swap the session. A failed ASSERT in here ends only this helper, not the
  // calling test.
  void StoreLoginToken(const std::string& token, Time expiry) {
    LoginTokenJSONStore store{std::string(kCredstoreDirectory), std::string(kLoginTokenStoreFileName)};
    ASSERT_THAT(store.StoreToken(LoginTokenRecord{token, expiry}), Succeeds());
  }
  platform::Result<CredRecord> ReadLoginToken() const {
    return LoginTokenJSONStore{std::string(kCredstoreDirectory), std::string(kLoginTokenStoreFileName)}.ReadToken(
        LoginTokenRecordKey{});
  }
  // Records are kept per audience, so a token planted for c1 does not answer a fetch for c0.
  void StoreSTSToken(const std::string& audience, const std::string& token, Time expiry) {
    STSTokenJSONStore store{std::string(kCredstoreDirectory), std::string(kSTSTokenStoreFileName)};
    ASSERT_THAT(store.StoreToken(STSTokenRecord{audience, token, expiry}), Succeeds());
  }
  platform::Result<CredRecord> ReadSTSToken(const std::string& audience) const {
    return STSTokenJSONStore{std::string(kCredstoreDirectory), std::string(kSTSTokenStoreFileName)}.ReadToken(
        STSTokenRecordKey{audience});
  }
  // Meant for checks on whether a store file exists at all, since logout and login are expected to
  // remove the file and not just empty it.
  fs::path StorePath(std::string_view file) const { return home_.path() / kCredstoreDirectory / file; }

  // Gives JSON null if no user has that name, and treats a missing "users" list as empty.
  // Comparing the result with an expected object then fails as a normal expectation.
  static Json User(const fs::path& kubeconfig, const std::string& name) {
    const Json doc = testkit::ReadYAMLAsJSON(kubeconfig);
    for (const Json& item : doc.value("users", Json::array())) {
      if (item["name"] == name) return item["user"];
    }
    return nullptr;
  }

  // Declared first so that it is created before the other members and destroyed after them; the
  // home directory therefore outlives the peer and anything else the fixture holds.
  testkit::TempHome home_;
  std::unique_ptr<testkit::GatehouseStandIn> gh_;
  CentralizedLoginConfig config_;
  // Created with the fixture, so a test can set the answer either before or after it calls
  // ScriptedClient.
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  // Receives the messages the scripted client would show the user, so that tests can compare them
  // exactly.
  std::ostringstream out_;
};

TEST_F(GatehouseClientTest, ConstructorRefusesABadLoginURI) {
  // There is no scheme and no leading slash, so the text is not a valid request URI. The failure
  // must come from building the client, before there is anything to call.
  config_.Spec.GatehouseLoginURI = "gatehouse.example/login";
  EXPECT_THAT(
      NewGatehouseClientFromCentralizedLoginConfigForAPI(config_, "quarry"),
      FailsWithMessage("failed to initialise Gatehouse client: unable to parse Gatehouse login URI "
                       "(gatehouse.example/login): parse \"gatehouse.example/login\": invalid URI for request"));
}

TEST_F(GatehouseClientTest, FetchAudiencedTokenFromTheLocalStore) {
  auto client = RealClient();
  // No session at all.
  auto none = client->FetchAudiencedToken("c1", true);
  EXPECT_THAT(none, FailsWith(ErrorLogin::Kind()));
  EXPECT_THAT(none, FailsWithMessage(StartsWith("unable to obtain login token from local credstore: ")));
  // The caller must see a login problem. The missing store file behind it may appear in the text
  // but must not match as a "not exist" error.
  EXPECT_THAT(none, Not(FailsWith(platform::ErrNotExist)));
  // An expired session is refused before the service hears of it.
  StoreLoginToken("login-alice", Now() - seconds(1));
  EXPECT_THAT(client->FetchAudiencedToken("c1", true), FailsWith(ErrLoginTokenExpired));
  EXPECT_TRUE(gh_->Requests().empty());

  // A miss exchanges the session for a token and caches it...
  StoreLoginToken("login-alice", Now() + seconds(3600));
  // The two clock readings bracket the call because the client adds the token's 300 seconds at
  // some moment in between. If the call runs from T to T+0.2s, the expiry has to lie between
  // T+300s and T+300.2s.
  const Time before = Now();
  auto fetched = client->FetchAudiencedToken("c1", true);
  const Time after = Now();
  ASSERT_THAT(fetched, Succeeds());
  EXPECT_THAT(fetched->Token, StartsWith("sts-"));
  EXPECT_GE(fetched->ExpiryTime, before + seconds(300));
  EXPECT_LE(fetched->ExpiryTime, after + seconds(300));
  auto cached = ReadSTSToken("c1");
  ASSERT_THAT(cached, Succeeds());
  EXPECT_EQ(std::get<STSTokenRecord>(*cached), (STSTokenRecord{"c1", fetched->Token, fetched->ExpiryTime}));
  std::vector<Json> requests = gh_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The trailing ampersands pin the ends of the values: "audience=c1&" would not match an audience
  // such as c10.
  EXPECT_THAT(requests[0]["body"].get<std::string>(),
              AllOf(StartsWith("audience=c1&"), HasSubstr("subject_token=login-alice&")));

  // ...which a later call takes even once the session has expired.
  StoreLoginToken("login-alice", Now() - seconds(1));
  // The token cache is consulted before the session is looked at, which is why an expired session
  // does no harm here. The request count staying at 1 shows that the service was not asked again.
  auto again = client->FetchAudiencedToken("c1", true);
  ASSERT_THAT(again, Succeeds());
  EXPECT_EQ(again->Token, fetched->Token);
  EXPECT_EQ(gh_->Requests().size(), 1u);

  // The service's refusal names the audience.
  StoreLoginToken("login-unknown", Now() + seconds(3600));
  EXPECT_THAT(client->FetchAudiencedToken("c0", true),
              FailsWithMessage("unable to obtain STS token response from Gatehouse server for audience c0: token "
                               "exchange failed, server responded with 400 Bad Request Error: invalid_grant: unknown "
                               "subject token"));
}

TEST_F(GatehouseClientTest, FetchAudiencedTokenWithoutTheStoreRunsTheBrowserLogin) {
  const Time expiry = Now() + seconds(600);
  script_->code_flow_answer = std::optional<TokenRecord>(TokenRecord{"browser-token", expiry});
  auto client = ScriptedClient();
  // False bypasses the local store in both directions: no stored session is needed, and the token
  // goes straight to the caller without being cached, as the missing store file below confirms.
  auto fetched = client->FetchAudiencedToken("c1", false);
  ASSERT_THAT(fetched, Succeeds());
  EXPECT_EQ(fetched->Token, "browser-token");
  EXPECT_EQ(fetched->ExpiryTime, expiry);
  ASSERT_EQ(script_->code_flows.size(), 1u);
  EXPECT_EQ(script_->code_flows[0].Audience, "c1");
  EXPECT_FALSE(script_->code_flows[0].NoBrowser);
  EXPECT_EQ(script_->code_flows[0].CLISurface, "");
  EXPECT_EQ(script_->code_flows[0].LoginURI.String(), config_.Spec.GatehouseLoginURI);
  EXPECT_FALSE(fs::exists(StorePath(kSTSTokenStoreFileName)));

  script_->code_flow_answer = platform::Error("the browser went away");
  EXPECT_THAT(client->FetchAudiencedToken("c1", false),
              FailsWithMessage("unable to obtain STS token response from Gatehouse server: the browser went away"));
  EXPECT_TRUE(gh_->Requests().empty());
}

TEST_F(GatehouseClientTest, SSOLoginStoresTheSessionAndDropsCachedTokens) {
  auto client = ScriptedClient();
  // Planted to show when the cache is cleared: it must survive both failed logins and disappear
  // only after the one that succeeds.
  StoreSTSToken("c1", "old-sts", Now() + seconds(600));
  const Time expiry = Now() + seconds(3600);

  script_->code_flow_answer = platform::Error("no browser here");
  auto failed = client->SSOLogin(false);
  EXPECT_THAT(failed, FailsWithMessage("unable to perform SSO login: no browser here"));
  EXPECT_THAT(failed, FailsWith(ErrorLogin::Kind()));
  // The flow itself succeeds, but its token ran out a second ago. The client has to notice this
  // before it stores the session, drops the cached tokens or prints anything.
  script_->code_flow_answer = std::optional<TokenRecord>(TokenRecord{"session", Now() - seconds(1)});
  EXPECT_THAT(client->SSOLogin(false), FailsWithMessage("received expired login token"));
  EXPECT_FALSE(fs::exists(StorePath(kLoginTokenStoreFileName)));
  EXPECT_TRUE(fs::exists(StorePath(kSTSTokenStoreFileName)));
  EXPECT_EQ(out_.str(), "");

  script_->code_flow_answer = std::optional<TokenRecord>(TokenRecord{"session", expiry});
  ASSERT_THAT(client->SSOLogin(true), Succeeds());
  EXPECT_EQ(out_.str(), "You are now logged in.\n");
  auto stored = ReadLoginToken();
  ASSERT_THAT(stored, Succeeds());
  EXPECT_EQ(std::get<LoginTokenRecord>(*stored).TokenValue, "session");
  EXPECT_FALSE(fs::exists(StorePath(kSTSTokenStoreFileName)));
  // The two failed attempts were recorded too, so the successful login is the third entry, index
  // 2.
  ASSERT_EQ(script_->code_flows.size(), 3u);
  EXPECT_TRUE(script_->code_flows[2].NoBrowser);
  EXPECT_EQ(script_->code_flows[2].Audience, "");
  EXPECT_EQ(script_->code_flows[2].CLISurface, "");  // the bramble texts
}

TEST_F(GatehouseClientTest, RemoteBootstrapHandsTheURLToTheCodeFlow) {
  auto client = ScriptedClient();
  // An empty optional is a success without a token: the bootstrap ends well on this side, but
  // there is no session to store, so no login store file may appear.
  script_->code_flow_answer = std::optional<TokenRecord>();
  ASSERT_THAT(client->RemoteBootstrap("https://127.0.0.1:5000/login?x=1"), Succeeds());
  ASSERT_EQ(script_->code_flows.size(), 1u);
  EXPECT_TRUE(script_->code_flows[0].NoBrowser);
  EXPECT_EQ(script_->code_flows[0].RemoteBootstrapURL, "https://127.0.0.1:5000/login?x=1");
  EXPECT_EQ(script_->code_flows[0].CLISurface, "quarry");
  EXPECT_FALSE(fs::exists(StorePath(kLoginTokenStoreFileName)));

  script_->code_flow_answer = platform::Error("declined");
  // The error of the code flow comes through as it is, without the prefix that SSOLogin puts in
  // front.
  EXPECT_THAT(client->RemoteBootstrap("https://127.0.0.1:5000/login"), FailsWithMessage("declined"));
}

TEST_F(GatehouseClientTest, SSOLogoutRevokesAtTheServiceAndClearsBothStores) {
  auto client = RealClient();
  // With no stored session there is nothing to revoke, so the call must fail locally and send no
  // request.
  EXPECT_THAT(client->SSOLogout(), FailsWith(ErrNoActiveSessions));
  EXPECT_TRUE(gh_->Requests().empty());

  StoreLoginToken("login-alice", Now() - seconds(5));  // expired sessions are revoked too
  StoreSTSToken("c1", "sts", Now() + seconds(600));
  // The HTML body cannot be read as an error answer, hence the parse failure in the message. Both
  // stores must stay, because the session token is needed to try the revocation again.
  gh_->Fault("revoke", 503, "text/html", "<html>Service Unavailable</html>");
  EXPECT_THAT(client->SSOLogout(), FailsWithMessage(StartsWith("revoke Login Token: parse failure response ")));
  EXPECT_TRUE(fs::exists(StorePath(kLoginTokenStoreFileName)));
  EXPECT_TRUE(fs::exists(StorePath(kSTSTokenStoreFileName)));

  // Editing the state changes only the copy held by the test; WriteState passes it on to the peer.
  gh_->state().erase("faults");
  gh_->WriteState();
  ASSERT_THAT(client->SSOLogout(), Succeeds());
  EXPECT_FALSE(fs::exists(StorePath(kLoginTokenStoreFileName)));
  EXPECT_FALSE(fs::exists(StorePath(kSTSTokenStoreFileName)));
  std::vector<Json> requests = gh_->Requests();
  // The request that met the fault is recorded as well, so index 1 is the revocation that
  // succeeded. The very first logout sent nothing.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"], "/base/oauth/v1alpha1/revoke");
  EXPECT_EQ(requests[1]["body"], "token=login-alice&token_type_hint=login_token");
  // The service no longer honours the session.
  EXPECT_THAT(client->KubernetesSATokenExchange("login-alice", "c1"), FailsWithMessage(HasSubstr("400 Bad Request")));
  EXPECT_THAT(client->SSOLogout(), FailsWith(ErrNoActiveSessions));
}

TEST_F(GatehouseClientTest, AdminListsEveryPageAndMapsFailures) {
  auto client = ScriptedClient();
  const Admin admin = client->Admin();
  EXPECT_THAT(admin.ListUserSessions({.PageSize = 2}), FailsWith(ErrUserNotLoggedIn));
  // Both admin calls need a stored session and must fail before any request when there is none.
  EXPECT_THAT(admin.RevokeUserSessions({.User = "bob"}), FailsWith(ErrUserNotLoggedIn));
  EXPECT_TRUE(gh_->Requests().empty());

  // The stored session's expiry is the service's to judge.
  StoreLoginToken("login-admin", Now() - seconds(5));
  auto listed = admin.ListUserSessions({.PageSize = 2});
  ASSERT_THAT(listed, Succeeds());
  std::vector<std::string> users;
  for (const Session& s : listed->Sessions) users.push_back(s.UserID);
  EXPECT_THAT(users, ElementsAre("carol", "bob", "carol", "bob", "carol"));
  // Five sessions in pages of two take three listings, and the sessions arrive in the order of the
  // pages.
  EXPECT_EQ(script_->lists, 3);

  // A refusal on the second page is "request denied" alone.
  script_->lists = 0;
  script_->before_list = [&](int n) {
    // The first page succeeds and the fault is in place before the second is requested. The
    // sessions already collected must not be returned as a partial success.
    if (n == 2) gh_->Fault("list", 403, "application/json", R"({"code":7,"message":"permission denied"})");
  };
  auto denied = admin.ListUserSessions({.PageSize = 2});
  EXPECT_THAT(denied, FailsWithMessage("request denied"));
  EXPECT_THAT(denied, FailsWith(ErrAdminRequestDenied));
  script_->before_list = nullptr;
  gh_->state().erase("faults");

  // A service that keeps handing out one page token ends the listing.
  gh_->state()["repeat_page_token"] = true;
  gh_->WriteState();
  // The first page hands out a token and the second hands out the same one again. Following it
  // would never end, so the listing has to stop there with an error.
  auto looping = admin.ListUserSessions({.PageSize = 2});
  EXPECT_THAT(looping, FailsWith(ErrAdminInternal));
  EXPECT_THAT(looping, FailsWithMessage(StartsWith("internal error: the session listing stopped after page 2")));

  auto revoked = admin.RevokeUserSessions({.User = "bob"});
  ASSERT_THAT(revoked, Succeeds());
  // These are sessions 2 and 4 from SetUp, the even ones.
  EXPECT_EQ(revoked->NumSessionsAffected, 2);

  // The administrator token cannot be had for a session the service does not know.
  StoreLoginToken("login-expired", Now() + seconds(3600));
  auto internal = admin.RevokeUserSessions({.User = "bob"});
  EXPECT_THAT(internal, FailsWithMessage("internal error: token exchange failed: token exchange failed, server "
                                         "responded with 400 Bad Request Error: invalid_grant: expired"));
  EXPECT_THAT(internal, FailsWith(ErrAdminInternal));
  // The text quotes the failed exchange, but only the admin kind may match. Callers that test for
  // the general internal error or the exchange error must not take this failure for one of those.
  EXPECT_THAT(internal, Not(FailsWith(ErrInternal)));
  EXPECT_THAT(internal, Not(FailsWith(ErrTokenExchangeFailed)));
}

TEST_F(GatehouseClientTest, WorkloadTokenExchangesAndRCTokenDeferral) {
  auto client = RealClient();
  auto sa = client->KubernetesSATokenExchange("sa-token", "c1");
  ASSERT_THAT(sa, Succeeds());
  EXPECT_THAT(sa->AccessToken, StartsWith("sts-"));
  EXPECT_EQ(sa->IssuedTokenType, oauth::kTokenTypeAccessToken);
  EXPECT_EQ(sa->SubjectTokenType, "Bearer");  // the exchange's token type
  EXPECT_EQ(sa->ExpiresIn, 300);
  EXPECT_THAT(client->KubernetesSATokenExchange("sa-unknown", "c1"),
              FailsWithMessage(StartsWith("failed to exchange Kubernetes service account token for an STS token: "
                                          "token exchange failed, server responded with 400 Bad Request")));

  auto rc =
      client->DelegatedRCTokenExchange({.RCToken = "rc-alice", .KubernetesSAToken = "sa-token", .Audience = "c1"});
  ASSERT_THAT(rc, Succeeds());
  EXPECT_EQ(rc->TokenType, "Bearer");
  EXPECT_EQ(rc->ExpiresIn, 300);
  // Without a service-account token no actor is sent, and the service wants one.
  EXPECT_THAT(client->DelegatedRCTokenExchange({.RCToken = "rc-alice", .KubernetesSAToken = "", .Audience = "c1"}),
              FailsWithMessage("failed to exchange an RC token for an STS token: token exchange failed, server "
                               "responded with 400 Bad Request Error: invalid_request: an RC token needs its actor"));
  // The last recorded request is the refused one. Looking for the bare word covers every parameter
  // whose name contains it, so an empty actor must not be sent either.
  EXPECT_THAT(gh_->Requests().back()["body"].get<std::string>(), Not(HasSubstr("actor")));

  auto deferred = client->DeferRCToken({.RCToken = "rc-alice",
                                        .KubernetesSAToken = "sa-token",
                                        .Delegates = std::map<std::string, std::vector<std::string>>{{"apps", {"a"}}},
                                        .ExpiryWindow = seconds(60),
                                        .AllowCapTTL = true});
  ASSERT_THAT(deferred, Succeeds());
  // The deferred token goes back in as the service returned it, and undeferring has to yield the
  // original RC token, which closes the round trip.
  auto undeferred =
      client->UndeferRCToken({.DeferredRCToken = deferred->DeferredRCToken, .KubernetesSAToken = "sa-token"});
  ASSERT_THAT(undeferred, Succeeds());
  EXPECT_EQ(undeferred->RCToken, "rc-alice");
  // The peer has no such RC token. Delegates is left as nullopt here, so this also covers a
  // request without delegates.
  EXPECT_THAT(client->DeferRCToken({.RCToken = "rc-other",
                                    .KubernetesSAToken = "sa-token",
                                    .Delegates = std::nullopt,
                                    .ExpiryWindow = seconds(60),
                                    .AllowCapTTL = false}),
              FailsWithMessage(StartsWith("failed to defer the RC token: server responded with error: code=3")));
  EXPECT_THAT(client->UndeferRCToken({.DeferredRCToken = "drc-unknown", .KubernetesSAToken = "sa-token"}),
              FailsWithMessage(StartsWith("failed to undefer the deferred RC token: server responded with error: "
                                          "code=5")));
}

TEST_F(GatehouseClientTest, GenerateKubeConfigWithATokenFromEachWay) {
  auto client = ScriptedClient();
  const fs::path kubeconfig = home_.path() / ".kube" / "config";

  // An unknown cluster fails before any login starts.
  KubeConfigParams unknown = Params("", "nope");
  // The first flag takes the token from the local store and the second asks for the login without
  // a browser. With both false, the browser login would run if the cluster were found.
  auto missing = client->GenerateKubeConfig(unknown, false, false);
  EXPECT_THAT(missing, FailsWithMessage("unable to find cluster nope, please check the provided login config"));
  EXPECT_THAT(missing, FailsWith(ErrorClusterNotFound::Kind()));
  EXPECT_TRUE(script_->code_flows.empty());

  // The browser login; the user name is made up and handed back.
  script_->code_flow_answer = std::optional<TokenRecord>(TokenRecord{"browser-token", Now() + seconds(600)});
  // The parameters are a named variable because the call writes the chosen user name back into
  // them. For c1 the user becomes "c1-default-user", and the context joins cluster and user to
  // "c1-c1-default-user".
  KubeConfigParams params = Params("", "c1");
  auto written = client->GenerateKubeConfig(params, false, false);
  ASSERT_THAT(written, Succeeds());
  EXPECT_EQ(params.User, "c1-default-user");
  EXPECT_EQ(written->CurrentContext(), "c1-c1-default-user");
  EXPECT_EQ(User(kubeconfig, "c1-default-user"), Json::parse(R"({"token":"browser-token"})"));
  ASSERT_EQ(script_->code_flows.size(), 1u);
  EXPECT_FALSE(script_->code_flows[0].NoBrowser);
  EXPECT_EQ(script_->code_flows[0].Audience, "c1");

  // Without a browser: the code flow in its no-browser form, with the client's surface.
  script_->code_flow_answer = std::optional<TokenRecord>(TokenRecord{"pasted-token", Now() + seconds(600)});
  KubeConfigParams remote = Params("u", "c0");
  ASSERT_THAT(client->GenerateKubeConfig(remote, false, true), Succeeds());
  EXPECT_EQ(User(kubeconfig, "u"), Json::parse(R"({"token":"pasted-token"})"));
  ASSERT_EQ(script_->code_flows.size(), 2u);
  EXPECT_TRUE(script_->code_flows[1].NoBrowser);
  EXPECT_EQ(script_->code_flows[1].Audience, "c0");
  EXPECT_EQ(script_->code_flows[1].CLISurface, "quarry");

  // From the stored session, through the service.
  StoreLoginToken("login-alice", Now() + seconds(3600));
  KubeConfigParams stored = Params("v", "c1");
  ASSERT_THAT(client->GenerateKubeConfig(stored, true, false), Succeeds());
  EXPECT_THAT(User(kubeconfig, "v")["token"].get<std::string>(), StartsWith("sts-"));
  EXPECT_EQ(gh_->Requests().size(), 1u);
  // Still two, so the stored session was used without starting another code flow; the single
  // request above is the exchange.
  EXPECT_EQ(script_->code_flows.size(), 2u);
}

TEST_F(GatehouseClientTest, GenerateKubeConfigWritesTheClusterCAOnOneLineAndRefusesBadCAData) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nX\n-----END CERTIFICATE-----\n" + std::string(120, 'A') + "\n";
  // The PEM text is 177 bytes long, so its encoding is 236 characters without padding.
  std::string wrapped = platform::base64::StdEncode(pem);
  // The later break goes in first, so that 76 still counts from the unbroken text. The result has
  // lines of 76, 76 and 84 characters, with both kinds of line ending mixed, and a final newline
  // is added below.
  wrapped.insert(152, "\r\n");
  wrapped.insert(76, "\n");
  config_.Spec.Cluster.push_back({"wrapped", "https://w.example:443", wrapped + "\n"});
  config_.Spec.Cluster.push_back({"bad", "https://b.example:443", "not base64!"});
  auto client = ScriptedClient();
  const fs::path kubeconfig = home_.Path("ca.yaml");

  script_->code_flow_answer = std::optional<TokenRecord>(TokenRecord{"browser-token", Now() + seconds(600)});
  KubeConfigParams params = Params("u", "wrapped", kubeconfig.string());
  ASSERT_THAT(client->GenerateKubeConfig(params, false, false), Succeeds());
  const Json doc = testkit::ReadYAMLAsJSON(kubeconfig);
  ASSERT_EQ(doc["clusters"].size(), 1u);
  EXPECT_EQ(doc["clusters"][0]["cluster"]["certificate-authority-data"], platform::base64::StdEncode(pem));

  // Refused before anyone signs in, and nothing is written.
  const std::string before = testkit::ReadFile(kubeconfig);
  // Drops the login recorded for the first cluster, so that an empty list later proves that the
  // bad CA was refused before any login. The scripted answer is still valid and would have let a
  // login succeed.
  script_->code_flows.clear();
  KubeConfigParams bad = Params("u", "bad", kubeconfig.string());
  EXPECT_THAT(client->GenerateKubeConfig(bad, false, false),
              FailsWithMessage("unable to write STS token to kubeconfig: unable to modify kubeconfig: certificate for "
                               "cluster \"bad\" is not base64 encoded: "
                               "illegal base64 data at input byte 3"));
  EXPECT_TRUE(script_->code_flows.empty());
  EXPECT_EQ(testkit::ReadFile(kubeconfig), before);
}

TEST_F(GatehouseClientTest, GenerateKubeConfigForACredentialPlugin) {
  auto client = ScriptedClient();
  const fs::path kubeconfig = home_.Path("plugin.yaml");
  KubeConfigParams params = Params("u", "c1", kubeconfig.string());
  // A plugin entry needs both a command and an install hint. Each is left empty in turn, and
  // neither attempt may create the kubeconfig.
  params.K8sAuthPluginParams = K8sAuthPluginParams{.ExecCommand = "plugin", .InstallHint = ""};
  EXPECT_THAT(client->GenerateKubeConfig(params, false, false), FailsWith(ErrMissingInstallHint));
  params.K8sAuthPluginParams = K8sAuthPluginParams{.ExecCommand = "", .InstallHint = "hint"};
  EXPECT_THAT(client->GenerateKubeConfig(params, false, false),
              FailsWithMessage("missing command to execute credential plugin"));
  EXPECT_FALSE(fs::exists(kubeconfig));

  params.K8sAuthPluginParams = K8sAuthPluginParams{.ExecCommand = "plugin", .InstallHint = "hint"};
  ASSERT_THAT(client->GenerateKubeConfig(params, false, true), Succeeds());
  // The user entry holds a command to run in place of a token, and the audience passed to it is
  // the cluster name.
  EXPECT_EQ(User(kubeconfig, "u")["exec"]["args"], Json::parse(R"(["--audience=c1"])"));
  // No token was needed.
  EXPECT_TRUE(script_->code_flows.empty());
  EXPECT_TRUE(gh_->Requests().empty());
}

TEST_F(GatehouseClientTest, GenerateKubeConfigNeverWritesATokenThatIsAlreadyExpired) {
  auto client = ScriptedClient();
  const fs::path kubeconfig = home_.path() / ".kube" / "config";
  const std::string want = "the Gatehouse server returned an expired token for cluster c1";

  // The same stale answer serves both forms of the login, with and without a browser, which must
  // refuse it with the same message.
  script_->code_flow_answer = std::optional<TokenRecord>(TokenRecord{"stale", Now() - seconds(1)});
  KubeConfigParams params = Params("u", "c1");
  EXPECT_THAT(client->GenerateKubeConfig(params, false, true), FailsWithMessage(want));
  EXPECT_THAT(client->GenerateKubeConfig(params, false, false), FailsWithMessage(want));

  // An exchange whose token lives for no time at all.
  StoreLoginToken("login-alice", Now() + seconds(3600));
  // A lifetime of 0 puts the expiry at the moment the answer is handled, so the token counts as
  // expired as soon as it arrives. The stored session is valid, so it is the exchanged token that
  // gets refused.
  gh_->Fault("sts", 200, "application/json",
             R"({"access_token":"stale","issued_token_type":"urn:ietf:params:oauth:token-type:access_token",)"
             R"("token_type":"Bearer","expires_in":0})");
  EXPECT_THAT(client->GenerateKubeConfig(params, true, false), FailsWithMessage(want));
  // None of the three attempts may leave a file behind, so the expiry has to be checked before the
  // writer runs.
  EXPECT_FALSE(fs::exists(kubeconfig));
}

// OAuth 2.0 answers may leave "expires_in" out: such a token's expiry is unknown, which
// is not the same as past.
TEST_F(GatehouseClientTest, AnUnknownExpiryIsNotAnExpiredOne) {
  auto client = ScriptedClient();
  const fs::path kubeconfig = home_.path() / ".kube" / "config";

  // A session without a known expiry is stored as such, and read back the same.
  script_->code_flow_answer = std::optional<TokenRecord>(TokenRecord{"login-alice", kZeroTime});
  ASSERT_THAT(client->SSOLogin(false), Succeeds());
  auto stored = ReadLoginToken();
  ASSERT_THAT(stored, Succeeds());
  EXPECT_EQ(std::get<LoginTokenRecord>(*stored), (LoginTokenRecord{"login-alice", kZeroTime}));

  // It is exchanged (the service decides whether it still holds), and an exchanged
  // token without "expires_in" is written, though never handed out from the cache.
  gh_->Fault("sts", 200, "application/json",
             R"({"access_token":"sts-unknown","issued_token_type":"urn:ietf:params:oauth:token-type:access_token",)"
             R"("token_type":"Bearer"})");
  KubeConfigParams params = Params("u", "c1");
  ASSERT_THAT(client->GenerateKubeConfig(params, true, false), Succeeds());
  EXPECT_EQ(User(kubeconfig, "u")["token"], "sts-unknown");
  // The second answer carries another token, which makes the source visible: "sts-unknown" would
  // have come from the cache, "sts-second" can only come from a new exchange.
  gh_->Fault("sts", 200, "application/json",
             R"({"access_token":"sts-second","issued_token_type":"urn:ietf:params:oauth:token-type:access_token",)"
             R"("token_type":"Bearer","expires_in":300})");
  auto again = client->FetchAudiencedToken("c1", true);
  ASSERT_THAT(again, Succeeds());
  EXPECT_EQ(again->Token, "sts-second");

  // The browser login's token without a lifetime is written too.
  script_->code_flow_answer = std::optional<TokenRecord>(TokenRecord{"browser-unknown", kZeroTime});
  // The same parameters are used again, so the entry for user "u" is overwritten and its token
  // changes from the exchanged one to the browser one.
  ASSERT_THAT(client->GenerateKubeConfig(params, false, false), Succeeds());
  EXPECT_EQ(User(kubeconfig, "u")["token"], "browser-unknown");
}

TEST_F(GatehouseClientTest, GenerateKubeConfigWrapsWriterFailures) {
  // Index 1 is c1, whose CA data from SetUp is valid. The change has to come before the client is
  // built.
  config_.Spec.Cluster[1].CertificateAuthorityData = "not base64!";
  auto client = ScriptedClient();
  script_->code_flow_answer = std::optional<TokenRecord>(TokenRecord{"t", Now() + seconds(600)});
  KubeConfigParams params = Params("u", "c1");
  auto failed = client->GenerateKubeConfig(params, false, false);
  EXPECT_THAT(failed,
              FailsWithMessage(StartsWith("unable to write STS token to kubeconfig: unable to modify "
                                          "kubeconfig: certificate for cluster \"c1\" is not base64 encoded: ")));
  EXPECT_THAT(failed, FailsWith(ErrorModifyKubeconfig::Kind()));
  // Not even the directory may appear, so the CA data has to be checked before anything is created
  // on disk.
  EXPECT_FALSE(fs::exists(home_.path() / ".kube"));
}

}  // namespace
}  // namespace gatehouse
