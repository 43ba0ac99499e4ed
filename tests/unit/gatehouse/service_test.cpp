// The service calls against a strict stand-in for the Gatehouse service
// (tests/integration/gatehouse_peer.py): it checks every request's method, path, Host,
// headers and exact body bytes, and answers as the service does.
#include "gatehouse/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "platform/base/base64.h"
#include "platform/base/timefmt.h"
#include "testkit/env.h"
#include "testkit/forward_proxy.h"
#include "testkit/gatehouse_stand_in.h"
#include "testkit/matchers.h"

namespace gatehouse {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::FailsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;
using Json = nlohmann::json;

const std::string kDay = std::to_string(24 * 3600);

// GoogleTest builds a new fixture for each TEST_F, so planted faults, revoked tokens and the
// request log of one test never reach the next. Tests can therefore count requests from zero and
// index them from 0.
class GatehouseServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expiry times are set relative to the start of the test: login-expired is already 10 seconds
    // past, while the other login tokens have an hour left, so no fixed date can make them lapse.
    const double now = static_cast<double>(std::time(nullptr));
    // The first login token holds a space, +, ~, /, &, = and a two-byte UTF-8 letter on purpose,
    // so each request that carries it also proves the form escaping. Changing it means changing
    // the expected bodies below.
    Json state = {
        {"login_tokens",
         {{"login alice+~/&=\xc3\xa9", {{"user", "alice"}, {"expires_at", now + 3600}}},
          {"login-expired", {{"user", "alice"}, {"expires_at", now - 10}}},
          {"login-admin", {{"user", "root"}, {"expires_at", now + 3600}, {"admin", true}}}}},
        {"service_accounts", {{"sa-token", "system:serviceaccount:apps:deployer"}}},
        {"rc_tokens", {{"rc-alice", {{"user", "alice"}}}}},
        {"sessions", Json::array()},
    };
    // Odd numbers go to carol and even ones to bob, giving carol sessions 1, 3 and 5 and bob 2 and
    // 4; the administrator tests rely on that split. The day is glued onto "2026-12-0", so the
    // loop must stay below 10. The null expiry, the offset timestamp and the extra device key are
    // there to exercise the decoding.
    for (int i = 1; i <= 5; ++i) {
      state["sessions"].push_back({{"user_id", i % 2 == 0 ? "bob" : "carol"},
                                   {"identity_provider", "corp"},
                                   {"creation_date", "2026-12-0" + std::to_string(i) + "T10:00:00Z"},
                                   {"last_active_at", "2026-12-14T10:00:00.5+01:00"},
                                   {"expiration_date", nullptr},
                                   {"device", "ignored"}});
    }
    // A query on the login URI: the endpoints must leave it behind, the admin
    // audience must keep it.
    gh_ = std::make_unique<testkit::GatehouseStandIn>(std::move(state), "/base?tenant=a");
  }

  // The service for the stand-in, trusting its CA.
  platform::Result<GatehouseService> Service() { return NewGatehouseService(gh_->login_uri(), gh_->CAData()); }

  // Built in SetUp rather than as a plain member, because it takes the finished state. Service()
  // reads its address and CA, so it must exist before a service is made.
  std::unique_ptr<testkit::GatehouseStandIn> gh_;
};

// One slash joins base and suffix whether both, one or neither supplies it. User info, query and
// fragment go, while the port and IPv6 brackets stay. Dot segments and doubled slashes are
// resolved first: /a//b/../c/ becomes /a/c before the suffix is added.
TEST(ServiceURL, JoinsThePathAndDropsTheRest) {
  struct Case {
    std::string login_uri, suffix, want;
  } cases[] = {
      {"https://gh.example:8443/base", "/sts/v1/token", "https://gh.example:8443/base/sts/v1/token"},
      {"https://gh.example/base/", "v1/admin/sessions:list", "https://gh.example/base/v1/admin/sessions:list"},
      {"https://gh.example", "v1/admin/sessions:revoke", "https://gh.example/v1/admin/sessions:revoke"},
      {"https://user:pw@gh.example/a//b/../c/?q=1#frag", "/oauth/v1alpha1/revoke",
       "https://gh.example/a/c/oauth/v1alpha1/revoke"},
      {"https://[::1]:9443/x/./y", "/v1/token/rc:defer", "https://[::1]:9443/x/y/v1/token/rc:defer"},
  };
  for (const Case& c : cases) {
    auto parsed = platform::url::Parse(c.login_uri);
    // The result is dereferenced on the next line, so a parse failure has to end the test here
    // instead of merely being recorded.
    ASSERT_THAT(parsed, Succeeds());
    // The login URI is streamed into the failure text because the loop shares one assertion, which
    // alone would not say which row failed.
    EXPECT_EQ(ServiceURL(*parsed, c.suffix), c.want) << c.login_uri;
  }
}

TEST(NewGatehouseService, RefusesWhatItCannotUse) {
  // The address has no scheme, so it is refused when the service is built and not at the first
  // call. Only the start of the message is matched, as the parser's own reason follows it.
  EXPECT_THAT(NewGatehouseService("gatehouse.example/login", ""),
              FailsWithMessage(StartsWith("unable to parse Gatehouse login URI (gatehouse.example/login): ")));
  EXPECT_THAT(NewGatehouseService("https://gatehouse.example", "not base64!"),
              FailsWithMessage(StartsWith(
                  "unable to add Gatehouse cluster CA as TLS certificate is not base64 encoded: illegal base64")));
  // This input is valid base64 whose content is not a certificate. It gets past the decoding step
  // that stops the previous case, so the two errors are shown to come from separate steps.
  EXPECT_THAT(NewGatehouseService("https://gatehouse.example", platform::base64::StdEncode("no PEM here")),
              FailsWithMessage("unable to add Gatehouse cluster CA cert to system cert pool: could not append "
                               "Gatehouse-certificate CA certificate to certificate pool"));
  // Empty CA data is not an error, unlike malformed data. The query must not end up in the parsed
  // path, which is compared as /login alone.
  auto service = NewGatehouseService("https://gatehouse.example/login?x=1", "");
  ASSERT_THAT(service, Succeeds());
  EXPECT_EQ(service->LoginURI().path, "/login");
}

TEST_F(GatehouseServiceTest, TrustsTheServiceOnlyThroughTheCAItIsGiven) {
  // Leaving out the CA still builds a service; the missing trust only shows once a connection is
  // tried.
  auto untrusting = NewGatehouseService(gh_->login_uri(), "");
  ASSERT_THAT(untrusting, Succeeds());
  const TokenExchangeFlowParams params{.SubjectToken = "sa-token",
                                       .SubjectTokenType = std::string(oauth::kTokenTypeServiceAccount),
                                       .Audience = "c1",
                                       .ActorToken = "",
                                       .ActorTokenType = ""};
  // The port differs from run to run, so the message is matched in two pieces around it.
  EXPECT_THAT(untrusting->TokenExchangeFlow(params),
              FailsWithMessage(AllOf(StartsWith("unable to reach server for token exchange: Post \"https://127.0.0.1:"),
                                     HasSubstr("/base/sts/v1/token\": SSL certificate problem"))));
  // The handshake fails before any HTTP is sent, so the token never leaves the client. An empty
  // log proves that, where the error message alone would not.
  EXPECT_TRUE(gh_->Requests().empty());

  // The same parameters now succeed, which leaves the CA as the one difference between the two
  // attempts.
  auto service = Service();
  ASSERT_THAT(service, Succeeds());
  EXPECT_THAT(service->TokenExchangeFlow(params), Succeeds());
  EXPECT_EQ(gh_->Requests().size(), 1u);
}

// Bodies are compared byte for byte, so the order of the fields matters as well as their escaping:
// they are sorted by name, which puts actor_token ahead of audience.
TEST_F(GatehouseServiceTest, TokenExchangeSendsTheCanonicalForm) {
  auto service = Service();
  ASSERT_THAT(service, Succeeds());
  // An actor type is passed with an empty actor token. The first expected body below holds no
  // actor field at all, so the type must be dropped without an error.
  auto login = service->TokenExchangeFlow({.SubjectToken = "login alice+~/&=\xc3\xa9",
                                           .SubjectTokenType = std::string(oauth::kTokenTypeLoginToken),
                                           .Audience = "cluster a&b",
                                           .ActorToken = "",
                                           .ActorTokenType = "ignored without an actor"});
  ASSERT_THAT(login, Succeeds());
  EXPECT_THAT(login->AccessToken, StartsWith("sts-"));
  EXPECT_EQ(login->IssuedTokenType, oauth::kTokenTypeAccessToken);
  EXPECT_EQ(login->TokenType, "Bearer");
  EXPECT_EQ(login->ExpiresIn, 300);

  // An empty audience is still sent; an actor goes with its type.
  ASSERT_THAT(service->TokenExchangeFlow({.SubjectToken = "rc-alice",
                                          .SubjectTokenType = std::string(oauth::kTokenTypeJWT),
                                          .Audience = "",
                                          .ActorToken = "sa-token",
                                          .ActorTokenType = std::string(oauth::kTokenTypeServiceAccount)}),
              Succeeds());

  std::vector<Json> requests = gh_->Requests();
  // The checks below index both entries, so a wrong count must stop the test before they read past
  // the end.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/base/sts/v1/token");
  EXPECT_EQ(requests[0]["headers"]["connection"], "close");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
  // Form encoding turns a space into + and the other reserved bytes into upper-case percent codes,
  // while ~ stays as it is. So "cluster a&b" is sent as cluster+a%26b, and the letter C3 A9 as
  // %C3%A9.
  EXPECT_EQ(requests[0]["body"],
            "audience=cluster+a%26b"
            "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange"
            "&requested_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aaccess_token"
            "&subject_token=login+alice%2B~%2F%26%3D%C3%A9"
            "&subject_token_type=urn%3Ak8s%3Aparams%3Aoauth%3Atoken-type%3Alogin_token");
  EXPECT_EQ(requests[1]["body"],
            "actor_token=sa-token&actor_token_type=urn%3Ak8s%3Aparams%3Aoauth%3Atoken-type%3Aserviceaccount"
            "&audience=&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange"
            "&requested_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aaccess_token"
            "&subject_token=rc-alice&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Ajwt");
}

TEST_F(GatehouseServiceTest, TokenExchangeFailures) {
  auto service = Service();
  ASSERT_THAT(service, Succeeds());
  // The actor arguments default to empty, so a call with two arguments tests an exchange without
  // an actor. The audience is the same throughout because no failure here depends on it.
  auto exchange = [&](std::string subject, std::string type, std::string actor = "", std::string actor_type = "") {
    return service->TokenExchangeFlow({.SubjectToken = std::move(subject),
                                       .SubjectTokenType = std::move(type),
                                       .Audience = "c1",
                                       .ActorToken = std::move(actor),
                                       .ActorTokenType = std::move(actor_type)});
  };
  const std::string login_type(oauth::kTokenTypeLoginToken);

  // This is the reverse of the dropped actor type: a token without its type is an error. It is
  // raised before anything is sent, which the empty request log confirms.
  EXPECT_THAT(exchange("rc-alice", std::string(oauth::kTokenTypeJWT), "sa-token"),
              FailsWithMessage("actor token type must be provided when actor token is present in the request"));
  EXPECT_TRUE(gh_->Requests().empty());

  EXPECT_THAT(exchange("login-expired", login_type),
              FailsWithMessage("token exchange failed, server responded with 400 Bad Request Error: invalid_grant: "
                               "expired"));
  // Without its actor the service refuses an RC token.
  EXPECT_THAT(exchange("rc-alice", std::string(oauth::kTokenTypeJWT), "", "a type but no actor"),
              FailsWithMessage("token exchange failed, server responded with 400 Bad Request Error: invalid_request: "
                               "an RC token needs its actor"));
  // The call before passed an actor type without an actor. Looking for the bare word "actor" rules
  // out both actor_token and actor_token_type in one check.
  EXPECT_THAT(gh_->Requests().back()["body"], Not(HasSubstr("actor")));

  // A gateway's HTML page is a parse failure that shows the page.
  gh_->Fault("sts", 502, "text/html", "<html>\n<body><h1>502 Bad Gateway</h1></body>\n</html>\n");
  // The line breaks of the page come out as single spaces and the last one is dropped, which keeps
  // the error on one line. The page fails at byte 1 because no JSON value starts with <.
  EXPECT_THAT(exchange("sa-token", std::string(oauth::kTokenTypeServiceAccount)),
              FailsWithMessage("unable to parse server's response <html> <body><h1>502 Bad Gateway</h1></body> "
                               "</html>: invalid JSON at byte 1"));

  // A failed answer is shown cut short and with its credentials masked, even when the
  // JSON is broken.
  gh_->Fault("sts", 400, "application/json",
             R"({"error":"x","access_token":"SECRET-A", "Refresh_Token" : "SECRET-\"B\"", "token":"SECRET-C",)"
             R"( "detail":")" +
                 std::string(3000, 'x'));
  // The detail string is never closed, so the body cannot be parsed and masking has to work on the
  // raw text. The fields also vary in letter case, in spacing around the colon and in escaped
  // quotes: a mask that stopped at the first quote would leak the B.
  auto masked = exchange("sa-token", std::string(oauth::kTokenTypeServiceAccount));
  EXPECT_THAT(masked, FailsWithMessage(AllOf(
                          StartsWith(R"(unable to parse server's response {"error":"x","access_token":"[redacted]", )"
                                     R"("Refresh_Token" : "[redacted]", "token":"[redacted]", "detail":"xxx)"),
                          Not(HasSubstr("SECRET")), HasSubstr("more bytes not shown]: invalid JSON at byte"))));

  // A successful answer that does not decode would carry a credential: only described.
  gh_->Fault("sts", 200, "application/json", R"({"access_token": 5, "refresh_token": "SECRET"})");
  // The type error names the field and the kinds involved but not the value. The body is reduced
  // to its status, its length of 46 bytes and its content type, so the refresh token cannot reach
  // a log through the error.
  EXPECT_THAT(exchange("sa-token", std::string(oauth::kTokenTypeServiceAccount)),
              FailsWithMessage("unable to parse server's response [200 OK answer of 46 bytes, application/json]: json: "
                               "cannot unmarshal number into field access_token of type string"));
}

TEST_F(GatehouseServiceTest, Revocation) {
  auto service = Service();
  ASSERT_THAT(service, Succeeds());
  // The revoked token is the one with reserved characters. If it were escaped wrongly, the service
  // would not recognise it and the exchange below would still succeed.
  ASSERT_THAT(service->TokenRevocationFlow({.Token = "login alice+~/&=\xc3\xa9", .TokenTypeHint = "login_token"}),
              Succeeds());
  // The service forgot the token.
  EXPECT_THAT(service->TokenExchangeFlow({.SubjectToken = "login alice+~/&=\xc3\xa9",
                                          .SubjectTokenType = std::string(oauth::kTokenTypeLoginToken),
                                          .Audience = "c1",
                                          .ActorToken = "",
                                          .ActorTokenType = ""}),
              FailsWithMessage(HasSubstr("invalid_grant: unknown subject token")));
  // Entry 0 is the revocation and entry 1 the exchange that followed it.
  std::vector<Json> requests = gh_->Requests();
  EXPECT_EQ(requests[0]["path"], "/base/oauth/v1alpha1/revoke");
  EXPECT_EQ(requests[0]["body"], "token=login+alice%2B~%2F%26%3D%C3%A9&token_type_hint=login_token");
  // A revocation carries no bearer header: the token in the form is the only credential sent.
  EXPECT_FALSE(requests[0]["headers"].contains("authorization"));

  // The quoted text is the service's error code and its description joined by a space.
  EXPECT_THAT(service->TokenRevocationFlow({.Token = "t", .TokenTypeHint = "refresh_token"}),
              FailsWithMessage("revocation failure: server responded with: \"unsupported_token_type only login tokens "
                               "are revoked\""));
  gh_->Fault("revoke", 503, "text/html", "<html>Service Unavailable</html>");
  // A failed status with a body that is not JSON gets a different message from a decoded refusal,
  // and it quotes the body so that a gateway's page can be recognised.
  EXPECT_THAT(service->TokenRevocationFlow({.Token = "t", .TokenTypeHint = "login_token"}),
              FailsWithMessage("parse failure response \"<html>Service Unavailable</html>\" from server: invalid JSON "
                               "at byte 1"));
  // Success is the status alone.
  gh_->Fault("revoke", 200, "text/html", "<html>done</html>");
  EXPECT_THAT(service->TokenRevocationFlow({.Token = "t", .TokenTypeHint = "login_token"}), Succeeds());
}

TEST_F(GatehouseServiceTest, DeferAndUndeferRCTokens) {
  auto service = Service();
  ASSERT_THAT(service, Succeeds());
  auto deferred = service->DeferRCToken(
      {.RCToken = "rc-alice",
       .KubernetesSAToken = "sa-token",
       .Delegates = std::map<std::string, std::vector<std::string>>{{"b", {"x", "y"}}, {"a<&>", {}}},
       .ExpiryWindow = std::chrono::milliseconds(90'500),
       .AllowCapTTL = true});
  ASSERT_THAT(deferred, Succeeds());
  EXPECT_THAT(deferred->DeferredRCToken, StartsWith("drc-"));
  // Undeferring with the token just returned must give back the original, so the pair is tested as
  // a round trip and not as two separate calls.
  auto undeferred =
      service->UndeferRCToken({.DeferredRCToken = deferred->DeferredRCToken, .KubernetesSAToken = "sa-token"});
  ASSERT_THAT(undeferred, Succeeds());
  EXPECT_EQ(undeferred->RCToken, "rc-alice");
  // No delegates map is null.
  ASSERT_THAT(service->DeferRCToken({.RCToken = "rc-alice",
                                     .KubernetesSAToken = "sa-token",
                                     .Delegates = std::nullopt,
                                     .ExpiryWindow = std::chrono::seconds(60),
                                     .AllowCapTTL = false}),
              Succeeds());

  std::vector<Json> requests = gh_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["path"], "/base/v1/token/rc:defer");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  // The service account token travels only in the header; the exact bodies below have no place for
  // it.
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer sa-token");
  EXPECT_EQ(requests[0]["body"],
            R"({"allow_cap_ttl":true,"delegated_kubernetes_service_accounts":{"a\u003c\u0026\u003e":[],"b":["x","y"]},)"
            R"("rc_token":"rc-alice","ttl_seconds":90})");
  EXPECT_EQ(requests[1]["path"], "/base/v1/token/rc:undefer");
  EXPECT_EQ(requests[1]["body"], R"({"deferred_rc_token":")" + deferred->DeferredRCToken + R"("})");
  // A missing map is written as null, which is distinct from the empty list a named delegate can
  // have. The key is present in both cases.
  EXPECT_EQ(requests[2]["body"],
            R"({"allow_cap_ttl":false,"delegated_kubernetes_service_accounts":null,"rc_token":"rc-alice",)"
            R"("ttl_seconds":60})");
}

TEST_F(GatehouseServiceTest, RCTokenFailuresCarryTheirClass) {
  auto service = Service();
  ASSERT_THAT(service, Succeeds());
  // Only the two tokens vary between the cases, so a change of error class can be traced to one of
  // them.
  auto defer = [&](std::string sa_token, std::string rc_token = "rc-alice") {
    return service->DeferRCToken({.RCToken = std::move(rc_token),
                                  .KubernetesSAToken = std::move(sa_token),
                                  .Delegates = std::nullopt,
                                  .ExpiryWindow = std::chrono::seconds(60),
                                  .AllowCapTTL = false});
  };
  // An empty service account token is not caught locally: the request goes out without an
  // authorization header, and the refusal is the service's own answer.
  auto without_sa = defer("");
  // FailsWith checks the error class that callers can branch on, while FailsWithMessage checks the
  // text. Both are needed, because matching text would not prove the class.
  EXPECT_THAT(without_sa, FailsWith(ErrRequestWasDenied));
  EXPECT_THAT(without_sa, FailsWithMessage("server responded with error: code=16, message=\"missing service account "
                                           "token\": request was denied"));
  EXPECT_FALSE(gh_->Requests().back()["headers"].contains("authorization"));
  EXPECT_THAT(defer("someone-else"), FailsWith(ErrRequestWasDenied));
  // Here the service account is accepted and the RC token is not. That counts as internal and not
  // as denied, so a caller cannot take it for a problem with its own credentials.
  auto unknown = defer("sa-token", "rc-unknown");
  EXPECT_THAT(unknown, FailsWithMessage("server responded with error: code=3, message=\"invalid rc token\": internal "
                                        "error"));
  EXPECT_THAT(unknown, AllOf(FailsWith(ErrInternal), Not(FailsWith(ErrRequestWasDenied))));
  EXPECT_THAT(service->UndeferRCToken({.DeferredRCToken = "drc-never", .KubernetesSAToken = "sa-token"}),
              FailsWithMessage("server responded with error: code=5, message=\"deferred rc token not found\": internal "
                               "error"));

  gh_->Fault("defer", 500, "application/json", R"({"code":13,"message":"database unavailable"})");
  EXPECT_THAT(defer("sa-token"), FailsWith(ErrInternal));
  gh_->Fault("defer", 502, "text/html", "<html>Bad Gateway</html>");
  // An answer that cannot be decoded still has to carry a class, or callers that branch on the
  // class would miss it.
  auto gateway = defer("sa-token");
  EXPECT_THAT(gateway, FailsWithMessage("unable to parse server's response \"<html>Bad Gateway</html>\": invalid "
                                        "JSON at byte 1: internal error"));
  EXPECT_THAT(gateway, FailsWith(ErrInternal));
  // The closing brace is missing, so a success status comes with broken JSON. The answer may hold
  // a live token, so the message gives only its status, its 20 bytes and its type.
  gh_->Fault("undefer", 200, "application/json", R"({"rc_token":"SECRET")");
  EXPECT_THAT(service->UndeferRCToken({.DeferredRCToken = "drc-never", .KubernetesSAToken = "sa-token"}),
              FailsWithMessage(AllOf(StartsWith("unable to parse server's response \"[200 OK answer of 20 bytes, "
                                                "application/json]\": invalid JSON at byte"),
                                     Not(HasSubstr("SECRET")))));
}

TEST_F(GatehouseServiceTest, AdministratorCalls) {
  auto service = Service();
  ASSERT_THAT(service, Succeeds());
  // Five sessions at two per page take three pages, of 2, 2 and 1. The helper follows the page
  // tokens and returns the sessions as one list.
  auto sessions = ListAllUserSessions(*service, "login-admin", 2);
  ASSERT_THAT(sessions, Succeeds());
  std::vector<std::string> users;
  for (const Session& s : *sessions) users.push_back(s.UserID);
  // The alternating order shows that pages are appended in the order they arrive, with nothing
  // lost or repeated where one page meets the next.
  EXPECT_THAT(users, ElementsAre("carol", "bob", "carol", "bob", "carol"));
  // Index 2 is the third session, created on 2026-12-03. Its last activity, 10:00:00.5 at +01:00,
  // must equal 09:00:00.5 UTC, so both the offset and the half second have to survive. The null
  // expiry becomes kZeroTime.
  EXPECT_EQ((*sessions)[2].CreationDate, *platform::ParseRFC3339("2026-12-03T10:00:00Z"));
  EXPECT_EQ((*sessions)[2].LastActiveAt, *platform::ParseRFC3339("2026-12-14T09:00:00.5Z"));
  EXPECT_EQ((*sessions)[2].ExpirationDate, kZeroTime);
  EXPECT_EQ((*sessions)[2].IdentityProvider, "corp");

  std::vector<Json> requests = gh_->Requests();
  ASSERT_EQ(requests.size(), 6u);  // an exchange before each page
  // The administrator's token is exchanged for the login URI as configured, query included.
  EXPECT_THAT(
      requests[0]["body"].get<std::string>(),
      StartsWith("audience=https%3A%2F%2F127.0.0.1%3A" + std::to_string(gh_->port()) + "%2Fbase%3Ftenant%3Da&"));
  std::vector<std::string> pages;
  // Exchanges sit at the even positions and listings at 1, 3 and 5, hence the step of 2.
  for (std::size_t i = 1; i < requests.size(); i += 2) {
    EXPECT_EQ(requests[i]["path"], "/base/v1/admin/sessions:list");
    // The listing must carry the exchanged token with its sts- prefix; the administrator's login
    // token itself is not sent to this endpoint.
    EXPECT_THAT(requests[i]["headers"]["authorization"].get<std::string>(), StartsWith("Bearer sts-"));
    pages.push_back(requests[i]["body"]);
  }
  // The first request has an empty page token, and each later one repeats what the previous answer
  // handed out. An empty token in an answer ends the loop, so there is no fourth request.
  EXPECT_THAT(pages, ElementsAre(R"({"page_size":2,"page_token":""})", R"({"page_size":2,"page_token":"p2"})",
                                 R"({"page_size":2,"page_token":"p4"})"));

  // Bob owns sessions 2 and 4, hence the count of 2. The exchange runs first, so the last request
  // in the log is the revocation itself.
  auto revoked = service->RevokeUserSessions({.User = "bob", .AdminLoginToken = "login-admin"});
  ASSERT_THAT(revoked, Succeeds());
  EXPECT_EQ(revoked->NumSessionsAffected, 2);
  EXPECT_EQ(gh_->Requests().back()["body"], R"({"user":"bob"})");
  EXPECT_EQ(gh_->Requests().back()["path"], "/base/v1/admin/sessions:revoke");
  // Carol's three sessions fit in one page of 10, so the next page token must be empty; that is
  // how a caller learns the listing is complete.
  auto after = service->ListUserSessions({.AdminLoginToken = "login-admin", .PageSize = 10, .PageToken = ""});
  ASSERT_THAT(after, Succeeds());
  EXPECT_EQ(after->Sessions.size(), 3u);
  EXPECT_EQ(after->NextPageToken, "");
}

TEST_F(GatehouseServiceTest, AdministratorFailuresCarryTheirClass) {
  auto service = Service();
  ASSERT_THAT(service, Succeeds());
  auto list = [&](const std::string& token) {
    return service->ListUserSessions({.AdminLoginToken = token, .PageSize = 2, .PageToken = ""});
  };
  // This login token is valid, so its exchange succeeds and the refusal comes from the listing
  // itself. That makes it a denial, unlike the expired token below.
  auto not_admin = list("login alice+~/&=\xc3\xa9");
  EXPECT_THAT(not_admin, FailsWithMessage("status code: 403: request was denied"));
  EXPECT_THAT(not_admin, FailsWith(ErrRequestWasDenied));

  // The expired token already fails in the exchange, before any revocation is attempted. "token
  // exchange failed" appears twice because the outer error wraps the exchange's own message.
  auto expired = service->RevokeUserSessions({.User = "bob", .AdminLoginToken = "login-expired"});
  EXPECT_THAT(expired, FailsWithMessage("token exchange failed: token exchange failed, server responded with 400 Bad "
                                        "Request Error: invalid_grant: expired"));
  EXPECT_THAT(expired, AllOf(FailsWith(ErrTokenExchangeFailed), Not(FailsWith(ErrInternal))));

  gh_->Fault("list", 500, "text/html", "<html>oops</html>");
  auto broken = list("login-admin");
  // Unlike the exchange and defer errors, this one gives the status alone and leaves the page out.
  EXPECT_THAT(broken, FailsWithMessage("status code: 500: internal error"));
  EXPECT_THAT(broken, FailsWith(ErrInternal));
  gh_->Fault("list", 200, "text/html", "<html>a login page</html>");
  // A success status is not enough for a listing: a login page answered with 200 must fail in
  // decoding and not pass as an empty list.
  EXPECT_THAT(list("login-admin"), FailsWithMessage("invalid JSON at byte 1: internal error"));
  // The planted listing answer is removed so that the paging checks below get real pages.
  // WriteState follows each change of the paging switches, before the next listing is made.
  gh_->state().erase("faults");

  // A service that keeps handing out the same page token ends the listing.
  gh_->state()["repeat_page_token"] = true;
  gh_->WriteState();
  // Page 1 is requested with an empty token and yields one; page 2 sends that token and gets the
  // same one back. Going on would fetch the same page forever, so the helper stops with an error.
  auto looping = ListAllUserSessions(*service, "login-admin", 2);
  EXPECT_THAT(looping, FailsWithMessage("the session listing stopped after page 2: the service handed back a page "
                                        "token it had already sent: internal error"));
  EXPECT_THAT(looping, FailsWith(ErrInternal));
  // One that hands out a new one with every page is stopped after so many pages.
  gh_->state().erase("repeat_page_token");
  gh_->state()["endless_pages"] = true;
  gh_->WriteState();
  // The last argument caps the number of pages. Fresh tokens never trip the repeat check, so this
  // cap is what ends the loop. Reaching it is an error, so a caller never takes a partial list for
  // a full one.
  auto endless = ListAllUserSessions(*service, "login-admin", 2, 4);
  EXPECT_THAT(endless, FailsWithMessage("the session listing stopped after 4 pages: the service kept handing out "
                                        "page tokens: internal error"));
  EXPECT_THAT(endless, FailsWith(ErrInternal));
  gh_->state().erase("endless_pages");

  // A token exchanged for another audience is not an administrator's.
  gh_->SetLoginURI("https://127.0.0.1:" + std::to_string(gh_->port()) + "/base");
  auto elsewhere = list("login-admin");
  EXPECT_THAT(elsewhere, FailsWithMessage("status code: 401: request was denied"));
  EXPECT_THAT(elsewhere, FailsWith(ErrRequestWasDenied));
}

TEST_F(GatehouseServiceTest, GoesThroughTheProxyFromTheEnvironment) {
  const std::string authority = "gatehouse.test:" + std::to_string(gh_->port());
  testkit::ForwardProxy proxy({{authority, gh_->port()}});
  // The other spellings and the exclusion lists are unset, so that settings on the machine running
  // the test cannot redirect the call or bypass the proxy.
  testkit::ScopedEnv env({{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())},
                          {"https_proxy", std::nullopt},
                          {"NO_PROXY", std::nullopt},
                          {"no_proxy", std::nullopt}});
  gh_->SetLoginURI("https://" + authority + "/base");
  // Service() reads the login URI when it is called, so it has to come after SetLoginURI.
  auto service = Service();
  ASSERT_THAT(service, Succeeds());
  EXPECT_THAT(service->TokenExchangeFlow({.SubjectToken = "sa-token",
                                          .SubjectTokenType = std::string(oauth::kTokenTypeServiceAccount),
                                          .Audience = "c1",
                                          .ActorToken = "",
                                          .ActorTokenType = ""}),
              Succeeds());
  // For HTTPS the proxy only sees the request to open a tunnel; the exchange and its token pass
  // through it encrypted. One entry also means that one connection was enough.
  EXPECT_THAT(proxy.Requests(), ElementsAre("CONNECT " + authority));
  // The Host header must name the service and its port, not the proxy's address.
  EXPECT_EQ(gh_->Requests().back()["headers"]["host"], authority);
}

}  // namespace
}  // namespace gatehouse
