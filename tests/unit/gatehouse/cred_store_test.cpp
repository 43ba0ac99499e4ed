/*
 * Exercises the login token store, the STS token store and their handlers against real files in a
 * temporary home. Tests plant a file with Put or let a store write it, then compare the bytes, the
 * permissions, the directory listing and the exact error text. The login store holds one token and
 * replaces it whole. The STS store merges a new record into those on disk, drops expired ones and
 * keeps a lock file beside the data. Since both stores work on paths under the home, files planted
 * by a test are what the next call sees.
 */
#include "gatehouse/cred_store.h"

#include "unit/gatehouse/cred_store_fixture.h"

namespace gatehouse {
namespace {

TEST_F(CredStoreTest, LoginTokenStoredInNewDirectoriesForItsOwnerAlone) {
  ASSERT_THAT(login_.StoreToken(LoginTokenRecord{"tok<&>", kFuture}), Succeeds());
  EXPECT_TRUE(testkit::OwnerOnly(LoginPath()));
  EXPECT_EQ(testkit::ReadFile(LoginPath()),
            std::string(R"({"version":"1","token_expiry":")") + kFutureText + R"(","token":"tok\u003c\u0026\u003e"})");
  EXPECT_THAT(Entries(Dir()), ElementsAre("login_token_store.json")) << "no temporary file remains";

  auto read = login_.ReadToken(LoginTokenRecordKey{});
  ASSERT_THAT(read, Succeeds());
  EXPECT_EQ(std::get<LoginTokenRecord>(*read), (LoginTokenRecord{"tok<&>", kFuture}));
  EXPECT_EQ(*login_.FilePath(), LoginPath());

  // A later login replaces it whole; an expired token is kept all the same.
  ASSERT_THAT(login_.StoreToken(LoginTokenRecord{"second", kPast}), Succeeds());
  // The login store has a single token, so the key does not select anything, and even a key of the
  // other kind reads it.
  EXPECT_EQ(std::get<LoginTokenRecord>(*login_.ReadToken(STSTokenRecordKey{"ignored"})),
            (LoginTokenRecord{"second", kPast}));
}

TEST_F(CredStoreTest, LoginTokenReadRefusals) {
  const std::string good = std::string(R"({"version":"1","token_expiry":")") + kFutureText + R"(","token":"t"})";
  // Malformed contents are reported with the reading step in front, but an unknown version is
  // found later, at conversion, and carries that step's message alone.
  struct Case {
    std::string content;
    std::string message;
  } cases[] = {
      {R"({"version":"2","token_expiry":"2201-02-03T04:00:00Z","token":"t"})",
       "failed to convert to login token record: unknown version 2"},
      {R"({"version":"1","token":"t","refresh":"r"})",
       "unable to read login token credstore file contents: unable to convert login token credstore file contents to "
       "correct format: unknown field \"refresh\""},
      {"not json",
       "unable to read login token credstore file contents: unable to convert login token credstore file contents to "
       "correct format: invalid JSON at byte 2"},
  };
  // Put writes a file that its owner alone can read, so these cases get past the permission check
  // and fail on their contents.
  for (const Case& c : cases) {
    Put("login_token_store.json", c.content);
    EXPECT_THAT(login_.ReadToken(LoginTokenRecordKey{}), FailsWithMessage(c.message)) << c.content;
  }
  // Others may read it: refused, whatever it holds.
  LetOthersRead(Put("login_token_store.json", good));
  EXPECT_THAT(login_.ReadToken(LoginTokenRecordKey{}),
              FailsWithMessage(StartsWith("unable get login token credstore file: invalid permissions of credstore "
                                          "file: ")));
  // What follows the first JSON value is not read; a missing expiry is the zero time.
  Put("login_token_store.json", R"({"version":"1","token":"t"}{"version":"2"})");
  auto read = login_.ReadToken(LoginTokenRecordKey{});
  ASSERT_THAT(read, Succeeds());
  EXPECT_EQ(std::get<LoginTokenRecord>(*read), (LoginTokenRecord{"t", kZeroTime}));
  // A file too large for a token cache is not read whole.
  Put("login_token_store.json", std::string(2 << 20, ' '));
  EXPECT_THAT(login_.ReadToken(LoginTokenRecordKey{}),
              FailsWithMessage(HasSubstr("larger than the limit of 1048576 bytes")));
}

TEST_F(CredStoreTest, StoringHealsTheModeOfAnOldLoginTokenFile) {
  // Reading would refuse this file, but storing replaces it with a new one instead of reusing its
  // mode.
  LetOthersRead(Put("login_token_store.json", "{}"));
  ASSERT_THAT(login_.StoreToken(LoginTokenRecord{"t", kFuture}), Succeeds());
  EXPECT_TRUE(testkit::OwnerOnly(LoginPath()));
  EXPECT_THAT(login_.ReadToken(LoginTokenRecordKey{}), Succeeds());
}

TEST_F(CredStoreTest, NoFilesYet) {
  auto read = login_.ReadToken(LoginTokenRecordKey{});
  // The cause stays recognisable as ErrNotExist under the added message text, so a caller can tell
  // a missing token from a damaged one.
  EXPECT_THAT(read, FailsWith(platform::ErrNotExist));
  EXPECT_THAT(read,
              FailsWithMessage("unable get login token credstore file: unable to get credstore file info: lstat " +
                               LoginPath() + ": no such file or directory"));
  EXPECT_THAT(sts_.ReadToken(STSTokenRecordKey{"a"}),
              FailsWithMessage("unable to get get STS token credstore file: unable to get credstore file info: lstat " +
                               STSPath() + ": no such file or directory"));
  // FilePath looks the file up and does not merely join names, so it fails before the first store,
  // without the prefix that ReadToken adds.
  EXPECT_THAT(login_.FilePath(), FailsWith(platform::ErrNotExist));
  EXPECT_THAT(login_.FilePath(), FailsWithMessage("lstat " + LoginPath() + ": no such file or directory"));
  // Removing a token that does not exist counts as done, so removal can be repeated.
  EXPECT_THAT(login_.RemoveToken(LoginTokenRecordKey{}), Succeeds());
  EXPECT_FALSE(fs::exists(home_.Path(".gatehouse"))) << "reading never creates the directory";
}

TEST_F(CredStoreTest, RemovingTheLoginToken) {
  ASSERT_THAT(login_.StoreToken(LoginTokenRecord{"t", kFuture}), Succeeds());
  EXPECT_THAT(login_.RemoveToken(LoginTokenRecordKey{}), Succeeds());
  EXPECT_FALSE(fs::exists(LoginPath()));
  // A directory in its place cannot be removed as a file; that error comes back as it is.
  fs::create_directories(LoginPath() + "/x");
  EXPECT_THAT(login_.RemoveToken(LoginTokenRecordKey{}), FailsWithMessage(HasSubstr("remove " + LoginPath() + ": ")));
}

TEST_F(CredStoreTest, EachStoreTakesOnlyItsOwnKinds) {
  EXPECT_THAT(login_.StoreToken(STSTokenRecord{"a", "t", kFuture}),
              FailsWithMessage("unable to get login token record to be stored"));
  // A default-constructed record holds no login token either and gets the same answer.
  EXPECT_THAT(login_.StoreToken(CredRecord{}), FailsWithMessage("unable to get login token record to be stored"));
  EXPECT_THAT(sts_.StoreToken(LoginTokenRecord{"t", kFuture}),
              FailsWithMessage("unable to get STS token record to be stored"));
  EXPECT_THAT(sts_.ReadToken(LoginTokenRecordKey{}),
              FailsWithMessage("unable to get audience for STS token to be read"));
  // A full record names an audience too, but reading asks for the key type and does not take the
  // audience from a record.
  EXPECT_THAT(sts_.ReadToken(STSTokenRecord{"a", "t", kFuture}),
              FailsWithMessage("unable to get audience for STS token to be read"));
  // The STS store does not remove single records, so this call succeeds whatever it is given.
  EXPECT_THAT(sts_.RemoveToken(CredRecord{}), Succeeds());
  // The kind is checked before any directory is made, so the refused stores above leave no trace
  // in the home.
  EXPECT_FALSE(fs::exists(home_.Path(".gatehouse")));
}

TEST_F(CredStoreTest, STSStoreMergesInOrderAndDropsExpiredRecords) {
  // Audience a has an expired record ahead of a valid one, with b between them, so the order and
  // the pruning both show in the result.
  Put("sts_token_store.json", STSFile(STSJSON("a", kPastText, "a-old") + "," + STSJSON("b", kFutureText, "b1") + "," +
                                      STSJSON("a", kFutureText, "a-new")));
  // The first record of the audience, expired or not: validity is the caller's call.
  auto read = sts_.ReadToken(STSTokenRecordKey{"a"});
  ASSERT_THAT(read, Succeeds());
  EXPECT_EQ(std::get<STSTokenRecord>(*read), (STSTokenRecord{"a", "a-old", kPast}));
  EXPECT_THAT(sts_.ReadToken(STSTokenRecordKey{"c"}),
              FailsWithMessage("STS token record for audience=c not found in credstore file"));

  ASSERT_THAT(sts_.StoreToken(STSTokenRecord{"c", "c<1>", kFuture}), Succeeds());
  // Storing c drops a-old, keeps b1 and a-new in their old order and appends c at the end.
  EXPECT_EQ(testkit::ReadFile(STSPath()),
            STSFile(STSJSON("b", kFutureText, "b1") + "," + STSJSON("a", kFutureText, "a-new") + "," +
                    STSJSON("c", kFutureText, R"(c\u003c1\u003e)")));
  // With a-old gone, the first record for a is now the valid one, so the same lookup gives a
  // different answer than before the store.
  EXPECT_EQ(std::get<STSTokenRecord>(*sts_.ReadToken(STSTokenRecordKey{"a"})).TokenValue, "a-new");
  EXPECT_TRUE(testkit::OwnerOnly(STSPath()));
  EXPECT_TRUE(testkit::OwnerOnly(LockPath()));
  EXPECT_THAT(Entries(Dir()), ElementsAre("sts_token_store.json", "sts_token_store.lock"));
}

TEST_F(CredStoreTest, STSStoreStartsAFreshFileFromWhatItCannotRead) {
  const std::string fresh = STSFile(STSJSON("n", kFutureText, "new"));
  // Four of these cannot be used: another version, broken JSON, an unknown key at the top and one
  // inside a record. The fifth parses, but its single record has expired. All five end as a file
  // with the new record alone.
  for (const std::string& existing :
       {STSFile(STSJSON("a", kFutureText, "t"), "2"), std::string("{{{"), std::string(R"({"version":"1","x":[]})"),
        STSFile(R"({"audience":"a","token":"t","kind":"x"})"), STSFile(STSJSON("a", kPastText, "t"))}) {
    Put("sts_token_store.json", existing);
    ASSERT_THAT(sts_.StoreToken(STSTokenRecord{"n", "new", kFuture}), Succeeds()) << existing;
    EXPECT_EQ(testkit::ReadFile(STSPath()), fresh) << existing;
  }
  // A record that has itself expired leaves none at all, written as an empty array.
  ASSERT_THAT(sts_.StoreToken(STSTokenRecord{"n", "late", kPast}), Succeeds());
  // The late record is pruned in the same store that adds it, and the valid one for n stays. The
  // file has to be deleted below before the empty array can show.
  EXPECT_EQ(testkit::ReadFile(STSPath()), STSFile(STSJSON("n", kFutureText, "new")));
  fs::remove(STSPath());
  ASSERT_THAT(sts_.StoreToken(STSTokenRecord{"n", "late", kPast}), Succeeds());
  EXPECT_EQ(testkit::ReadFile(STSPath()), R"({"version":"1","tokens":[]})");
}

TEST_F(CredStoreTest, STSReadRefusals) {
  // The same kind of file that StoreToken replaces without complaint is an error here, since a
  // reader has no new record to start afresh from.
  Put("sts_token_store.json", STSFile(STSJSON("a", kFutureText, "t"), "2"));
  EXPECT_THAT(sts_.ReadToken(STSTokenRecordKey{"a"}),
              FailsWithMessage("unable to get STS token records: unsupported STS token records file version: \"2\""));
  Put("sts_token_store.json", STSFile(R"({"audience":"a","token":"t","extra":1})"));
  EXPECT_THAT(sts_.ReadToken(STSTokenRecordKey{"a"}),
              FailsWithMessage("unable to get STS token records: unable to convert STS token records file contents to "
                               "correct format: field \"tokens\": unknown field \"extra\""));
  LetOthersRead(Put("sts_token_store.json", STSFile(STSJSON("a", kFutureText, "t"))));
  EXPECT_THAT(sts_.ReadToken(STSTokenRecordKey{"a"}),
              FailsWithMessage(StartsWith("unable to get get STS token credstore file: invalid permissions of "
                                          "credstore file: ")));
}

TEST_F(CredStoreTest, RemoveLocalStoreDeletesOnlyTheRecordsFile) {
  // The handler owns a copy of the store, but the copy works on the same paths, so the fixture's
  // path helpers still point at its files.
  STSTokenHandler handler(std::make_unique<STSTokenJSONStore>(sts_));
  EXPECT_THAT(handler.RemoveLocalStore(), Succeeds());
  ASSERT_THAT(handler.PersistInLocalStore(STSTokenRecord{"a", "t", kFuture}), Succeeds());
  EXPECT_THAT(handler.ReadFromLocalStore(STSTokenRecordKey{"a"}), Succeeds());
  // This reports success and leaves the record in place; RemoveLocalStore is the call that deletes
  // the STS records, all at once.
  EXPECT_THAT(handler.RemoveFromLocalStore(STSTokenRecordKey{"a"}), Succeeds());
  EXPECT_TRUE(fs::exists(STSPath())) << "single records are never removed";
  EXPECT_THAT(handler.RemoveLocalStore(), Succeeds());
  EXPECT_FALSE(fs::exists(STSPath()));
  // The lock file outlives the records. On POSIX, if it were deleted, one process could hold a
  // lock on the old file while another locked a newly created one.
  EXPECT_TRUE(fs::exists(LockPath()));
  EXPECT_THAT(handler.RemoveLocalStore(), Succeeds());

  LoginTokenHandler login(std::make_unique<LoginTokenJSONStore>(login_));
  ASSERT_THAT(login.PersistInLocalStore(LoginTokenRecord{"t", kFuture}), Succeeds());
  EXPECT_EQ(std::get<LoginTokenRecord>(*login.ReadFromLocalStore(LoginTokenRecordKey{})).TokenValue, "t");
  // Unlike the STS handler, this one deletes the file, as the login store holds nothing but the
  // one token.
  EXPECT_THAT(login.RemoveFromLocalStore(LoginTokenRecordKey{}), Succeeds());
  EXPECT_FALSE(fs::exists(LoginPath()));
}

TEST_F(CredStoreTest, ACredstorePathThatIsNotADirectory) {
  // A plain file sits where the parent of the store directory belongs, so the path cannot be
  // completed.
  home_.Write(".gatehouse", "a file");
  EXPECT_THAT(login_.StoreToken(LoginTokenRecord{"t", kFuture}),
              FailsWithMessage(StartsWith("unable to get credstore directory: ")));
  // This time the parent is fine and the last component is the file. The store takes its directory
  // relative to the home, as the full path in the message shows.
  home_.Write("plain/quarry", "a file");
  LoginTokenJSONStore elsewhere("plain/quarry", "login_token_store.json");
  EXPECT_THAT(elsewhere.StoreToken(LoginTokenRecord{"t", kFuture}),
              FailsWithMessage("unable to get credstore directory: unable to create credstore directory: mkdir " +
                               home_.Path("plain/quarry") + ": not a directory"));
}

// A store directory open to everyone's writes is no place for a token.
TEST_F(CredStoreTest, ADirectoryOthersMayWriteInIsRefused) {
  // The first store creates the directory with proper permissions. Its file is then removed so
  // that the last check can show that the refused store wrote nothing.
  ASSERT_THAT(login_.StoreToken(LoginTokenRecord{"t", kFuture}), Succeeds());
  fs::remove(LoginPath());
  LetOthersWrite(Dir());
  EXPECT_THAT(
      login_.StoreToken(LoginTokenRecord{"t", kFuture}),
      FailsWithMessage(HasSubstr("unable to use credstore directory: " + Dir() + " may be written by other users")));
  EXPECT_FALSE(fs::exists(LoginPath()));
}

TEST(LockFile, TheExtensionGivesWayToLock) {
  // Only the part from the last dot of the file name is replaced, so a.b.c becomes a.b.lock, and a
  // name without a dot gets .lock appended. In .hidden the whole name counts as the extension,
  // which leaves .lock. The dot in dir.d belongs to a directory and is left alone.
  struct Case {
    const char* file;
    const char* lock;
  } cases[] = {{"sts_token_store.json", "sts_token_store.lock"},
               {"store", "store.lock"},
               {"a.b.c", "a.b.lock"},
               {".hidden", ".lock"},
               {"dir.d/store", "dir.d/store.lock"}};
  for (const Case& c : cases) EXPECT_EQ(detail::LockFile(c.file), c.lock) << c.file;
}

}  // namespace
}  // namespace gatehouse
