// `status`: what it reads from each kind of user entry and from a kubeconfig of several
// contexts (the form, whom the token names, the expiry, the refresh token, the sessions
// shared between contexts), and its two outputs, the listing for people and the JSON
// document: neither ever holds a secret, and claims cannot drive the terminal.
//
// One file for both sources of src/status: the unit tests are compiled a few files to a
// unity unit, and a second file here would move tests/unit/token's files into one unit,
// where two of them define the same helper (JWTExpiringIn).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "status/entry_status.h"
#include "status/report.h"
#include "testkit/env.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"
#include "token/oidc_token.h"
#include "unit/status/status_fixtures.h"

namespace status {
namespace {

using ::testing::ElementsAre;
using testing::ExecEntry;
using ::testing::HasSubstr;
using testing::IDToken;
using testing::JWT;
using testing::Unix;
using testkit::Succeeds;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// A time as a token carries it: whole seconds.
platform::Time Whole(platform::Time t) { return token::FromUnixSeconds(Unix(t)); }

// Ends every note with a newline, so an empty result means no notes at all, and comparing with a
// single line also proves that there is just one note.
std::string Joined(const std::vector<std::string>& notes) {
  std::string all;
  for (const std::string& n : notes) all += n + "\n";
  return all;
}

// Feeds single user entries to detail::EntryStatus against a token cache in a temporary directory.
// SetUp stores two sessions that differ in whether the access token counts and in whether a
// refresh token is held; the third key is left unwritten to stand for a session that is gone.
// Members are initialized in the order they are declared, so dir_ must stay ahead of store_, and
// now_ ahead of the expiries and the token made from them.
class EntryStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tokencache::Session combo;
    combo.ID = {"https://idp.example", "cid", "email", "alice"};
    combo.ClientSecret = "cache-client-secret";
    combo.IDToken = id_alice_;
    combo.RefreshToken = "cache-refresh-token";
    combo.AccessToken = "cache-access-token";
    // The access token runs out after 30 minutes and the ID token after 60, so a test can tell
    // from the reported expiry which of the two was used.
    combo.AccessTokenExpiry = access_exp_;
    combo.ComboToken = true;
    ASSERT_THAT(store_.Write(key_combo_, combo), Succeeds());
    // An access token that `token` does not hand out: its expiry does not count.
    tokencache::Session plain = combo;
    // Everything else is copied from the first session, including the earlier access token expiry.
    // A status that ignored this flag would report 30 minutes instead of the ID token's 60.
    plain.ComboToken = false;
    plain.RefreshToken = "";
    ASSERT_THAT(store_.Write(key_plain_, plain), Succeeds());
  }

  // Parses one user entry and returns its status. YAML that does not parse is recorded as a
  // failure and gives a default status, since a fatal assertion is not possible in a function with
  // a return value. A null store stands for a cache that could not be opened, with store_error as
  // the reason.
  ContextStatus Status(const std::string& yaml, const tokencache::Store* store, std::string_view store_error = "") {
    auto node = platform::yaml::Parse(yaml);
    EXPECT_TRUE(node) << yaml;
    if (!node) return {};
    return detail::EntryStatus(*node, store, store_error);
  }
  ContextStatus Status(const std::string& yaml) { return Status(yaml, &store_); }

  testkit::TempDir dir_;
  tokencache::FileStore store_{dir_.Path("sessions")};
  const std::string key_combo_ = std::string(64, 'a');
  const std::string key_plain_ = std::string(64, 'b');
  const std::string key_missing_ = std::string(64, 'c');
  // The clock is read once per test, so the expiries in the tokens, in the sessions and in the
  // expected values all derive from the same instant.
  const platform::Time now_ = system_clock::now();
  const platform::Time id_exp_ = now_ + 3600s;
  const platform::Time access_exp_ = now_ + 1800s;
  const std::string id_alice_ = IDToken("alice", id_exp_);
  // Entries built with this path count as running this very program. A different path to a program
  // of the same kind earns a note, as the /nowhere row of the table shows.
  const std::string self_ = testkit::ThisProgram();
};

// Runs one user entry per row through EntryStatus and compares the form, identity, expiry, refresh
// token, command and notes. The rows without a readable token matter as much as the others: they
// must give no identity and a zero expiry, together with a note that says why or what to do next.
TEST_F(EntryStatusTest, EveryFormTable) {
  const std::string access_secs = std::to_string(Unix(access_exp_));
  // The base arguments of a complete login: ID token, refresh token and client secret, but no
  // access token. Rows that need an access token add it, so the row using this list alone expects
  // the ID token's expiry.
  const std::vector<std::string> oidc_args = {"token",
                                              "--type=oidc",
                                              "--id-token=" + id_alice_,
                                              "--client-id=cid",
                                              "--client-secret=args-client-secret",
                                              "--idp-issuer-url=https://idp.example",
                                              "--refresh-token=args-refresh-token",
                                              "--user=alice"};
  // Takes the first list by value, so the shared base arguments stay unchanged from row to row. It
  // puts the second list after the first, which also lets a row place leading words such as
  // "kestrel", "auth" before the base arguments.
  auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // Its issuer differs from that of the OIDC rows and its subject is carol, so an identity carried
  // over from another credential would be noticed.
  const std::string bearer =
      JWT(R"({"iss":"https://gatehouse.example","sub":"carol","exp":)" + std::to_string(Unix(id_exp_)) + "}");
  // One row of the table. The command comes last and has a default, so entries that run no program
  // can leave it out and thereby expect an empty command.
  struct Case {
    std::string name;
    std::string yaml;
    Form form;
    std::string subject;  // "" for no identity
    // platform::kZeroTime here means that no expiry could be determined, not that the credential
    // has expired.
    platform::Time expiry;
    bool refresh;
    std::string note;  // a part of the notes; "" for none at all
    std::string command = "";
  };
  // Expected expiries go through Whole because a token holds whole seconds while now_ has a
  // fraction: 10.7 seconds after the epoch would be expected as 10. In the first row the access
  // token ends at now + 1800 and the ID token at now + 3600, so the earlier time is expected. The
  // cached session flagged as a combo gives the same answer, and the unflagged one gives 3600.
  // After a logout, or when the cached record is gone, the note must contain a login command
  // rebuilt from the entry's own arguments.
  const Case cases[] = {
      {"arguments, ID and access token: the earlier expiry",
       ExecEntry(self_, with(oidc_args, {"--access-token=args-access-token", "--access-token-expiry=" + access_secs})),
       Form::kOIDCArguments, "alice", Whole(access_exp_), true, "", self_},
      {"arguments, the ID token alone", ExecEntry(self_, oidc_args), Form::kOIDCArguments, "alice", Whole(id_exp_),
       true, "", self_},
      {"arguments spelt as two words each",
       ExecEntry(self_, {"token", "--type", "oidc", "--id-token", id_alice_, "--refresh-token", "r2",
                         "--idp-issuer-url", "https://idp.example"}),
       Form::kOIDCArguments, "alice", Whole(id_exp_), true, "", self_},
      {"arguments after logout",
       ExecEntry(self_,
                 {"token", "--type=oidc", "--client-id=cid", "--idp-issuer-url=https://idp.example", "--user=alice"}),
       Form::kOIDCArguments, "", platform::kZeroTime, false, "log in again: kubectl kestrel login --user alice", self_},
      {"arguments under the bramble tool", ExecEntry("bramble", with({"kestrel", "auth"}, oidc_args)),
       Form::kOIDCArguments, "alice", Whole(id_exp_), true, "", "bramble"},
      {"arguments of another install of this program", ExecEntry("/nowhere/kubectl-kestrel", oidc_args),
       Form::kOIDCArguments, "alice", Whole(id_exp_), true,
       "the entry runs /nowhere/kubectl-kestrel, which is not this program", "/nowhere/kubectl-kestrel"},
      {"oidc auth-provider",
       "auth-provider:\n  name: oidc\n  config:\n    idp-issuer-url: https://idp.example\n    client-id: cid\n"
       "    refresh-token: ap-refresh-token\n    id-token: " +
           id_alice_ + "\n    client-secret: ap-client-secret\n",
       Form::kOIDCAuthProvider, "alice", Whole(id_exp_), true, ""},
      {"another auth-provider", "auth-provider:\n  name: gcp\n  config: {access-token: gcp-token}\n", Form::kOther, "",
       platform::kZeroTime, false, "kubectl's auth-provider \"gcp\""},
      {"token cache, the combo: the earlier expiry",
       ExecEntry(self_, {"token", "--type=oidc", "--token-cache=" + key_combo_, "--idp-issuer-url=https://idp.example",
                         "--client-id=cid", "--user=alice", "--cluster=c1"}),
       Form::kOIDCTokenCache, "alice", Whole(access_exp_), true, "", self_},
      {"token cache, an access token that does not count",
       ExecEntry(self_, {"token", "--type=oidc", "--token-cache=" + key_plain_, "--user=alice"}), Form::kOIDCTokenCache,
       "alice", Whole(id_exp_), false, "", self_},
      {"token cache, the record gone",
       ExecEntry(self_, {"token", "--type=oidc", "--token-cache=" + key_missing_, "--user=alice", "--cluster=c1"}),
       Form::kOIDCTokenCache, "", platform::kZeroTime, false,
       "no cached login session under this key (logged out?); log in again: kubectl kestrel login --cluster c1 "
       "--user alice --token-cache",
       self_},
      {"AWS", ExecEntry(self_, {"token", "--cluster=prod", "--aws-sts-region=eu-west-1", "--type=aws"}), Form::kAWS, "",
       platform::kZeroTime, false, "aws sts get-caller-identity", self_},
      {"a centralized login's bearer token", "token: " + bearer + "\n", Form::kBearerToken, "carol", Whole(id_exp_),
       false, ""},
      {"an opaque bearer token", "token: opaque-bearer-token\n", Form::kBearerToken, "", platform::kZeroTime, false,
       "the token is not a JWT"},
      {"the centralized login's plugin",
       ExecEntry("/usr/local/bin/gatehouse-credential", {"--audience=c9"}) + "  interactiveMode: Never\n",
       Form::kCentralizedPlugin, "", platform::kZeroTime, false, "known only when it runs",
       "/usr/local/bin/gatehouse-credential"},
      {"another plugin", ExecEntry("aws", {"eks", "get-token", "--cluster-name", "prod"}), Form::kExecPlugin, "",
       platform::kZeroTime, false, "another program's credential", "aws"},
      {"this program, a type it does not make", ExecEntry(self_, {"token", "--type=saml"}), Form::kExecPlugin, "",
       platform::kZeroTime, false, "the type \"saml\"", self_},
      {"a client certificate", "client-certificate-data: Y2VydA==\nclient-key-data: a2V5\n", Form::kOther, "",
       platform::kZeroTime, false, "a client certificate"},
      {"nothing", "{}\n", Form::kOther, "", platform::kZeroTime, false, "the entry holds no credential"},
      {"an ID token that is not one", ExecEntry(self_, with({"token", "--type=oidc", "--id-token=not-a-jwt"}, {})),
       Form::kOIDCArguments, "", platform::kZeroTime, false, "the ID token cannot be read: parsing of ID token failed",
       self_},
      {"an ID token without exp", ExecEntry(self_, {"token", "--type=oidc", "--id-token=" + JWT(R"({"sub":"dave"})")}),
       Form::kOIDCArguments, "dave", platform::kZeroTime, false, "the credential's expiry cannot be read", self_},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failures reported in this pass, since the assertions are the same
    // lines for every row.
    SCOPED_TRACE(c.name);
    const ContextStatus st = Status(c.yaml);
    // Comparing the names instead of the enum values makes a mismatch readable in the failure
    // output.
    EXPECT_EQ(FormName(st.Kind), FormName(c.form));
    EXPECT_EQ(st.Who.has_value(), !c.subject.empty());
    // The presence check above does not stop the test, so this guard keeps a missing identity from
    // being dereferenced.
    if (st.Who && !c.subject.empty()) {
      EXPECT_EQ(st.Who->Subject, c.subject);
    }
    EXPECT_EQ(st.Expiry, c.expiry);
    EXPECT_EQ(st.RefreshTokenHeld, c.refresh);
    EXPECT_EQ(st.Command, c.command);
    // An empty note in the row is a strict demand for no notes, not a wildcard. A row with text
    // only needs that text to occur somewhere, so further notes do not fail it.
    if (c.note.empty() && c.form != Form::kAWS) {
      EXPECT_EQ(Joined(st.Notes), "");
    } else {
      EXPECT_THAT(Joined(st.Notes), HasSubstr(c.note));
    }
  }
}

// Covers the details that belong to one form: provider and client for OIDC, cluster and region for
// AWS, audience for the centralized plugin. It also fixes which forms have a session that contexts
// could share.
TEST_F(EntryStatusTest, WhatEachFormNames) {
  const ContextStatus oidc = Status(
      ExecEntry(self_, {"token", "--type=oidc", "--id-token=" + id_alice_,
                        "--idp-issuer-url=https://idp.example/realms/x", "--client-id=kubectl", "--refresh-token=r"}));
  ASSERT_TRUE(oidc.Who);
  // The issuer comes from the token's claims and IssuerURL from the arguments. The two are given
  // different values here, with and without /realms/x, so that mixing them up fails.
  EXPECT_EQ(oidc.Who->Issuer, "https://idp.example");
  EXPECT_EQ(oidc.Who->Email, "alice@example.test");
  EXPECT_THAT(oidc.Who->Groups, ElementsAre("dev", "ops"));
  EXPECT_EQ(oidc.IssuerURL, "https://idp.example/realms/x");
  EXPECT_EQ(oidc.ClientID, "kubectl");
  ASSERT_TRUE(oidc.SharedSession);
  // Tokens held in the entry itself still form a session, but there is no cache record and so the
  // key is empty. The cached entry below has its record's key instead.
  EXPECT_EQ(oidc.SharedSession->Key, "");

  const ContextStatus cached = Status(ExecEntry(self_, {"token", "--type=oidc", "--token-cache=" + key_combo_}));
  ASSERT_TRUE(cached.SharedSession);
  EXPECT_EQ(cached.SharedSession->Key, key_combo_);

  const ContextStatus aws =
      Status(ExecEntry(self_, {"token", "--cluster=prod", "--aws-sts-region=eu-west-1", "--type=aws"}));
  EXPECT_EQ(aws.AWSCluster, "prod");
  EXPECT_EQ(aws.AWSRegion, "eu-west-1");
  // No session at all is different from a session with an empty key: an AWS entry stores no tokens
  // that contexts could share.
  EXPECT_FALSE(aws.SharedSession);

  const ContextStatus plugin = Status(ExecEntry("/usr/local/bin/gatehouse-credential", {"--audience=c9"}));
  EXPECT_EQ(plugin.Audience, "c9");

  // Without a store, a cached entry says why its session cannot be read.
  const ContextStatus unreachable = Status(ExecEntry(self_, {"token", "--type=oidc", "--token-cache=" + key_combo_}),
                                           nullptr, "$HOME is not defined");
  // The exact comparison shows that the unreadable cache is the single note, without an additional
  // claim that the session is gone.
  EXPECT_EQ(Joined(unreachable.Notes), "the token cache cannot be read: $HOME is not defined\n");
  EXPECT_FALSE(unreachable.Who);
}

// Claims come from a token whose signature is not checked, so their size and type cannot be relied
// on. IdentityOf has to limit long texts and long group lists, and must cope with values of an
// unexpected type.
TEST(IdentityOf, ClaimsAreBoundedAndTakenAsText) {
  nlohmann::json groups = nlohmann::json::array();
  for (int i = 0; i < 100; ++i) groups.push_back("g" + std::to_string(i));
  const nlohmann::json claims = {
      {"iss", "https://idp.example"}, {"sub", 12345}, {"email", std::string(1000, 'e')}, {"groups", groups}};
  const Identity who = detail::IdentityOf(claims);
  EXPECT_EQ(who.Issuer, "https://idp.example");
  // A numeric subject is shown as its digits instead of being dropped.
  EXPECT_EQ(who.Subject, "12345");
  // The allowance of 64 bytes is for the notice about the bytes left out, which is added to the
  // shortened text.
  EXPECT_LT(who.Email.size(), kMaxClaimBytes + 64);
  EXPECT_THAT(who.Email, HasSubstr("more bytes not shown"));
  EXPECT_EQ(who.Groups.size(), kMaxGroups);
  // The kept and the omitted groups must add up to the 100 supplied, so that the reader can be
  // told how many are not shown.
  EXPECT_EQ(who.GroupsLeftOut, 100 - kMaxGroups);
  // One group given as a text; values of other types are no claim to show.
  const Identity one = detail::IdentityOf({{"groups", "admins"}, {"sub", {{"nested", true}}}, {"email", nullptr}});
  EXPECT_THAT(one.Groups, ElementsAre("admins"));
  EXPECT_EQ(one.Subject, "");
  EXPECT_EQ(one.Email, "");
  // Valid JSON that is not an object must give an empty identity, without a failure from looking
  // up keys in an array.
  EXPECT_EQ(detail::IdentityOf(nlohmann::json::array()).Subject, "");
}

// A kubeconfig of several contexts: file order, the current one, a user entry that is
// missing, and the sessions that contexts share.
TEST_F(EntryStatusTest, ContextsAndTheSessionsTheyShare) {
  // The same text is used for the entries alice and alice-again, so two separate user entries
  // point to one cache record.
  const std::string cached = ExecEntry(self_, {"token", "--type=oidc", "--token-cache=" + key_combo_, "--user=alice"});
  // Bob's tokens are in the entry itself, so his two contexts are linked by using the same user
  // entry and not by a cache key.
  const std::string args = ExecEntry(self_, {"token", "--type=oidc", "--id-token=" + id_alice_, "--refresh-token=r"});
  // Shifts each line by four spaces so that an entry's body nests below "user:". When the last
  // line has no newline, find returns npos: substr then takes the rest, and start moves to the end
  // of the text, which ends the loop.
  auto indent = [](const std::string& yaml) {
    std::string out;
    std::size_t start = 0;
    while (start < yaml.size()) {
      const std::size_t end = yaml.find('\n', start);
      out += "    " + yaml.substr(start, end - start) + "\n";
      start = end == std::string::npos ? yaml.size() : end + 1;
    }
    return out;
  };
  // Contexts 1 and 2 use one user entry and context 3 uses another with the same cache key, while
  // the two bob contexts share an entry holding its own tokens. The last two cover a user entry
  // that does not exist and a context that names none.
  const std::string kubeconfig =
      "apiVersion: v1\nkind: Config\ncurrent-context: c2-alice\ncontexts:\n"
      "- name: c1-alice\n  context: {cluster: c1, user: alice}\n"
      "- name: c2-alice\n  context: {cluster: c2, user: alice}\n"
      "- name: c3-alice\n  context: {cluster: c3, user: alice-again}\n"
      "- name: c1-bob\n  context: {cluster: c1, user: bob}\n"
      "- name: c2-bob\n  context: {cluster: c2, user: bob}\n"
      "- name: c4-ghost\n  context: {cluster: c4, user: ghost}\n"
      "- name: c5-nobody\n  context: {cluster: c5}\n"
      "users:\n"
      "- name: alice\n  user:\n" +
      indent(cached) + "- name: alice-again\n  user:\n" + indent(cached) + "- name: bob\n  user:\n" + indent(args);
  testkit::TempDir dir;
  const std::string path = dir.Write("config", kubeconfig);
  auto config = platform::kubeconfig::Config::Load(platform::kubeconfig::DefaultPathOptions(path));
  ASSERT_THAT(config, Succeeds());

  const Report all = ReadStatus(*config, &store_, "");
  EXPECT_EQ(all.CurrentContext, "c2-alice");
  std::vector<std::string> names;
  // The star marks the current context, so the single comparison below checks the file order and
  // the flag together.
  for (const ContextStatus& st : all.Contexts) names.push_back(st.Context + (st.Current ? "*" : ""));
  EXPECT_THAT(names, ElementsAre("c1-alice", "c2-alice*", "c3-alice", "c1-bob", "c2-bob", "c4-ghost", "c5-nobody"));
  // Writes the other contexts as "name@cluster " in the order reported. A context does not appear
  // in its own list, and one without a session gives an empty string.
  auto shared = [](const ContextStatus& st) {
    std::string text;
    if (st.SharedSession) {
      for (const SharedContext& other : st.SharedSession->SharedWith) text += other.Context + "@" + other.Cluster + " ";
    }
    return text;
  };
  // One record named by two user entries, and one user entry of two contexts.
  EXPECT_EQ(shared(all.Contexts[0]), "c2-alice@c2 c3-alice@c3 ");
  // Seen from alice-again, both contexts of the entry alice are listed, so the link through the
  // cache key works in both directions.
  EXPECT_EQ(shared(all.Contexts[2]), "c1-alice@c1 c2-alice@c2 ");
  EXPECT_EQ(shared(all.Contexts[3]), "c2-bob@c2 ");
  EXPECT_EQ(FormName(all.Contexts[5].Kind), "missing-user");
  // A dangling user name is reported as a note on its context; it does not make reading the whole
  // kubeconfig fail.
  EXPECT_EQ(Joined(all.Contexts[5].Notes), "no file of the kubeconfig has the user entry ghost\n");
  EXPECT_EQ(Joined(all.Contexts[6].Notes), "the context names no user entry\n");

  // One cluster's contexts still name the contexts of others they share with.
  const Report c1 = ReadStatus(*config, &store_, "", "c1");
  ASSERT_EQ(c1.Contexts.size(), 2u);
  EXPECT_EQ(c1.Contexts[0].Context, "c1-alice");
  // The cluster filter limits which contexts are reported, not which ones are searched for
  // sharing: c2-alice and c3-alice are named although they are outside cluster c1.
  EXPECT_EQ(shared(c1.Contexts[0]), "c2-alice@c2 c3-alice@c3 ");
  EXPECT_EQ(c1.Contexts[1].Context, "c1-bob");
  // At this level an unknown cluster gives an empty report. It is StatusMain that answers such a
  // cluster with an error, as RefusesWhatItCannotShow checks.
  EXPECT_TRUE(ReadStatus(*config, &store_, "", "nosuch").Contexts.empty());
}

}  // namespace
}  // namespace status

namespace status {
namespace {

using testing::ExecEntry;
using ::testing::HasSubstr;
using testing::IDToken;
using testing::JWT;
using ::testing::Not;
using testkit::Succeeds;
using namespace std::chrono_literals;

// 2026-12-18T10:00:00Z.
const platform::Time kNow = platform::Time(std::chrono::seconds(1797588000));

// Builds the report that both output tests share, without a kubeconfig or token cache. The three
// contexts are a live cached login, an AWS entry with neither identity nor expiry, and an expired
// login without email, groups or refresh token. Changing a field here means changing the expected
// text and the expected JSON alike.
Report Sample() {
  Report r;
  r.CurrentContext = "c1-alice";
  ContextStatus a;
  a.Context = "c1-alice";
  a.Cluster = "c1";
  a.User = "alice";
  a.Current = true;
  a.Kind = Form::kOIDCTokenCache;
  a.Command = "/usr/bin/kubectl-kestrel";
  a.IssuerURL = "https://idp.example";
  a.ClientID = "kubectl";
  a.Who = Identity{"https://idp.example", "alice", "alice@example.test", {"dev", "ops"}, 0};
  // From 10:00:00 this gives 10:59:58, which the listing shows as "in 59m 58s" and the JSON as 59
  // * 60 + 58 = 3598 seconds.
  a.Expiry = kNow + 59min + 58s;
  a.RefreshTokenHeld = true;
  // The JSON carries all 64 characters of the key, while the listing shows the first twelve
  // followed by dots.
  a.SharedSession = SessionShare{std::string(64, 'a'), {{"c2-alice", "c2"}}};
  r.Contexts.push_back(a);
  ContextStatus b;
  b.Context = "prod";
  b.Cluster = "eks-prod";
  b.User = "aws-user";
  b.Kind = Form::kAWS;
  b.Command = "/usr/bin/kubectl-kestrel";
  b.AWSCluster = "eks-prod";
  b.AWSRegion = "eu-west-1";
  b.Notes = {"whom AWS knows you as is not known without asking AWS"};
  r.Contexts.push_back(b);
  ContextStatus c;
  c.Context = "legacy";
  c.Cluster = "c3";
  c.User = "bob";
  c.Kind = Form::kOIDCAuthProvider;
  c.IssuerURL = "https://idp.example";
  c.ClientID = "kubectl";
  c.Who = Identity{"https://idp.example", "bob", "", {}, 0};
  // Two hours and five minutes in the past is -(7200 + 300) = -7500 seconds, and the clock time
  // becomes 07:55:00.
  c.Expiry = kNow - 2h - 5min;
  // A session with neither key nor partners: the listing has no session line for it, while the
  // JSON has an object with a null key and an empty list.
  c.SharedSession = SessionShare{};
  r.Contexts.push_back(c);
  return r;
}

// Compares the complete listing, so labels, alignment, line order and the blank line between
// blocks are all fixed. Details without a value are left out: bob has no email or groups line, and
// the AWS block has no identity, expiry or refresh line.
TEST(StatusText, OneBlockPerContextTheCurrentMarked) {
  EXPECT_EQ(detail::FormatText(Sample(), kNow),
            "* c1-alice\n"
            "    cluster:     c1\n"
            "    user:        alice\n"
            "    form:        OIDC login, the tokens in the token cache\n"
            "    provider:    https://idp.example, client kubectl\n"
            "    identity:    unverified: the token's claims, its signature not checked\n"
            "      issuer:    https://idp.example\n"
            "      subject:   alice\n"
            "      email:     alice@example.test\n"
            "      groups:    dev, ops\n"
            "    expires:     2026-12-18T10:59:58Z (in 59m 58s)\n"
            "    refresh:     a refresh token is held\n"
            "    session:     aaaaaaaaaaaa... in the token cache, shared with c2-alice (cluster c2)\n"
            "\n"
            "  prod\n"
            "    cluster:     eks-prod\n"
            "    user:        aws-user\n"
            "    form:        AWS\n"
            "    aws:         cluster eks-prod, region eu-west-1\n"
            "    note:        whom AWS knows you as is not known without asking AWS\n"
            "\n"
            "  legacy\n"
            "    cluster:     c3\n"
            "    user:        bob\n"
            "    form:        OIDC login, the tokens in the entry's oidc auth-provider\n"
            "    provider:    https://idp.example, client kubectl\n"
            "    identity:    unverified: the token's claims, its signature not checked\n"
            "      issuer:    https://idp.example\n"
            "      subject:   bob\n"
            "    expires:     2026-12-18T07:55:00Z (expired 2h 5m ago)\n"
            "    refresh:     no refresh token\n");
  EXPECT_EQ(detail::FormatText(Report{}, kNow), "No contexts in the kubeconfig.\n");
}

// Checks the document that scripts read. Values are compared after parsing, so spacing and key
// order do not matter in this test, but the key names and the value types do.
TEST(StatusJSON, StableKeysForEveryContext) {
  auto doc = nlohmann::json::parse(detail::FormatJSON(Sample(), kNow));
  EXPECT_EQ(doc["currentContext"], "c1-alice");
  // A fatal check, because the lines below index three contexts.
  ASSERT_EQ(doc["contexts"].size(), 3u);
  const nlohmann::json& a = doc["contexts"][0];
  EXPECT_EQ(a, nlohmann::json::parse(R"({
    "context": "c1-alice", "current": true, "cluster": "c1", "user": "alice", "form": "oidc-token-cache",
    "command": "/usr/bin/kubectl-kestrel",
    "provider": {"issuerURL": "https://idp.example", "clientID": "kubectl"},
    "identity": {"issuer": "https://idp.example", "subject": "alice", "email": "alice@example.test",
                 "groups": ["dev", "ops"], "groupsLeftOut": 0, "verified": false},
    "expiresAt": "2026-12-18T10:59:58Z", "secondsLeft": 3598, "expired": false,
    "refreshTokenHeld": true,
    "session": {"key": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                "sharedWith": [{"context": "c2-alice", "cluster": "c2"}]},
    "notes": []})"));
  const nlohmann::json& b = doc["contexts"][1];
  EXPECT_EQ(b["form"], "aws");
  EXPECT_EQ(b["aws"], nlohmann::json::parse(R"({"cluster": "eks-prod", "region": "eu-west-1"})"));
  // What is unknown or does not apply is written as null under its usual key, so a reader can look
  // it up without testing for the key first.
  for (const char* key : {"identity", "expiresAt", "secondsLeft", "expired", "session"}) {
    EXPECT_TRUE(b[key].is_null()) << key;
  }
  EXPECT_EQ(b["refreshTokenHeld"], false);
  // The provider is an exception to the null rule above: it is absent, not null, for a form that
  // has no OIDC provider.
  EXPECT_FALSE(b.contains("provider"));
  const nlohmann::json& c = doc["contexts"][2];
  // The remaining time turns negative after the expiry instead of stopping at zero, so the
  // document also tells how long ago that was.
  EXPECT_EQ(c["secondsLeft"], -7500);
  EXPECT_EQ(c["expired"], true);
  EXPECT_TRUE(c["identity"]["email"].is_null());
  EXPECT_EQ(c["session"], nlohmann::json::parse(R"({"key": null, "sharedWith": []})"));
  // Every context carries the same keys whatever its form.
  for (const nlohmann::json& ctx : doc["contexts"]) {
    // Neither "provider" nor "aws" is in this list, because they depend on the form.
    for (const char* key : {"context", "current", "cluster", "user", "form", "command", "identity", "expiresAt",
                            "secondsLeft", "expired", "refreshTokenHeld", "session", "notes"}) {
      EXPECT_TRUE(ctx.contains(key)) << key;
    }
  }
}

// A span shows at most two neighbouring units, starting with the largest that is not zero, and
// drops a second unit that is zero. For example 90061 is 86400 + 3600 + 60 + 1, which gives "1d
// 1h" and leaves out the minute and the second, while 7200 is plain "2h".
TEST(StatusText, Spans) {
  EXPECT_EQ(detail::SpanText(0), "0s");
  EXPECT_EQ(detail::SpanText(59), "59s");
  EXPECT_EQ(detail::SpanText(60), "1m");
  EXPECT_EQ(detail::SpanText(3599), "59m 59s");
  EXPECT_EQ(detail::SpanText(7200), "2h");
  EXPECT_EQ(detail::SpanText(90061), "1d 1h");
  EXPECT_EQ(detail::SpanText(172800), "2d");
}

// Claims are hostile text: in the listing nothing of them reaches the terminal as a
// control, and the JSON document stays valid.
TEST(StatusText, ClaimsCannotDriveTheTerminal) {
  Report r;
  ContextStatus st;
  // ESC ] followed by text and BEL is the terminal sequence that sets the window title. Context
  // names come from the kubeconfig and need the same treatment as claims.
  st.Context = "evil\x1b]0;title\x07";
  st.Kind = Form::kBearerToken;
  // Each claim tries something different: a line break followed by a forged subject line, the
  // right-to-left override U+202E that would make "nimda" read as "admin", a clear-screen
  // sequence, and the single-byte form of ESC [. That last literal is split because the digits
  // after \x9b would otherwise be taken as part of the hex escape.
  st.Who = Identity{"https://idp.example\r\n    subject:   root",
                    "\xe2\x80\xae"
                    "nimda",
                    "\x1b[2J",
                    {"\x9b"
                     "31m"},
                    0};
  st.Notes = {"the entry runs /tmp/\x1b[1mx"};
  r.Contexts.push_back(st);
  const std::string text = detail::FormatText(r, kNow);
  // The raw bytes are what must be missing. A visible replacement for them in the listing is
  // acceptable.
  for (const std::string_view bad : {"\x1b", "\x07", "\r", "\xe2\x80\xae", "\x9b"}) {
    EXPECT_THAT(text, Not(HasSubstr(std::string(bad))));
  }
  // Each claim stays on its own line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10) << text;
  // With exceptions turned off, a malformed document gives a discarded value, which the next line
  // reports as a test failure. The lone byte \x9b is not valid UTF-8, so the formatter has to deal
  // with it before it can write JSON.
  auto doc = nlohmann::json::parse(detail::FormatJSON(r, kNow), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  // After parsing, the JSON still holds the override character: the claim is passed on as data
  // there, whereas the listing must keep it from the terminal.
  EXPECT_EQ(doc["contexts"][0]["identity"]["subject"],
            "\xe2\x80\xae"
            "nimda");
}

// A kubeconfig with an entry of every kind, in a home of the test's own: both outputs
// show each form, and neither holds any of the tokens or client secrets the entries hold.
TEST(StatusMain, EveryFormBothOutputsNoSecret) {
  // Must come before DefaultStore is called below: the session then lands in the test's own home,
  // where StatusMain, which is handed no store, can find it.
  testkit::TempHome home;
  const platform::Time now = std::chrono::system_clock::now();
  const std::string id_alice = IDToken("alice", now + 1h);
  const std::string id_bob = IDToken("bob", now + 2h);
  const std::string id_carol = IDToken("carol", now + 3h);
  const std::string bearer =
      JWT(R"({"iss":"https://gatehouse.example","sub":"dave","exp":)" + std::to_string(testing::Unix(now + 4h)) + "}");
  const std::string key = std::string(64, 'd');
  tokencache::Session session;
  session.ID = {"https://idp.example", "cid", "", "carol"};
  // The client secrets, refresh tokens and access tokens planted in this test begin with
  // "secret-", so one search for that prefix covers them together.
  session.ClientSecret = "secret-cache-client";
  session.IDToken = id_carol;
  session.RefreshToken = "secret-cache-refresh";
  session.AccessToken = "secret-cache-access";
  auto store = tokencache::DefaultStore();
  ASSERT_THAT(store, Succeeds());
  ASSERT_THAT((*store)->Write(key, session), Succeeds());
  const std::string self = testkit::ThisProgram();
  // One context and one user entry per form, in the order that the forms and subjects lists below
  // expect. ExecEntry is given an indent of 4 so that its lines nest below "user:".
  const std::string kubeconfig =
      "apiVersion: v1\nkind: Config\ncurrent-context: c-args\ncontexts:\n"
      "- {name: c-args, context: {cluster: one, user: alice}}\n"
      "- {name: c-legacy, context: {cluster: two, user: bob}}\n"
      "- {name: c-cache, context: {cluster: three, user: carol}}\n"
      "- {name: c-aws, context: {cluster: four, user: aws}}\n"
      "- {name: c-bearer, context: {cluster: five, user: dave}}\n"
      "- {name: c-plugin, context: {cluster: six, user: plugin}}\n"
      "- {name: c-other, context: {cluster: seven, user: other}}\n"
      "users:\n"
      "- name: alice\n  user:\n" +
      ExecEntry(self,
                {"token", "--type=oidc", "--id-token=" + id_alice, "--client-id=cid",
                 "--client-secret=secret-args-client", "--idp-issuer-url=https://idp.example",
                 "--refresh-token=secret-args-refresh", "--access-token=secret-args-access", "--user=alice"},
                4) +
      "- name: bob\n  user:\n    auth-provider:\n      name: oidc\n      config:\n"
      "        id-token: " +
      id_bob +
      "\n        refresh-token: secret-legacy-refresh\n"
      "        client-secret: secret-legacy-client\n"
      "        idp-issuer-url: https://idp.example\n        client-id: cid\n"
      "- name: carol\n  user:\n" +
      ExecEntry(self, {"token", "--type=oidc", "--token-cache=" + key, "--user=carol", "--cluster=three"}, 4) +
      "- name: aws\n  user:\n" +
      ExecEntry(self, {"token", "--cluster=four", "--aws-sts-region=us-east-1", "--type=aws"}, 4) +
      "- name: dave\n  user:\n    token: " + bearer + "\n- name: plugin\n  user:\n" +
      ExecEntry("/opt/sso/credential", {"--audience=six"}, 4) +
      "- name: other\n  user:\n    client-certificate-data: Y2VydA==\n"
      "    client-key-data: c2VjcmV0LWtleQ==\n";
  const std::string path = home.Write("kubeconfig", kubeconfig);
  std::ostringstream text_out, json_out;
  ASSERT_THAT(StatusMain(text_out, {.Cluster = "", .KubeConfig = path, .Output = ""}), Succeeds());
  ASSERT_THAT(StatusMain(json_out, {.Cluster = "", .KubeConfig = path, .Output = "json"}), Succeeds());
  const std::string text = text_out.str(), json = json_out.str();
  // Whole tokens are not enough to look for, since an output could contain just a piece of one.
  // The last item is therefore the first 40 characters after the first dot in Alice's token, where
  // the claims segment starts.
  for (const std::string& secret :
       {id_alice, id_bob, id_carol, bearer, std::string("secret-"), std::string("c2VjcmV0LWtleQ"),
        // the signature and the claims segments alone
        std::string("c2lnbmF0dXJl"), id_alice.substr(id_alice.find('.') + 1, 40)}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
    EXPECT_THAT(json, Not(HasSubstr(secret)));
  }
  // Proves that the entries really were read and shown; an empty output would pass the search for
  // secrets just as well.
  for (const char* part : {"* c-args", "subject:   alice", "subject:   bob", "subject:   carol", "subject:   dave",
                           "form:        AWS", "aws:         cluster four, region us-east-1",
                           "form:        the centralized login's credential plugin: /opt/sso/credential",
                           "audience:    six", "a client certificate", "dddddddddddd... in the token cache"}) {
    EXPECT_THAT(text, HasSubstr(part));
  }
  auto doc = nlohmann::json::parse(json);
  std::vector<std::string> forms, subjects;
  for (const auto& ctx : doc["contexts"]) {
    forms.push_back(ctx["form"].get<std::string>());
    // The "-" marks a null identity, which keeps the subjects aligned with the forms.
    subjects.push_back(ctx["identity"].is_null() ? "-" : ctx["identity"]["subject"].get<std::string>());
  }
  EXPECT_THAT(forms, ::testing::ElementsAre("oidc-arguments", "oidc-auth-provider", "oidc-token-cache", "aws",
                                            "bearer-token", "centralized-plugin", "other"));
  EXPECT_THAT(subjects, ::testing::ElementsAre("alice", "bob", "carol", "-", "dave", "-", "-"));
  // The lower bounds leave 100 seconds for rounding and for the time the test itself takes: 3600 -
  // 100 = 3500 for Alice's token of one hour, and 14400 - 100 for Dave's of four.
  EXPECT_GT(doc["contexts"][0]["secondsLeft"].get<std::int64_t>(), 3500);
  EXPECT_GT(doc["contexts"][4]["secondsLeft"].get<std::int64_t>(), 4 * 3600 - 100);

  // KUBECONFIG is the search when --kubeconfig is not given.
  testkit::ScopedEnv env("KUBECONFIG", path);
  std::ostringstream by_env;
  // An empty KubeConfig option leaves the search to the variable set above, and the cluster filter
  // narrows the listing to one context.
  ASSERT_THAT(StatusMain(by_env, {.Cluster = "four", .KubeConfig = "", .Output = ""}), Succeeds());
  // Nine characters cover the heading and the first space of the next line. The heading starts
  // with two spaces rather than a star because c-args is the current context, and it comes first
  // because the other contexts were filtered out.
  EXPECT_EQ(by_env.str().substr(0, 9), "  c-aws\n ");
}

TEST(StatusMain, RefusesWhatItCannotShow) {
  testkit::TempHome home;
  const std::string path = home.Write("kubeconfig", "contexts:\n- {name: a, context: {cluster: c1, user: u}}\n");
  // The refused calls all write to this one stream, so the check for an empty string after them
  // shows that an error leaves no partial output behind.
  std::ostringstream out;
  EXPECT_THAT(StatusMain(out, {.Cluster = "", .KubeConfig = path, .Output = "yaml"}),
              testkit::FailsWithMessage(
                  "unknown output format \"yaml\" for -o: the accepted value is json (without -o, the listing)"));
  // A cluster without contexts is an error here rather than an empty listing, so a mistyped name
  // does not pass for a kubeconfig with nothing in it.
  EXPECT_THAT(StatusMain(out, {.Cluster = "c9", .KubeConfig = path, .Output = ""}),
              testkit::FailsWithMessage("no context of the kubeconfig is of the cluster \"c9\""));
  // The bracket is left open to make the YAML invalid. The expected message fixes just the prefix
  // and leaves the parser's own wording free.
  const std::string bad = home.Write("bad", "contexts: [unclosed\n");
  EXPECT_THAT(StatusMain(out, {.Cluster = "", .KubeConfig = bad, .Output = ""}),
              testkit::FailsWithMessage(::testing::StartsWith("unable to read the kubeconfig: ")));
  EXPECT_EQ(out.str(), "");
  // No kubeconfig at all is a kubeconfig without contexts.
  ASSERT_THAT(StatusMain(out, {.Cluster = "", .KubeConfig = home.Path("none"), .Output = "json"}), Succeeds());
  // Compared as raw text, unlike the other JSON checks: this fixes the two-space indent, the order
  // of the two top-level keys and the closing newline, with null for the missing current context.
  EXPECT_EQ(out.str(), "{\n  \"currentContext\": null,\n  \"contexts\": []\n}\n");
}

}  // namespace
}  // namespace status
