/*
 * Tests the session store from the key outwards: how an ID becomes a key, how a record becomes
 * text and back, and how FileStore keeps that text under the key. The store tests share the
 * fixture's directory and key, and each runs as one sequence in which a step relies on the files
 * the step before left. Errors are matched by message or by sentinel, since callers must tell a
 * missing session from a refused one. The last two tests cover the discovery cache: the lifetime
 * taken from a header, and the documents kept for that long.
 */
#include "tokencache/session.h"

#include "tokencache/discovery.h"
#include "unit/tokencache/session_fixture.h"

namespace tokencache {
namespace {

TEST(SessionKey, OneKeyPerProviderClientScopesAndUser) {
  const SessionID a{"https://idp.example", "kubectl", "email", "alice"};
  auto key = SessionKey(a);
  ASSERT_THAT(key, Succeeds());
  EXPECT_THAT(*key, testkit::MatchesPattern(std::string("[0-9a-f]{64}")));
  EXPECT_EQ(*SessionKey(a), *key);
  // Each entry changes one field of a, down to a trailing slash on the provider, except the last:
  // "kubectl" + "email" and "kubectle" + "mail" join to the same text, so a key made from bare
  // concatenation would fail here.
  for (const SessionID& other : {SessionID{"https://idp.example/", "kubectl", "email", "alice"},
                                 SessionID{"https://idp.example", "kubectl2", "email", "alice"},
                                 SessionID{"https://idp.example", "kubectl", "email,groups", "alice"},
                                 SessionID{"https://idp.example", "kubectl", "email", "bob"},
                                 // The same characters split differently are another session.
                                 SessionID{"https://idp.example", "kubectle", "mail", "alice"}}) {
    EXPECT_NE(*SessionKey(other), *key) << other.ClientID << " " << other.Scopes << " " << other.User;
  }
}

TEST(SessionRecord, RoundTripsAndIsReadStrictly) {
  auto text = detail::EncodeSession(Alice());
  ASSERT_THAT(text, Succeeds());
  auto back = detail::DecodeSession(*text);
  ASSERT_THAT(back, Succeeds());
  EXPECT_EQ(back->ID.User, "alice");
  EXPECT_EQ(back->RefreshToken, "refresh");
  EXPECT_EQ(back->AccessTokenExpiry, Alice().AccessTokenExpiry);
  EXPECT_TRUE(back->ComboToken);
  // The error is matched as a substring, so the message may say more around it. The field cases
  // carry version "1" to get past the version check and fail on the field itself.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"[]", "not a JSON object"},
      {R"({"version":"2"})", "unknown version \"2\""},
      {R"({"version":"1","extra":1})", "unknown field \"extra\""},
      {R"({"version":"1","id_token":5})", "\"id_token\" is not a text"},
      {R"({"version":"1","access_token_expiry":"soon"})", "\"access_token_expiry\" is not a number"},
      {R"({"version":"1","combo_token":1})", "\"combo_token\" is not true or false"},
  };
  for (const Case& c : cases)
    EXPECT_THAT(detail::DecodeSession(c.text), FailsWithMessage(HasSubstr(c.error))) << c.text;
}

TEST_F(FileStoreTest, RecordsAreThePersonsOwnFiles) {
  // With nothing written yet, a read gives the sentinel, not a general file error.
  EXPECT_THAT(store_.Read(key_), FailsWith(ErrNoSession));
  ASSERT_THAT(store_.Write(key_, Alice()), Succeeds());
  EXPECT_TRUE(testkit::OwnerOnly(Dir()));
  EXPECT_TRUE(testkit::OwnerOnly(dir_.Path("kestrel")));
  EXPECT_TRUE(testkit::OwnerOnly(Dir() + "/" + key_ + ".json"));
  auto read = store_.Read(key_);
  ASSERT_THAT(read, Succeeds());
  EXPECT_EQ(read->ClientSecret, "s3cret");
  EXPECT_EQ(*store_.Keys(), std::vector<std::string>{key_});
  // Removing twice succeeds both times: a record already gone is no error.
  ASSERT_THAT(store_.Remove(key_), Succeeds());
  ASSERT_THAT(store_.Remove(key_), Succeeds());
  EXPECT_THAT(store_.Read(key_), FailsWith(ErrNoSession));
  EXPECT_TRUE(store_.Keys()->empty());
}

// The key comes from the kubeconfig's arguments: it names a file of the store and
// nothing else.
TEST_F(FileStoreTest, KeysNameFilesHereAndNothingElse) {
  // The upper-case key has the right length and the last one is 62 + 2 = 64 characters with a
  // slash in it, so checking the length alone would let both through. The 63-character key has
  // only good characters and fails on length.
  for (const std::string& key : {std::string("../../etc/passwd"), std::string(), std::string(64, 'A'),
                                 std::string(63, 'a'), std::string(62, 'a') + "/b"}) {
    EXPECT_THAT(store_.Read(key), FailsWithMessage(HasSubstr("is not the name of a cached session"))) << key;
    EXPECT_THAT(store_.Write(key, Alice()), FailsWithMessage(HasSubstr("is not the name of a cached session")));
  }
}

TEST_F(FileStoreTest, PlantedOrOpenFilesAreRefused) {
  ASSERT_THAT(store_.Write(key_, Alice()), Succeeds());
  const std::string record = Dir() + "/" + key_ + ".json";
  testkit::LetOthersRead(record);
  EXPECT_THAT(store_.Read(key_), FailsWithMessage(StartsWith(record + " may be read by others (")));
  // The name has to be free before a FIFO can be made there.
  fs::remove(record);
  // Skipped where no FIFO can be made. Opening one to read normally waits for a writer, so Read
  // has to report the file type instead of hanging.
  if (testkit::MakeFIFO(record)) {
    EXPECT_THAT(store_.Read(key_), FailsWithMessage(record + " is not a regular file"));
    fs::remove(record);
  }
  // A directory others may write in is no place for secrets.
  testkit::LetOthersWrite(Dir());
  EXPECT_THAT(store_.Write(key_, Alice()), FailsWithMessage(HasSubstr("may be written by other users")));
}

// Beside the record: how its login was asked for, and a sign-in under way. Both are
// read as strictly and as privately as the record, and go with it.
TEST_F(FileStoreTest, TheLoginSourceAndTheSignInMarkLiveAndGoWithTheRecord) {
  // Two fields are left empty so the comparison below also shows that empty values survive the
  // round trip.
  const LoginSource source{.Cluster = "c1",
                           .User = "",
                           .LoginConfig = "/home/alice/login.yaml",
                           .LoginConfigCert = "",
                           .PreferredAuth = "oidc",
                           .GrantType = "device-code"};
  EXPECT_THAT(store_.ReadLoginSource(key_), FailsWith(ErrNoLoginSource));
  ASSERT_THAT(store_.Write(key_, Alice()), Succeeds());
  ASSERT_THAT(store_.WriteLoginSource(key_, source), Succeeds());
  // This name ends in .json as the record's does, so Keys() cannot go by that ending alone, or it
  // would list a session too many.
  EXPECT_TRUE(testkit::OwnerOnly(Dir() + "/" + key_ + ".login.json"));
  auto back = store_.ReadLoginSource(key_);
  ASSERT_THAT(back, Succeeds());
  EXPECT_EQ(*back, source);

  // No mark is a success holding nullopt, whereas a missing login source is an error.
  EXPECT_EQ(*store_.SignInStarted(key_), std::nullopt);
  const Time when(std::chrono::seconds(1'800'000'000));
  ASSERT_THAT(store_.MarkSignInStarted(key_, when), Succeeds());
  EXPECT_EQ(*store_.SignInStarted(key_), when);
  // Neither names a session of its own.
  EXPECT_EQ(*store_.Keys(), std::vector<std::string>{key_});
  ASSERT_THAT(store_.ClearSignInStarted(key_), Succeeds());
  ASSERT_THAT(store_.ClearSignInStarted(key_), Succeeds());
  EXPECT_EQ(*store_.SignInStarted(key_), std::nullopt);

  // Another user's mark cannot hold the person's sign-ins back, nor a planted source
  // send them elsewhere.
  ASSERT_THAT(store_.MarkSignInStarted(key_, when), Succeeds());
  testkit::LetOthersRead(Dir() + "/" + key_ + ".signin");
  EXPECT_THAT(store_.SignInStarted(key_), FailsWithMessage(HasSubstr("may be read by others")));
  testkit::LetOthersRead(Dir() + "/" + key_ + ".login.json");
  EXPECT_THAT(store_.ReadLoginSource(key_), FailsWithMessage(HasSubstr("may be read by others")));

  // Remove takes all three files, even though the mark and the source were just refused for
  // reading.
  ASSERT_THAT(store_.Remove(key_), Succeeds());
  EXPECT_TRUE(fs::is_empty(Dir()));

  // In turn a wrong type, an unknown field and a missing version. The message has to name the
  // login source, so it isn't mistaken for a broken session record.
  for (const char* text : {R"({"version":"1","cluster":1})", R"({"version":"1","server":"x"})", R"({"cluster":"c"})"}) {
    EXPECT_THAT(detail::DecodeLoginSource(text), FailsWithMessage(HasSubstr("the session's login source"))) << text;
  }
}

TEST_F(FileStoreTest, OneRunHoldsASessionsLockAtATime) {
  // A zero wait still takes a lock that is free.
  auto first = store_.Lock(key_, std::chrono::milliseconds(0));
  ASSERT_THAT(first, Succeeds());
  // The second attempt comes from this same process and must still fail once its 50 ms are up, so
  // the lock has to belong to its holder, not to the process as a whole.
  EXPECT_THAT(store_.Lock(key_, std::chrono::milliseconds(50)),
              FailsWithMessage(HasSubstr("is held by another process")));
  // Dropping the held lock is what releases it; the next attempt then succeeds without waiting.
  first->reset();
  EXPECT_THAT(store_.Lock(key_, std::chrono::milliseconds(0)), Succeeds());
}

TEST(DiscoveryLifetime, CacheControlDecidesAtMostADay) {
  using std::chrono::seconds;
  // No header and a number too large to hold both give the maximum, while a malformed number such
  // as 3x gives zero. Directive names match in any case, and no-cache wins over a max-age beside
  // it.
  struct Case {
    const char* header;
    seconds want;
  } cases[] = {
      {"", kMaxDiscoveryAge},
      {"public, max-age=300", seconds(300)},
      {"Max-Age=600", seconds(600)},
      {"max-age=999999999999999999999", kMaxDiscoveryAge},
      {"max-age=0", seconds(0)},
      {"no-store", seconds(0)},
      {"max-age=300, no-cache", seconds(0)},
      {"max-age=3x", seconds(0)},
  };
  for (const Case& c : cases) EXPECT_EQ(DiscoveryLifetime(c.header), c.want) << c.header;
}

TEST(DiscoveryCacheTest, FreshDocumentsOnlyAndOnlyForTheirIssuer) {
  testkit::TempDir dir;
  DiscoveryCache cache(dir.Path("kestrel/discovery"));
  EXPECT_FALSE(cache.Fresh("https://idp.example"));
  ASSERT_THAT(cache.Put("https://idp.example", R"({"issuer":"https://idp.example"})", std::chrono::seconds(60)),
              Succeeds());
  EXPECT_EQ(cache.Fresh("https://idp.example"), R"({"issuer":"https://idp.example"})");
  // Issuers are compared exactly, so a trailing slash makes another issuer.
  EXPECT_FALSE(cache.Fresh("https://idp.example/"));
  // no-store takes back what was kept.
  ASSERT_THAT(cache.Put("https://idp.example", "{}", std::chrono::seconds(0)), Succeeds());
  EXPECT_FALSE(cache.Fresh("https://idp.example"));
}

}  // namespace
}  // namespace tokencache
