/*
 * Follows an OIDC credential from the tokens in the arguments to the status handed to kubectl and
 * the entry written back to the kubeconfig. The plain tests cover the pieces: reading the expiry
 * from an ID token, choosing the earlier time, encoding the combo token and deciding when a
 * refresh is due. The GenerateTest cases run the whole path against a temporary kubeconfig, mostly
 * with FakeProvider, whose `created` count tells whether a run turned to the provider at all. An
 * access token in the configuration switches from the legacy auth-provider entry to the exec entry
 * with a combo token.
 */
#include "token/oidc_token.h"

#include "unit/token/oidc_token_fixture.h"

namespace token {
namespace {

// The expiry must be a JSON number. A quoted number, a boolean and a missing claim each fail with
// the type that was found, and text that is not three segments of decodable JSON fails as a
// parsing error.
TEST(ExpirationTest, FromIDToken) {
  struct Case {
    std::string token;
    std::int64_t want;  // -1: must fail
    std::string error;  // substring of the failure
  } cases[] = {
      {JWT(R"({"exp":1700000000})"), 1700000000, ""},
      {"\"\"" + JWT(R"({"exp":1700000000})") + "\"", 1700000000, ""},  // quotes stripped
      {JWT(R"({"exp":1700000000.9})"), 1700000000, ""},                // truncated
      {JWT(R"({"exp":"1700000000"})"), -1, "unknown type for key 'exp' in ID Token string"},
      {JWT(R"({"sub":"x"})"), -1, "unknown type for key 'exp' in ID Token <nil>"},
      {JWT(R"({"exp":true})"), -1, "unknown type for key 'exp' in ID Token bool"},
      {"a.b", -1, "parsing of ID token failed"},
      {"x.!!!.y", -1, "parsing of ID token failed"},
      {JWT("not json"), -1, "parsing of ID token failed"},
  };
  for (const auto& c : cases) {
    auto got = detail::ExpirationFromIDToken(c.token);
    // A want of 0 or more is a Unix time to compare; -1 selects the failure branch, where `error`
    // need only be a part of the message.
    if (c.want >= 0) {
      ASSERT_THAT(got, Succeeds()) << c.token;
      EXPECT_EQ(Unix(*got), c.want);
    } else {
      // The token itself never shows in the message.
      EXPECT_THAT(got, FailsWithMessage(AllOf(HasSubstr(c.error), Not(HasSubstr(c.token))))) << c.token;
    }
  }
}

// The claims are what the expiry is read from: the whole object, unverified, and the
// same failures for a token that is not a JWT.
TEST(ExpirationTest, ClaimsFromIDToken) {
  // The surrounding quotes are stripped here as well, before the token is split into segments.
  auto claims = detail::ClaimsFromIDToken("\"" + JWT(R"({"sub":"alice","groups":["a"],"exp":5})") + "\"");
  ASSERT_THAT(claims, Succeeds());
  EXPECT_EQ(*claims, nlohmann::json::parse(R"({"sub":"alice","groups":["a"],"exp":5})"));
  // Valid JSON, but an array: claims must be an object.
  const std::string bad = JWT("[1,2]");
  EXPECT_THAT(detail::ClaimsFromIDToken(bad),
              FailsWithMessage(
                  AllOf(HasSubstr("parsing of ID token failed: could not JSON decode claim"), Not(HasSubstr(bad)))));
  EXPECT_THAT(detail::ClaimsFromIDToken("opaque"),
              FailsWithMessage("parsing of ID token failed: token contains an invalid number of segments"));
}

TEST(ExpirationTest, EarlierTimeAndStatusExp) {
  // The zero time stands for "no expiry known" and loses against a real time, although it would
  // not be the later one in a plain comparison of limits. Only two zeros give zero.
  const Time a = Time(1000s), b = Time(2000s), zero = platform::kZeroTime;
  EXPECT_EQ(EarlierTime(zero, b), b);
  EXPECT_EQ(EarlierTime(a, zero), a);
  EXPECT_EQ(EarlierTime(a, b), a);
  EXPECT_EQ(EarlierTime(b, a), a);
  EXPECT_EQ(EarlierTime(zero, zero), zero);

  // The ID token's 1500 lies between a and b, so each side wins once: with a the result is 1000,
  // with b it is 1500, and with no access expiry it is the ID token's own.
  const std::string id = JWT(R"({"exp":1500})");
  EXPECT_EQ(detail::ExecCredentialStatusExp(id, zero).value(), Time(1500s));
  EXPECT_EQ(detail::ExecCredentialStatusExp(id, a).value(), a);
  EXPECT_EQ(detail::ExecCredentialStatusExp(id, b).value(), Time(1500s));
  // A known access expiry does not make up for an ID token that cannot be read.
  EXPECT_THAT(detail::ExecCredentialStatusExp("junk", a),
              FailsWithMessage(StartsWith("expiry time not found in ID Token: parsing of ID token failed")));
}

TEST(ComboTokenTest, Base64OfWireForm) {
  EXPECT_EQ(EncodedComboToken("i", "a").value(), platform::base64::StdEncode(std::string("\x0a\x06\x0a\x01i\x12\x01"
                                                                                         "a",
                                                                                         8)));
  // A byte that is not UTF-8 makes the marshalling fail, and that failure is passed on with a
  // prefix.
  EXPECT_THAT(EncodedComboToken("i", "\xff"), FailsWithMessage(StartsWith("could not encode combo token: ")));
}

TEST_F(GenerateTest, ValidIDTokenIsHandedBackWithoutFetching) {
  // Two minutes is outside the last minute, so no refresh is due. A fetch would fail the run,
  // since the fake's answer is still its initial error.
  cfg_.idToken = JWTExpiringIn(120s);
  auto st = detail::GenerateOIDCExecCredentialStatus(idp_.Factory(), cfg_);
  ASSERT_THAT(st, Succeeds());
  EXPECT_EQ(st->Token, cfg_.idToken);
  EXPECT_EQ(*st->ExpirationTimestamp, detail::ExpirationFromIDToken(cfg_.idToken).value());
  EXPECT_EQ(idp_.created, 0);
  EXPECT_EQ(AliceUser(Kubeconfig()).Find("token")->text(), "old");
}

TEST_F(GenerateTest, ExpiringIDTokenIsRefreshedAndWrittenInLegacyForm) {
  // Thirty seconds is inside the last minute, and without an access token the result is the new ID
  // token itself, not a combo.
  cfg_.idToken = JWTExpiringIn(30s);
  oidc::Token fresh;
  fresh.AccessToken = "at1";
  fresh.RefreshToken = "r1";
  const std::string newID = JWTExpiringIn(3600s, "alice2");
  fresh.raw = {{"id_token", newID}};
  idp_.next = fresh;

  auto st = detail::GenerateOIDCExecCredentialStatus(idp_.Factory(), cfg_);
  ASSERT_THAT(st, Succeeds());
  EXPECT_EQ(st->Token, newID);
  EXPECT_EQ(*st->ExpirationTimestamp, detail::ExpirationFromIDToken(newID).value());
  // The source is told an expiry one minute before the real one: for an ID token ending at
  // 12:10:00 it gets 12:09:00. It therefore regards the token as spent while the provider would
  // still accept it.
  EXPECT_EQ(idp_.start_expiry, detail::ExpirationFromIDToken(cfg_.idToken).value() - 60s);

  const auto doc = Kubeconfig();
  EXPECT_EQ(doc.Find("current-context")->text(), "other");
  const auto& user = AliceUser(doc);
  // The old static token must go when the auth-provider section is written, or the entry would
  // carry two credentials at once. The untouched current-context above shows that the rest of the
  // file survives the rewrite.
  EXPECT_EQ(user.Find("token"), nullptr);
  EXPECT_EQ(user.Find("exec"), nullptr);
  const auto* config = user.Find("auth-provider")->Find("config");
  EXPECT_EQ(user.Find("auth-provider")->Find("name")->text(), "oidc");
  EXPECT_EQ(config->Find("id-token")->text(), newID);
  EXPECT_EQ(config->Find("refresh-token")->text(), "r1");
  EXPECT_EQ(config->Find("client-secret")->text(), "csecret");
  EXPECT_EQ(config->Find("idp-issuer-url")->text(), "https://issuer.example");
}

TEST_F(GenerateTest, ComboTokenWhileBothValidWritesNothing) {
  cfg_.idToken = JWTExpiringIn(3600s);
  cfg_.accessToken = "at0";
  cfg_.accessTokenExpiryTime = std::chrono::floor<std::chrono::seconds>(system_clock::now() + 1800s);
  // The fake would answer with the tokens already held, so the credential would look the same
  // after a needless fetch; the `created` count is what tells the two apart.
  oidc::Token same;
  same.AccessToken = "at0";
  same.RefreshToken = "r0";
  same.raw = {{"id_token", cfg_.idToken}};
  idp_.next = same;

  auto st = detail::GenerateOIDCExecCredentialStatus(idp_.Factory(), cfg_);
  ASSERT_THAT(st, Succeeds());
  EXPECT_EQ(idp_.created, 0);  // not even discovery while nothing is due
  EXPECT_EQ(st->Token, EncodedComboToken(cfg_.idToken, "at0").value());
  EXPECT_EQ(*st->ExpirationTimestamp, cfg_.accessTokenExpiryTime);  // the earlier one
  EXPECT_EQ(AliceUser(Kubeconfig()).Find("token")->text(), "old");
}

// With no access expiry set, the ID token's hour decides both the reported expiration and when a
// refresh is due.
TEST_F(GenerateTest, ComboTokenWithoutAccessExpiryFollowsIDToken) {
  cfg_.idToken = JWTExpiringIn(3600s);
  cfg_.accessToken = "at0";
  oidc::Token same;
  same.AccessToken = "at0";
  same.raw = {{"id_token", cfg_.idToken}};
  idp_.next = same;
  auto st = detail::GenerateOIDCExecCredentialStatus(idp_.Factory(), cfg_);
  ASSERT_THAT(st, Succeeds());
  const Time idExp = detail::ExpirationFromIDToken(cfg_.idToken).value();
  EXPECT_EQ(*st->ExpirationTimestamp, idExp);
  EXPECT_EQ(idp_.created, 0);  // the source refreshes only as that nears
}

// The moments a run goes to the provider: a minute before the ID token expires, and
// with an access token when the token source would refresh (70 s before).
TEST(RefreshDueTest, Boundaries) {
  // A fixed time instead of the clock, so that the limits can be tested to the second. They differ
  // in kind: without an access token exactly 60 s left is already due, while with one exactly 70 s
  // left is not yet due and 69 s is.
  const Time expiry = Time(100000s);
  TokenOIDCConfig legacy, combo;
  combo.accessToken = "at";
  struct Case {
    const TokenOIDCConfig* cfg;
    Time now;
    bool due;
  } cases[] = {
      {&legacy, expiry - 61s, false}, {&legacy, expiry - 60s, true}, {&legacy, expiry + 1s, true},
      {&combo, expiry - 70s, false},  {&combo, expiry - 69s, true},  {&combo, expiry - 3600s, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::RefreshDue(*c.cfg, expiry, c.now), c.due)
        << (c.cfg == &combo ? "combo " : "legacy ") << (expiry - c.now).count();
  }
}

TEST_F(GenerateTest, RefreshedComboTokenRewritesExecEntry) {
  cfg_.idToken = JWTExpiringIn(3600s);
  cfg_.accessToken = "at0";
  // Sixty seconds is under the 70 s limit, so the access token forces the refresh although the ID
  // token has an hour left.
  cfg_.accessTokenExpiryTime = system_clock::now() + 60s;
  oidc::Token fresh;
  fresh.AccessToken = "at1";
  fresh.RefreshToken = "r1";
  fresh.Expiry = std::chrono::floor<std::chrono::seconds>(system_clock::now() + 600s);
  const std::string newID = JWTExpiringIn(7200s, "alice2");
  fresh.raw = {{"id_token", newID}};
  idp_.next = fresh;

  auto st = detail::GenerateOIDCExecCredentialStatus(idp_.Factory(), cfg_);
  ASSERT_THAT(st, Succeeds());
  EXPECT_EQ(st->Token, EncodedComboToken(newID, "at1").value());
  // The answer's access token lasts 600 s and its ID token 7200 s; the earlier one is reported.
  EXPECT_EQ(*st->ExpirationTimestamp, fresh.Expiry);

  const auto doc = Kubeconfig();
  const auto& exec = *AliceUser(doc).Find("exec");
  std::vector<std::string> args;
  for (const auto& a : exec.Find("args")->items()) args.push_back(a.text());
  // The order is compared too. These arguments are what the next run is started with, so both new
  // tokens, the rotated refresh token and the new expiry must all be among them.
  const std::vector<std::string> want = {"token",
                                         "--type=oidc",
                                         "--id-token=" + newID,
                                         "--client-id=cid",
                                         "--client-secret=csecret",
                                         "--idp-issuer-url=https://issuer.example",
                                         "--refresh-token=r1",
                                         "--user=alice",
                                         "--kubeconfig-path=" + kubeconfig_,
                                         "--access-token=at1",
                                         "--access-token-expiry=" + std::to_string(Unix(fresh.Expiry))};
  EXPECT_EQ(args, want);
  // An absolute path keeps the entry working whatever PATH or directory kubectl is started with.
  EXPECT_TRUE(std::filesystem::path(exec.Find("command")->text()).is_absolute());
}

// The entry another run rewrote since kubectl read it: its tokens are used when valid,
// and its refresh token (never the replaced one of the arguments) when they are not.
TEST_F(GenerateTest, TheEntrysNewerTokensWinOverStaleArguments) {
  const std::string entry_id = JWTExpiringIn(3600s, "alice-new");
  // Replaces the whole file with a legacy entry, as another run would have left it. Its issuer and
  // client ID match cfg_, which is what lets this run take the tokens as its own.
  auto write_entry = [&](const std::string& id, const std::string& refresh) {
    testkit::WriteFile(kubeconfig_,
                       "apiVersion: v1\nkind: Config\ncurrent-context: other\nusers:\n- name: alice\n  user:\n"
                       "    auth-provider:\n      name: oidc\n      config:\n"
                       "        idp-issuer-url: https://issuer.example\n        client-id: cid\n"
                       "        refresh-token: " +
                           refresh + "\n        id-token: " + id +
                           "\n"
                           "        client-secret: csecret\n");
  };
  cfg_.idToken = JWTExpiringIn(10s);  // what kubectl passed: due for a refresh
  write_entry(entry_id, "r1");
  // Compared byte for byte afterwards: taking tokens from the entry must not cause even an
  // equivalent rewrite.
  const std::string before = testkit::ReadFile(kubeconfig_);
  auto st = detail::GenerateOIDCExecCredentialStatus(idp_.Factory(), cfg_);
  ASSERT_THAT(st, Succeeds());
  EXPECT_EQ(st->Token, entry_id);
  EXPECT_EQ(idp_.created, 0);
  EXPECT_EQ(testkit::ReadFile(kubeconfig_), before);

  // The entry's tokens are due as well: the refresh uses the entry's refresh token.
  write_entry(JWTExpiringIn(5s, "alice-new"), "r1");
  oidc::Token fresh;
  fresh.RefreshToken = "r2";
  const std::string newID = JWTExpiringIn(3600s, "alice-newer");
  fresh.raw = {{"id_token", newID}};
  idp_.next = fresh;
  st = detail::GenerateOIDCExecCredentialStatus(idp_.Factory(), cfg_);
  ASSERT_THAT(st, Succeeds());
  // Sending r0 from the arguments would present a refresh token that has already been replaced.
  EXPECT_EQ(idp_.refresh_token, "r1");
  EXPECT_EQ(st->Token, newID);
  EXPECT_EQ(AliceUser(Kubeconfig()).Find("auth-provider")->Find("config")->Find("refresh-token")->text(), "r2");

  // An entry of another provider is not taken for this run's.
  testkit::WriteFile(kubeconfig_,
                     "users:\n- name: alice\n  user:\n    auth-provider:\n      name: oidc\n      config:\n"
                     "        idp-issuer-url: https://other.example\n        client-id: cid\n"
                     "        refresh-token: rX\n        id-token: " +
                         entry_id + "\n");
  // The issuer differs while the user and client ID are the same, so the entry's ID token is
  // passed over although it is good for an hour, and r0 from the arguments is sent instead of rX.
  st = detail::GenerateOIDCExecCredentialStatus(idp_.Factory(), cfg_);
  ASSERT_THAT(st, Succeeds());
  EXPECT_EQ(idp_.refresh_token, "r0");
}

// A provider that rotates the refresh token but hands back the same ID token: the new
// refresh token is the only live one and must be written.
TEST_F(GenerateTest, ARotatedRefreshTokenAloneIsWritten) {
  // The run succeeds although the ID token has just 30 s left, because the answer did contain one
  // with a readable expiry. Comparing ID tokens alone would find nothing changed and lose r1.
  cfg_.idToken = JWTExpiringIn(30s);
  oidc::Token same_id;
  same_id.RefreshToken = "r1";
  same_id.raw = {{"id_token", cfg_.idToken}};
  idp_.next = same_id;
  ASSERT_THAT(detail::GenerateOIDCExecCredentialStatus(idp_.Factory(), cfg_), Succeeds());
  EXPECT_EQ(AliceUser(Kubeconfig()).Find("auth-provider")->Find("config")->Find("refresh-token")->text(), "r1");
}

// A refresh answer without an ID token (OIDC Core allows it), or with one whose expiry
// cannot be read: its refresh and access tokens are saved beside the ID token held so
// far, which is handed back while it is good, as the combo token's half; one in its
// last minute fails with one line that names the login.
TEST_F(GenerateTest, ARefreshAnswerWithoutAnIDTokenKeepsTheRest) {
  const std::string held_id = JWTExpiringIn(3600s);
  const std::string no_id_token =
      "the provider's refresh answer holds no ID token, and the ID token held expires within a minute; log in again: "
      "kubectl kestrel login";
  struct Case {
    std::string name;
    std::string id_token;      // held before the refresh
    std::string access_token;  // empty: the ID token alone
    nlohmann::json id_field;   // of the answer; null: none
    // The failure of a run that hands back nothing.
    std::optional<testing::Matcher<const std::string&>> failure;
  };
  // Gives the empty failure a readable name in the table: such a case expects a credential.
  const std::nullopt_t handed_back = std::nullopt;
  const std::vector<Case> cases = {
      {"combo, ID token good", held_id, "at0", nullptr, handed_back},
      {"combo, empty ID token in the answer", held_id, "at0", "", handed_back},
      {"combo, answer's ID token without exp", held_id, "at0", JWT(R"({"sub":"alice"})"), handed_back},
      {"combo, ID token in its last minute", JWTExpiringIn(50s), "at0", nullptr, no_id_token},
      {"ID token alone", JWTExpiringIn(30s), "", nullptr, no_id_token},
      {"ID token alone, answer's a number", JWTExpiringIn(30s), "", 42,
       StartsWith("the provider's refresh answer holds no ID token (an id_token of type number), and ")},
      {"ID token alone, answer's unreadable", JWTExpiringIn(30s), "", "not.a.jwt",
       AllOf(StartsWith("the provider's refresh answer holds an ID token whose expiry cannot be read (expiry time not "
                        "found in ID Token: parsing of ID token failed: "),
             EndsWith("), and the ID token held expires within a minute; log in again: kubectl kestrel login"),
             Not(HasSubstr("not.a.jwt")))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the kubeconfig that the previous case rewrote; otherwise its stored tokens could
    // be taken in place of this case's. The three token fields are not reset there, so each case
    // sets them itself.
    SetUp();
    cfg_.idToken = c.id_token;
    cfg_.accessToken = c.access_token;
    // With an access token, 30 s left is under the 70 s limit and makes the refresh due even where
    // the ID token is good for an hour. Without one the ID token's own 30 s does it.
    cfg_.accessTokenExpiryTime = c.access_token.empty() ? platform::kZeroTime : system_clock::now() + 30s;
    oidc::Token fresh;
    fresh.AccessToken = "at1";
    fresh.RefreshToken = "r1";
    fresh.Expiry = std::chrono::floor<std::chrono::seconds>(system_clock::now() + 600s);
    // A null leaves `raw` without the member, which is different from the case that answers with
    // an empty string.
    if (!c.id_field.is_null()) fresh.raw = {{"id_token", c.id_field}};
    idp_.next = fresh;

    auto st = detail::GenerateOIDCExecCredentialStatus(idp_.Factory(), cfg_);
    if (!c.failure) {
      ASSERT_THAT(st, Succeeds());
      // The held ID token is paired with the new access token, and the access token's 600 s is the
      // earlier expiry.
      EXPECT_EQ(st->Token, EncodedComboToken(c.id_token, "at1").value());
      EXPECT_EQ(*st->ExpirationTimestamp, fresh.Expiry);
    } else {
      EXPECT_THAT(st, FailsWithMessage(*c.failure));
      // The kind of failure is checked beside its text, so callers can tell it apart without
      // reading the message.
      EXPECT_THAT(st, FailsWith(ErrNoIDToken));
    }
    // Checked for failed runs as well: the refresh has already replaced r0, so r1 must be on disk
    // before the run gives up. StoredTokens reads the legacy and the exec form alike.
    auto saved = platform::kubeconfig::Config::Load(platform::kubeconfig::DefaultPathOptions(kubeconfig_));
    ASSERT_THAT(saved, Succeeds());
    std::optional<TokenOIDCConfig> stored = detail::StoredTokens(*saved, cfg_);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->idToken, c.id_token);
    EXPECT_EQ(stored->refreshToken, "r1");
    // An entry that held no access token does not gain one from the answer.
    EXPECT_EQ(stored->accessToken, c.access_token.empty() ? "" : "at1");
  }
}

// A refresh token the provider refuses (spent, revoked) is sent once, whatever the way
// the client authenticated, and the run fails with one line that names the login and
// that callers recognise as the provider's refusal.
TEST_F(GenerateTest, ARefusedRefreshTokenIsSentOnceAndTheFailureNamesTheLogin) {
  testkit::TempHome home;  // for the discovery document the run keeps
  int token_requests = 0;
  // The handlers take the issuer by reference because the address is known only once the peer is
  // running. It is filled in below, before the first request reads it.
  std::string issuer;
  testkit::HttpPeer idp([&](httplib::Server& s) {
    s.Get("/.well-known/openid-configuration", [&](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"issuer":")" + issuer + R"(","token_endpoint":")" + issuer + R"(/token"})", "application/json");
    });
    s.Post("/token", [&](const httplib::Request&, httplib::Response& r) {
      ++token_requests;
      r.status = 400;
      r.set_content(R"({"error":"invalid_grant","error_description":"grant request is invalid"})", "application/json");
    });
  });
  issuer = idp.URL();
  cfg_.issuerURI = issuer;
  cfg_.refreshToken = "refresh-secret-0b7c";
  cfg_.idToken = JWTExpiringIn(30s);
  // The real token source instead of the fake, so discovery, the token request and the reading of
  // the error answer all take part.
  auto st = detail::GenerateOIDCExecCredentialStatus(detail::CreateTokenSource, cfg_);
  EXPECT_THAT(st, FailsWith(oidc::ErrInvalidGrant));
  EXPECT_THAT(st, FailsWithMessage(AllOf(
                      StartsWith("unable to fetch tokens: cannot fetch token: 400 Bad Request; response: "
                                 "{\"error\":\"invalid_grant\",\"error_description\":\"grant request is invalid\"}"),
                      EndsWith("; log in again: kubectl kestrel login"), Not(HasSubstr("\n")),
                      Not(HasSubstr(cfg_.refreshToken)), Not(HasSubstr(cfg_.clientSecret)))));
  // Trying again with another way of client authentication would show up here as a second request.
  EXPECT_EQ(token_requests, 1);
  EXPECT_EQ(AliceUser(Kubeconfig()).Find("token")->text(), "old");
}

// "Never" as providers write it, and values past anything a clock holds: valid for a
// long time, with no overflow (the sanitizer build runs this) and no refresh.
TEST_F(GenerateTest, FarFutureExpiriesMeanValidForALongTime) {
  // The values step over successive limits: the year 2286, the last second of 9999, past a signed
  // 64-bit integer (about 9.22e18), just below 2^64, and far past both.
  const std::string exps[] = {"9999999999", "253402300799", "1e12", "9.3e18", "1.8e19", "1e300"};
  for (const std::string& exp : exps) {
    cfg_.idToken = JWT(R"({"sub":"alice","exp":)" + exp + "}");
    // Zero runs the case with the ID token alone; the largest integer adds an access token whose
    // expiry must be capped as well.
    for (const std::int64_t access_expiry : {std::int64_t{0}, std::numeric_limits<std::int64_t>::max()}) {
      cfg_.accessToken = access_expiry == 0 ? "" : "at0";
      cfg_.accessTokenExpiryTime = access_expiry == 0 ? platform::kZeroTime : FromUnixSeconds(access_expiry);
      auto st = detail::GenerateOIDCExecCredentialStatus(idp_.Factory(), cfg_);
      ASSERT_THAT(st, Succeeds()) << exp;
      EXPECT_EQ(idp_.created, 0) << exp;
      // A 64-bit clock that counts nanoseconds ends in 2262, so a capped time still passes this
      // bound, while one that wrapped around would lie in the past.
      EXPECT_GT(*st->ExpirationTimestamp, system_clock::now() + 24h * 365 * 200) << exp;
    }
  }
  // And the far past is simply expired.
  EXPECT_LT(FromUnixSeconds(std::numeric_limits<std::int64_t>::min()), system_clock::now());
}

// The steps share cfg_ and the fake's "boom" answer, so each later message also shows that the run
// stopped before it fetched anything.
TEST_F(GenerateTest, Failures) {
  cfg_.idToken = JWTExpiringIn(10s);
  idp_.next = platform::Error("boom");
  EXPECT_THAT(detail::GenerateOIDCExecCredentialStatus(idp_.Factory(), cfg_),
              FailsWithMessage("unable to fetch tokens: boom"));

  cfg_.idToken = "nonsense";
  EXPECT_THAT(detail::GenerateOIDCExecCredentialStatus(idp_.Factory(), cfg_),
              FailsWithMessage(StartsWith("expiration timestamp not found: expiry time not found in ID Token: ")));

  // An hour left means no refresh is due, yet a bad CA certificate still fails the run: it is
  // checked even when the provider is not needed.
  cfg_.idToken = JWTExpiringIn(3600s);
  cfg_.idpCertificate = "not base64!";
  EXPECT_THAT(detail::GenerateOIDCExecCredentialStatus(idp_.Factory(), cfg_),
              FailsWithMessage(StartsWith(
                  "unable to set up CA certificate: unable to decode Identity provider Cert certificate: ")));
  // Valid base64 this time, so decoding passes and the failure comes from finding no certificate
  // in the text.
  cfg_.idpCertificate = platform::base64::StdEncode("no certificate here");
  EXPECT_THAT(detail::GenerateOIDCExecCredentialStatus(idp_.Factory(), cfg_),
              FailsWithMessage("unable to set up CA certificate: could not append Identity provider Cert CA "
                               "certificate to certificate pool"));
  EXPECT_EQ(AliceUser(Kubeconfig()).Find("token")->text(), "old");
}

}  // namespace
}  // namespace token
