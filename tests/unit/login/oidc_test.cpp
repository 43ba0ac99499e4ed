/*
 * Exercises the OIDC sign-in from its string helpers up to the whole login, along with the lookup
 * of an Azure AD issuer. The helpers are called directly, while discovery runs against an HTTP
 * server on loopback whose handlers capture the test's local variables by reference. A test can
 * therefore change the status or body between two calls, and can fill in the issuer once the
 * server's address is known. The handler tests first let SetUpOIDCClient run discovery, then call
 * the returned login and callback handlers as plain functions and watch the shared ResultSlot to
 * see whether the login has ended.
 */
#include "login/oidc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "login/azure.h"
#include "oidc/provider.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"
#include "tokencache/session.h"

namespace login {
namespace {

using oidc::NewProvider;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::FailsWithMessage;
using testkit::HttpPeer;
using testkit::Succeeds;

TEST(RedirectURI, PortAndSubPath) {
  // The port falls back to 80 whatever the scheme, so the https row expects "80" and not 443. The
  // path is percent-decoded, "/a%20b" giving "/a b", and a URI with no path gives "/". An IPv6
  // host keeps its own colons apart from the port through the brackets: "[::1]:9001" gives "9001".
  struct Case {
    const char* uri;
    const char* port;
    const char* path;
  } cases[] = {
      {"http://localhost:8000/callback", "8000", "/callback"},
      {"http://localhost/callback", "80", "/callback"},
      {"https://example.com/cb/", "80", "/cb/"},
      {"http://127.0.0.1:9000", "9000", "/"},
      {"http://[::1]:9001/a%20b", "9001", "/a b"},
  };
  for (const Case& c : cases) {
    auto port = detail::ParsePort(c.uri);
    auto path = detail::ParseSubPath(c.uri);
    // Both results are dereferenced next, so a failed parse has to stop the test here.
    ASSERT_TRUE(port && path) << c.uri;
    EXPECT_EQ(*port, c.port) << c.uri;
    EXPECT_EQ(*path, c.path) << c.uri;
  }
  // A space in the host makes the whole URL unparsable, and both helpers must report that instead
  // of falling back to a default port or path.
  EXPECT_THAT(detail::ParsePort("http://a b/"), FailsWithMessage(StartsWith("failed to parse URL: ")));
  EXPECT_THAT(detail::ParseSubPath("http://a b/"), Not(Succeeds()));
}

TEST(ExtraParams, PairsUpToTheFirstMalformedItem) {
  // Parsing stops at the first bad item but keeps what came before it. In "a=b,c,d=e" the pair a=b
  // is added, "c" has no equals sign, and d=e is never reached. "a=b=c" has one equals sign too
  // many and counts as malformed, and the empty item after the comma in "a=b," ends the parse
  // without undoing a=b.
  struct Case {
    const char* extra;
    std::vector<std::pair<std::string, std::string>> added;
  } cases[] = {
      {"", {}},
      {"prompt=consent,access_type=offline", {{"prompt", "consent"}, {"access_type", "offline"}}},
      {"a=b,c,d=e", {{"a", "b"}}},
      {"a=b=c", {}},
      {"a=b,", {{"a", "b"}}},
      {"scope=override", {{"scope", "override"}}},
  };
  for (const Case& c : cases) {
    platform::url::Values q;
    // A scope is present beforehand so that the "scope=override" row shows what an extra parameter
    // does to a key already in the query: the same as a second Set.
    q.Set("scope", "openid");
    detail::AddParamsToQuery(q, c.extra);
    // The expectation is built with the same Values type and compared in encoded form, so the
    // order in which the pairs were added does not matter.
    platform::url::Values want;
    want.Set("scope", "openid");
    for (const auto& [k, v] : c.added) want.Set(k, v);
    EXPECT_EQ(q.Encode(), want.Encode()) << c.extra;
  }
}

// A cached login keeps how it was asked for beside its record (for `token` to run it
// again) and ends a pause that a failed sign-in from kubectl left; run again from
// `token`, it writes only the session the kubeconfig entry names.
TEST(CacheSession, KeepsTheLoginsSourceAndWritesOnlyTheNamedSession) {
  testkit::TempDir home;
  // HOME has to point at the temporary directory before DefaultStore is called below, so that a
  // store placed under HOME lands there and not in the real user's home.
  testkit::ScopedEnv env({{"HOME", home.path().string()}});
  oidc::Token tok;
  tok.AccessToken = "at";
  tok.RefreshToken = "rt";
  entries::OIDCOutConfig oc;
  oc.IssuerURL = "https://idp.example";
  oc.ClientID = "cid";
  oc.User = "alice";
  oc.RawIDToken = "id.token.sig";
  oc.OAuth2Token = tok;
  const tokencache::LoginSource source{.Cluster = "c1", .LoginConfig = "/etc/login.yaml"};
  auto store = tokencache::DefaultStore();
  ASSERT_THAT(store, Succeeds());

  // The key has 64 characters but belongs to no session of this login. The caller names the
  // session it expects, and a mismatch must be refused before anything is written, which the empty
  // key list confirms.
  EXPECT_THAT(detail::CacheSession(oc, "email", source, std::string(64, 'e')),
              FailsWithMessage(::testing::HasSubstr("another provider, client or scopes")));
  EXPECT_TRUE((*store)->Keys()->empty());

  // The key is derived from issuer, client, scopes and user. These four values repeat what oc and
  // the "email" argument hold, so CacheSession arrives at the same key and accepts it.
  auto key = tokencache::SessionKey({"https://idp.example", "cid", "email", "alice"});
  // The mark is set first so that its absence at the end proves CacheSession removed it; without
  // this step the last check would pass on an untouched store.
  ASSERT_THAT((*store)->MarkSignInStarted(*key, std::chrono::system_clock::now()), Succeeds());
  ASSERT_THAT(detail::CacheSession(oc, "email", source, *key), Succeeds());
  EXPECT_EQ((*store)->Read(*key)->RefreshToken, "rt");
  EXPECT_EQ(*(*store)->ReadLoginSource(*key), source);
  EXPECT_EQ(*(*store)->SignInStarted(*key), std::nullopt);
}

TEST(RandomString, TwentyFourPaddedURLSafeCharactersEachTime) {
  auto a = detail::GenerateRandomString();
  auto b = detail::GenerateRandomString();
  ASSERT_TRUE(a && b);
  // Base64 turns 16 bytes into 24 characters: five groups of three bytes give 20, and the one byte
  // left over gives two characters and the "==" padding.
  EXPECT_EQ(a->size(), 24u);
  EXPECT_TRUE(a->ends_with("==")) << *a;
  // The alphabet has '-' and '_' where standard base64 has '+' and '/', two characters with a
  // meaning of their own inside URLs.
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(LoginHandler, RedirectsToTheProviderWithStateNonceScopesAndExtraParams) {
  // Declared before the server because the handler reads it by reference. It can only be filled
  // once the server is up and its port known, so it has to be set before SetUpOIDCClient asks for
  // the discovery document.
  std::string issuer;
  HttpPeer idp([&](httplib::Server& s) {
    s.Get("/.well-known/openid-configuration", [&](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + issuer +
                        R"(/auth?tenant=x","token_endpoint":")" + issuer + R"(/token","jwks_uri":")" + issuer +
                        R"(/keys"})",
                    "application/json");
    });
  });
  issuer = idp.URL();
  struct Case {
    // The expected query is sorted by key. "tenant=x" comes from the authorization endpoint's own
    // query and must survive the merge. In the second row "openid" shows up twice because it is
    // put in front of the configured scopes without removing duplicates, and x=y is missing
    // because parsing of the extras stopped at "bad".
    std::string scopes, extra, wantQuery;
  } cases[] = {
      {"", "",
       "client_id=cid&nonce=N&redirect_uri=http%3A%2F%2Flocalhost%3A8000%2Fcb&response_type=code&scope=openid+&state=S&"
       "tenant=x"},
      {"openid,email", "prompt=consent,bad,x=y",
       "client_id=cid&nonce=N&prompt=consent&redirect_uri=http%3A%2F%2Flocalhost%3A8000%2Fcb&response_type=code&"
       "scope=openid+openid+email&state=S&tenant=x"},
  };
  for (const Case& c : cases) {
    OIDCConfig cfg;
    cfg.ClientID = "cid";
    cfg.IssuerURL = issuer;
    cfg.KubectlRedirectURI = "http://localhost:8000/cb";
    cfg.Scopes = c.scopes;
    cfg.ExtraParams = c.extra;
    ResultSlot results;
    // Discovery happens in this call; "S" and "N" are the fixed state and nonce that the expected
    // queries contain.
    auto handlers = detail::SetUpOIDCClient(results, cfg, "S", "N");
    ASSERT_THAT(handlers, Succeeds());
    auto resp = handlers->login(platform::httpserver::Request{});
    EXPECT_EQ(resp.status, 302);
    EXPECT_EQ(resp.headers.Get("Location"), issuer + "/auth?" + c.wantQuery);
    // Redirecting again keeps state and nonce, and delivers nothing.
    EXPECT_EQ(handlers->login(platform::httpserver::Request{}).headers.Get("Location"), resp.headers.Get("Location"));
    // Putting a result succeeds only while the slot is empty, so this shows that neither redirect
    // delivered an outcome.
    EXPECT_TRUE(results.TryPut(std::nullopt));
  }
}

// A request at the callback path without this login's state (a stray request, a stale
// tab, a page that did not start this login) is told so and leaves the login waiting;
// the first one with the state ends it, and any after that changes nothing.
TEST(CallbackHandler, OnlyThisLoginsStateEndsTheLogin) {
  std::string issuer;
  HttpPeer idp([&](httplib::Server& s) {
    s.Get("/.well-known/openid-configuration", [&](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + issuer +
                        R"(/auth","token_endpoint":")" + issuer + R"(/token","jwks_uri":")" + issuer + R"(/keys"})",
                    "application/json");
    });
  });
  // Must precede SetUpOIDCClient, since the discovery answer repeats this value and has to match
  // cfg.IssuerURL.
  issuer = idp.URL();
  OIDCConfig cfg;
  cfg.ClientID = "cid";
  cfg.IssuerURL = issuer;
  cfg.KubectlRedirectURI = "http://127.0.0.1:8000/cb";
  ResultSlot results;
  auto handlers = detail::SetUpOIDCClient(results, cfg, "S", "N");
  ASSERT_THAT(handlers, Succeeds());
  // Builds the request by hand, with the target both raw and parsed, so no listener on port 8000
  // is needed.
  const auto callback = [&](const std::string& target) {
    platform::httpserver::Request req;
    req.method = "GET";
    req.target = target;
    req.url = platform::url::ParseRequestURI(target).value();
    return handlers->callback(req);
  };
  // Covers a missing, wrong and empty state, a provider error that carries another login's state,
  // a state with a broken percent escape, and a path that is not the callback. Having a code makes
  // no difference without the right state.
  for (const char* target : {"/cb?code=abc", "/cb?state=wrong&code=abc", "/cb?state=&code=abc",
                             "/cb?error=access_denied&state=other", "/cb?state=%zz", "/favicon.ico"}) {
    const auto resp = callback(target);
    EXPECT_EQ(resp.status, 400) << target;
    EXPECT_EQ(resp.body, platform::httpserver::kNotThisLoginText) << target;
    // Checked after each target, so a failure names the request that ended the login too early.
    EXPECT_FALSE(results.Full()) << target;
  }
  // The provider's error redirect for this login ends it.
  EXPECT_EQ(callback("/cb?error=access_denied&state=S").status, 400);
  // Checked before Take, so that the test does not go on to take a result that was never
  // delivered.
  ASSERT_TRUE(results.Full());
  const std::optional<platform::Error> outcome = results.Take();
  ASSERT_TRUE(outcome.has_value());
  // The redirect carries the right state but no code, and the outcome reports the missing code. An
  // outcome that holds an error is a failed login.
  EXPECT_EQ(outcome->Message(), "response parameter 'code' is missing");
  // Even a complete answer with the right state and a code comes too late here: the login stays
  // finished after its result has been taken, and the reply is 409 rather than 400.
  const auto again = callback("/cb?state=S&code=abc");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, platform::httpserver::kAlreadyFinishedText);
}

TEST(Discovery, IssuerMustMatchExactlyAndAnswerMustBeGood) {
  // The handler reads body and status at request time, so assigning them between calls changes
  // what the next discovery receives.
  std::string body;
  int status = 200;
  HttpPeer idp([&](httplib::Server& s) {
    s.Get("/.well-known/openid-configuration", [&](const httplib::Request&, httplib::Response& r) {
      r.status = status;
      r.set_content(body, "application/json");
    });
  });
  const std::string base = idp.URL();
  // The endpoints are plain words to show that they are taken over as they stand; only the issuer
  // is compared.
  body = R"({"issuer":")" + base + R"(","authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"k"})";
  auto p = NewProvider(base);
  ASSERT_THAT(p, Succeeds());
  EXPECT_EQ(p->TokenURL, "t");
  EXPECT_EQ(p->JWKSURL, "k");

  // The slash at the end still leads to the discovery document, or the error would be a 404. The
  // comparison itself is exact, so an issuer differing by that one character is refused.
  EXPECT_THAT(NewProvider(base + "/"), FailsWithMessage("issuer did not match the issuer returned by provider, "
                                                        "expected \"" +
                                                        base + "/\" got \"" + base + "\""));
  // A status other than 200 is reported with its text and the body, before any attempt to decode
  // the body as JSON.
  status = 404;
  body = "gone";
  EXPECT_THAT(NewProvider(base), FailsWithMessage("404 Not Found: gone"));
  status = 200;
  body = "{not json";
  EXPECT_THAT(NewProvider(base), FailsWithMessage(StartsWith("failed to decode provider discovery object")));

  // Through the whole login, which fails before anything listens.
  OIDCConfig cfg;
  // The server still answers with the broken JSON set above, so MainOIDC stops at discovery and
  // never gets as far as using the redirect port.
  cfg.IssuerURL = base;
  cfg.KubectlRedirectURI = "http://127.0.0.1:1/cb";
  EXPECT_THAT(MainOIDC(cfg), FailsWithMessage(StartsWith("failed to set up OIDC credential exchange handlers: unable "
                                                         "to set up new provider: failed to decode")));
}

TEST(AzureAD, IssuerFromTheTenantsDiscoveryDocument) {
  std::string body;
  int status = 200;
  std::string path;
  HttpPeer azure([&](httplib::Server& s) {
    // The pattern accepts any path and records it, so a wrongly built discovery path shows up in
    // the comparison below and not as a 404.
    s.Get(".*", [&](const httplib::Request& req, httplib::Response& r) {
      path = req.path;
      r.status = status;
      r.set_content(body, "application/json");
    });
  });
  // The rows keep a missing issuer apart from one of the wrong type: {"other":1} is "could not
  // find", while null counts as present and is reported as a <nil> value. The 404 row has valid
  // JSON as its body, so its error can only come from the status.
  struct Case {
    int status;
    std::string body;
    std::string want;  // issuer, or "error: " + message
  } cases[] = {
      {200, R"({"issuer":"https://login.example/t1/v2.0"})", "https://login.example/t1/v2.0"},
      {200, R"({"issuer":""})", ""},
      {404, "{}", "error: received an unexpected 404 status while fetching discovery document of Azure AD"},
      {200, "<html>", "error: failed to unmarshall response of discovery URI of Azure AD: "},
      {200, R"({"other":1})", "error: could not find issuer URI in discovery document of Azure AD"},
      {200, R"({"issuer":5})", "error: failed to parse issuer URI of Azure AD: got a number value, want a string"},
      {200, R"({"issuer":null})", "error: failed to parse issuer URI of Azure AD: got a <nil> value, want a string"},
      {200, R"({"issuer":[1]})", "error: failed to parse issuer URI of Azure AD: got a array value, want a string"},
  };
  for (const Case& c : cases) {
    status = c.status;
    body = c.body;
    auto got = AzureADIssuerURI("t1", azure.URL());
    EXPECT_EQ(path, "/t1/v2.0/.well-known/openid-configuration");
    if (c.want.starts_with("error: ")) {
      // Dropping the 7 characters of "error: " leaves the message. Only its start is compared,
      // because the JSON parser's own wording may follow.
      EXPECT_THAT(got, FailsWithMessage(StartsWith(c.want.substr(7)))) << c.body;
    } else {
      ASSERT_THAT(got, Succeeds());
      EXPECT_EQ(*got, c.want);
    }
  }
  // Nothing is expected to listen on port 1, so the connection itself fails and no status or body
  // exists.
  EXPECT_THAT(AzureADIssuerURI("t1", "http://127.0.0.1:1"),
              FailsWithMessage(StartsWith("failed to get discovery document: ")));
  // A document cut short after its headers.
  int port = 0;
  // A raw socket is used because the answer must break off halfway, which an ordinary HTTP server
  // would not do. ListenLoopback fills in the port.
  const testkit::Socket lfd = testkit::ListenLoopback(port);
  ASSERT_NE(lfd, testkit::kNoSocket);
  // The header promises 100 bytes but only the 5 bytes of {"iss follow before the close. The
  // client must report a failed read and not hand the fragment to the JSON parser. The request is
  // received first so that the answer goes out after it.
  std::thread cut([lfd] {
    const testkit::Socket c = testkit::Accept(lfd);
    char buf[4096];
    (void)testkit::Receive(c, buf, sizeof buf);
    (void)testkit::SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"iss");
    testkit::CloseSocket(c);
  });
  auto shortBody = AzureADIssuerURI("t1", "http://127.0.0.1:" + std::to_string(port));
  // The thread still uses the listening socket until it has accepted, so it is joined before that
  // socket is closed.
  cut.join();
  testkit::CloseSocket(lfd);
  EXPECT_THAT(shortBody, FailsWithMessage(StartsWith("unable to read discovery document of Azure AD: ")));
  // The base address has a space in its host, so building the request fails and nothing is sent.
  EXPECT_THAT(AzureADIssuerURI("t 1", "http://a b"),
              FailsWithMessage(StartsWith("failed to create request to discovery path of Azure AD: ")));
}

}  // namespace
}  // namespace login
