#include "gatehouse/cred_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "gatehouse/token_handlers.h"
#include "platform/base/filelock.h"
#include "testkit/child.h"
#include "testkit/env.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"

namespace gatehouse {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testkit::FailsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;

// Fixed instants far from now on either side, so that files come out byte for byte.
const Time kPast = sys_days{2001y / 2 / 3} + 4h;
const Time kFuture = sys_days{2201y / 2 / 3} + 4h + 500ms;
constexpr const char* kPastText = "2001-02-03T04:00:00Z";
constexpr const char* kFutureText = "2201-02-03T04:00:00.5Z";

std::string STSJSON(const std::string& audience, const char* expiry, const std::string& token) {
  return R"({"audience":")" + audience + R"(","token_expiry":")" + expiry + R"(","token":")" + token + R"("})";
}

std::string STSFile(const std::string& tokens, const std::string& version = "1") {
  return R"({"version":")" + version + R"(","tokens":[)" + tokens + "]}";
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

int Reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

class CredStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  std::string Dir() const { return home_.Path(".gatehouse/quarry"); }
  std::string LoginPath() const { return Dir() + "/login_token_store.json"; }
  std::string STSPath() const { return Dir() + "/sts_token_store.json"; }
  std::string LockPath() const { return Dir() + "/sts_token_store.lock"; }
  std::string Put(const std::string& name, const std::string& content, mode_t mode = 0600) const {
    const std::string path = home_.Write(".gatehouse/quarry/" + name, content);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  testkit::TempHome home_;
  testkit::ScopedEnv tz_{"TZ", "UTC"};
  mode_t old_umask_ = 022;
  LoginTokenJSONStore login_{std::string(kCredstoreDirectory), std::string(kLoginTokenStoreFileName)};
  STSTokenJSONStore sts_{std::string(kCredstoreDirectory), std::string(kSTSTokenStoreFileName)};
};

TEST_F(CredStoreTest, LoginTokenStoredInNewDirectoriesForItsOwnerAlone) {
  ASSERT_THAT(login_.StoreToken(LoginTokenRecord{"tok<&>", kFuture}), Succeeds());
  EXPECT_EQ(Mode(home_.Path(".gatehouse")), 0755u);
  EXPECT_EQ(Mode(Dir()), 0755u);
  EXPECT_EQ(Mode(LoginPath()), 0600u);
  EXPECT_EQ(testkit::ReadFile(LoginPath()),
            std::string(R"({"version":"1","token_expiry":")") + kFutureText + R"(","token":"tok\u003c\u0026\u003e"})");
  EXPECT_THAT(Entries(Dir()), ElementsAre("login_token_store.json")) << "no temporary file remains";

  auto read = login_.ReadToken(LoginTokenRecordKey{});
  ASSERT_THAT(read, Succeeds());
  EXPECT_EQ(std::get<LoginTokenRecord>(*read), (LoginTokenRecord{"tok<&>", kFuture}));
  EXPECT_EQ(*login_.FilePath(), LoginPath());

  // A later login replaces it whole; an expired token is kept all the same.
  ASSERT_THAT(login_.StoreToken(LoginTokenRecord{"second", kPast}), Succeeds());
  EXPECT_EQ(std::get<LoginTokenRecord>(*login_.ReadToken(STSTokenRecordKey{"ignored"})),
            (LoginTokenRecord{"second", kPast}));
}

TEST_F(CredStoreTest, LoginTokenReadRefusals) {
  const std::string good = std::string(R"({"version":"1","token_expiry":")") + kFutureText + R"(","token":"t"})";
  struct Case {
    std::string content;
    mode_t mode;
    std::string message;
  } cases[] = {
      {good, 0644, "unable get login token credstore file: invalid permissions of credstore file: -rw-r--r--"},
      {good, 0400, "unable get login token credstore file: invalid permissions of credstore file: -r--------"},
      {good, 0700, "unable get login token credstore file: invalid permissions of credstore file: -rwx------"},
      {R"({"version":"2","token_expiry":"2201-02-03T04:00:00Z","token":"t"})", 0600,
       "failed to convert to login token record: unknown version 2"},
      {R"({"version":"1","token":"t","refresh":"r"})", 0600,
       "unable to read login token credstore file contents: unable to convert login token credstore file contents to "
       "correct format: unknown field \"refresh\""},
      {"not json", 0600,
       "unable to read login token credstore file contents: unable to convert login token credstore file contents to "
       "correct format: invalid JSON at byte 2"},
  };
  for (const Case& c : cases) {
    Put("login_token_store.json", c.content, c.mode);
    EXPECT_THAT(login_.ReadToken(LoginTokenRecordKey{}), FailsWithMessage(c.message)) << c.content;
  }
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
  Put("login_token_store.json", "{}", 0644);
  ASSERT_THAT(login_.StoreToken(LoginTokenRecord{"t", kFuture}), Succeeds());
  EXPECT_EQ(Mode(LoginPath()), 0600u);
  EXPECT_THAT(login_.ReadToken(LoginTokenRecordKey{}), Succeeds());
}

TEST_F(CredStoreTest, NoFilesYet) {
  auto read = login_.ReadToken(LoginTokenRecordKey{});
  EXPECT_THAT(read, FailsWith(platform::ErrNotExist));
  EXPECT_THAT(read,
              FailsWithMessage("unable get login token credstore file: unable to get credstore file info: lstat " +
                               LoginPath() + ": no such file or directory"));
  EXPECT_THAT(sts_.ReadToken(STSTokenRecordKey{"a"}),
              FailsWithMessage("unable to get get STS token credstore file: unable to get credstore file info: lstat " +
                               STSPath() + ": no such file or directory"));
  EXPECT_THAT(login_.FilePath(), FailsWith(platform::ErrNotExist));
  EXPECT_THAT(login_.FilePath(), FailsWithMessage("lstat " + LoginPath() + ": no such file or directory"));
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
  EXPECT_THAT(login_.StoreToken(CredRecord{}), FailsWithMessage("unable to get login token record to be stored"));
  EXPECT_THAT(sts_.StoreToken(LoginTokenRecord{"t", kFuture}),
              FailsWithMessage("unable to get STS token record to be stored"));
  EXPECT_THAT(sts_.ReadToken(LoginTokenRecordKey{}),
              FailsWithMessage("unable to get audience for STS token to be read"));
  EXPECT_THAT(sts_.ReadToken(STSTokenRecord{"a", "t", kFuture}),
              FailsWithMessage("unable to get audience for STS token to be read"));
  EXPECT_THAT(sts_.RemoveToken(CredRecord{}), Succeeds());
  EXPECT_FALSE(fs::exists(home_.Path(".gatehouse")));
}

TEST_F(CredStoreTest, STSStoreMergesInOrderAndDropsExpiredRecords) {
  Put("sts_token_store.json", STSFile(STSJSON("a", kPastText, "a-old") + "," + STSJSON("b", kFutureText, "b1") + "," +
                                      STSJSON("a", kFutureText, "a-new")));
  // The first record of the audience, expired or not: validity is the caller's call.
  auto read = sts_.ReadToken(STSTokenRecordKey{"a"});
  ASSERT_THAT(read, Succeeds());
  EXPECT_EQ(std::get<STSTokenRecord>(*read), (STSTokenRecord{"a", "a-old", kPast}));
  EXPECT_THAT(sts_.ReadToken(STSTokenRecordKey{"c"}),
              FailsWithMessage("STS token record for audience=c not found in credstore file"));

  ASSERT_THAT(sts_.StoreToken(STSTokenRecord{"c", "c<1>", kFuture}), Succeeds());
  EXPECT_EQ(testkit::ReadFile(STSPath()),
            STSFile(STSJSON("b", kFutureText, "b1") + "," + STSJSON("a", kFutureText, "a-new") + "," +
                    STSJSON("c", kFutureText, R"(c\u003c1\u003e)")));
  EXPECT_EQ(std::get<STSTokenRecord>(*sts_.ReadToken(STSTokenRecordKey{"a"})).TokenValue, "a-new");
  EXPECT_EQ(Mode(STSPath()), 0600u);
  EXPECT_EQ(Mode(LockPath()), 0600u);
  EXPECT_THAT(Entries(Dir()), ElementsAre("sts_token_store.json", "sts_token_store.lock"));
}

TEST_F(CredStoreTest, STSStoreStartsAFreshFileFromWhatItCannotRead) {
  const std::string fresh = STSFile(STSJSON("n", kFutureText, "new"));
  for (const std::string& existing :
       {STSFile(STSJSON("a", kFutureText, "t"), "2"), std::string("{{{"), std::string(R"({"version":"1","x":[]})"),
        STSFile(R"({"audience":"a","token":"t","kind":"x"})"), STSFile(STSJSON("a", kPastText, "t"))}) {
    Put("sts_token_store.json", existing);
    ASSERT_THAT(sts_.StoreToken(STSTokenRecord{"n", "new", kFuture}), Succeeds()) << existing;
    EXPECT_EQ(testkit::ReadFile(STSPath()), fresh) << existing;
  }
  // A record that has itself expired leaves none at all, written as an empty array.
  ASSERT_THAT(sts_.StoreToken(STSTokenRecord{"n", "late", kPast}), Succeeds());
  EXPECT_EQ(testkit::ReadFile(STSPath()), STSFile(STSJSON("n", kFutureText, "new")));
  fs::remove(STSPath());
  ASSERT_THAT(sts_.StoreToken(STSTokenRecord{"n", "late", kPast}), Succeeds());
  EXPECT_EQ(testkit::ReadFile(STSPath()), R"({"version":"1","tokens":[]})");
}

TEST_F(CredStoreTest, STSReadRefusals) {
  Put("sts_token_store.json", STSFile(STSJSON("a", kFutureText, "t"), "2"));
  EXPECT_THAT(sts_.ReadToken(STSTokenRecordKey{"a"}),
              FailsWithMessage("unable to get STS token records: unsupported STS token records file version: \"2\""));
  Put("sts_token_store.json", STSFile(R"({"audience":"a","token":"t","extra":1})"));
  EXPECT_THAT(sts_.ReadToken(STSTokenRecordKey{"a"}),
              FailsWithMessage("unable to get STS token records: unable to convert STS token records file contents to "
                               "correct format: field \"tokens\": unknown field \"extra\""));
  Put("sts_token_store.json", STSFile(STSJSON("a", kFutureText, "t")), 0640);
  EXPECT_THAT(sts_.ReadToken(STSTokenRecordKey{"a"}),
              FailsWithMessage("unable to get get STS token credstore file: invalid permissions of credstore file: "
                               "-rw-r-----"));
}

TEST_F(CredStoreTest, RemoveLocalStoreDeletesOnlyTheRecordsFile) {
  STSTokenHandler handler(std::make_unique<STSTokenJSONStore>(sts_));
  EXPECT_THAT(handler.RemoveLocalStore(), Succeeds());
  ASSERT_THAT(handler.PersistInLocalStore(STSTokenRecord{"a", "t", kFuture}), Succeeds());
  EXPECT_THAT(handler.ReadFromLocalStore(STSTokenRecordKey{"a"}), Succeeds());
  EXPECT_THAT(handler.RemoveFromLocalStore(STSTokenRecordKey{"a"}), Succeeds());
  EXPECT_TRUE(fs::exists(STSPath())) << "single records are never removed";
  EXPECT_THAT(handler.RemoveLocalStore(), Succeeds());
  EXPECT_FALSE(fs::exists(STSPath()));
  EXPECT_TRUE(fs::exists(LockPath()));
  EXPECT_THAT(handler.RemoveLocalStore(), Succeeds());

  // A failure to examine the file other than its absence is returned.
  ASSERT_EQ(::chmod(Dir().c_str(), 0), 0);
  if (::geteuid() != 0) {
    EXPECT_THAT(handler.RemoveLocalStore(), FailsWithMessage(HasSubstr("permission denied")));
  }
  ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);

  LoginTokenHandler login(std::make_unique<LoginTokenJSONStore>(login_));
  ASSERT_THAT(login.PersistInLocalStore(LoginTokenRecord{"t", kFuture}), Succeeds());
  EXPECT_EQ(std::get<LoginTokenRecord>(*login.ReadFromLocalStore(LoginTokenRecordKey{})).TokenValue, "t");
  EXPECT_THAT(login.RemoveFromLocalStore(LoginTokenRecordKey{}), Succeeds());
  EXPECT_FALSE(fs::exists(LoginPath()));
}

// A child process that holds the records' lock in `mode` until it is killed.
pid_t ChildHoldingLock(const std::string& path, platform::filelock::AdvisoryLock::Mode mode) {
  return testkit::ChildHolding([&] {
    auto* lock = new auto(platform::filelock::AdvisoryLock::TryLock(path, mode));
    return *lock && **lock;
  });
}

TEST_F(CredStoreTest, AnotherProcessHoldingTheLockFailsBothOperationsAtOnce) {
  using Mode = platform::filelock::AdvisoryLock::Mode;
  const std::string before = STSFile(STSJSON("a", kFutureText, "t"));
  Put("sts_token_store.json", before);
  Put("sts_token_store.lock", "");

  const pid_t holder = ChildHoldingLock(LockPath(), Mode::kExclusive);
  ASSERT_GT(holder, 0);
  // Neither waits: a wait would hang here until the holder is killed below.
  EXPECT_THAT(sts_.StoreToken(STSTokenRecord{"b", "t2", kFuture}),
              FailsWithMessage("unable to acquire exclusive lock on " + LockPath()));
  EXPECT_THAT(sts_.ReadToken(STSTokenRecordKey{"a"}),
              FailsWithMessage("unable to acquire shared lock on " + LockPath()));
  EXPECT_EQ(testkit::ReadFile(STSPath()), before) << "nothing is written";
  EXPECT_THAT(Entries(Dir()), ElementsAre("sts_token_store.json", "sts_token_store.lock"));
  testkit::KillAndReap(holder, SIGKILL);

  // A reader keeps writers out but lets other readers in.
  const pid_t reader = ChildHoldingLock(LockPath(), Mode::kShared);
  ASSERT_GT(reader, 0);
  EXPECT_THAT(sts_.ReadToken(STSTokenRecordKey{"a"}), Succeeds());
  EXPECT_THAT(sts_.StoreToken(STSTokenRecord{"b", "t2", kFuture}),
              FailsWithMessage("unable to acquire exclusive lock on " + LockPath()));
  testkit::KillAndReap(reader, SIGKILL);
  EXPECT_THAT(sts_.StoreToken(STSTokenRecord{"b", "t2", kFuture}), Succeeds());
}

TEST_F(CredStoreTest, AWriterKilledMidWriteLeavesTheOldRecordsWhole) {
  ASSERT_THAT(sts_.StoreToken(STSTokenRecord{"a", "t", kFuture}), Succeeds());
  const std::string before = testkit::ReadFile(STSPath());

  const pid_t writer = ::fork();
  if (writer == 0) {
    // The new file may not grow past a few bytes: the write is cut short by SIGXFSZ.
    const rlimit cap{16, 16}, no_core{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &cap);
    ::setrlimit(RLIMIT_CORE, &no_core);
    auto stored = sts_.StoreToken(STSTokenRecord{"b", std::string(64 << 10, 'x'), kFuture});
    ::_exit(stored ? 0 : 1);
  }
  const int status = Reap(writer);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;

  EXPECT_EQ(testkit::ReadFile(STSPath()), before);
  auto read = sts_.ReadToken(STSTokenRecordKey{"a"});
  ASSERT_THAT(read, Succeeds());
  EXPECT_EQ(std::get<STSTokenRecord>(*read).TokenValue, "t");
  // The killed writer's temporary file goes with the next store, under the lock.
  EXPECT_EQ(Entries(Dir()).size(), 3u);
  ASSERT_THAT(sts_.StoreToken(STSTokenRecord{"b", "t2", kFuture}), Succeeds());
  EXPECT_THAT(Entries(Dir()), ElementsAre("sts_token_store.json", "sts_token_store.lock"));
}

TEST_F(CredStoreTest, ConcurrentLoginStoresNeverPublishAPartialFile) {
  // Two processes replace the login token again and again while this one reads it:
  // every read sees one whole file, and no writer ever loses its temporary file.
  const std::string big_a(256 << 10, 'a'), big_b(256 << 10, 'b');
  ASSERT_THAT(login_.StoreToken(LoginTokenRecord{big_a, kFuture}), Succeeds());
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = ::fork();
    if (writers[w] == 0) {
      for (int i = 0; i < 40; ++i) {
        if (!login_.StoreToken(LoginTokenRecord{w == 0 ? big_a : big_b, kFuture})) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  int reads = 0;
  for (int live = 2; live > 0;) {
    auto read = login_.ReadToken(LoginTokenRecordKey{});
    ASSERT_THAT(read, Succeeds());
    const std::string& token = std::get<LoginTokenRecord>(*read).TokenValue;
    ASSERT_TRUE(token == big_a || token == big_b);
    ++reads;
    for (pid_t& w : writers) {
      int status = 0;
      if (w > 0 && ::waitpid(w, &status, WNOHANG) == w) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed to store";
        w = -1;
        --live;
      }
    }
  }
  EXPECT_GT(reads, 0);
  EXPECT_THAT(Entries(Dir()), ElementsAre("login_token_store.json"));
}

TEST_F(CredStoreTest, WithoutAHomeDirectory) {
  testkit::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_THAT(login_.StoreToken(LoginTokenRecord{"t", kFuture}),
              FailsWithMessage("unable to get credstore directory: unable to get credstore info: unable to obtain user "
                               "home directory: $HOME is not defined"));
  EXPECT_THAT(sts_.FilePath(), FailsWithMessage("unable to obtain user home directory: $HOME is not defined"));
  EXPECT_THAT(login_.RemoveToken(LoginTokenRecordKey{}),
              FailsWithMessage("unable to obtain user home directory: $HOME is not defined"));
  STSTokenHandler handler(std::make_unique<STSTokenJSONStore>(sts_));
  EXPECT_THAT(handler.RemoveLocalStore(),
              FailsWithMessage("unable to obtain user home directory: $HOME is not defined"));
}

TEST_F(CredStoreTest, ACredstorePathThatIsNotADirectory) {
  home_.Write(".gatehouse", "a file");
  EXPECT_THAT(login_.StoreToken(LoginTokenRecord{"t", kFuture}),
              FailsWithMessage(HasSubstr("unable to get credstore directory: unable to get credstore info: lstat ")));
  home_.Write("plain/quarry", "a file");
  LoginTokenJSONStore elsewhere("plain/quarry", "login_token_store.json");
  EXPECT_THAT(elsewhere.StoreToken(LoginTokenRecord{"t", kFuture}),
              FailsWithMessage("unable to get credstore directory: unable to create credstore directory: mkdir " +
                               home_.Path("plain/quarry") + ": not a directory"));
}

// Nothing in the store's place is used unless it is this user's own: a FIFO or a link
// where a token file should be, a file of another user, a directory another user owns
// or may write in. Reads fail at once instead of hanging on a FIFO.
TEST_F(CredStoreTest, PlantedFilesAndDirectoriesAreRefused) {
  ASSERT_THAT(login_.StoreToken(LoginTokenRecord{"t", kFuture}), Succeeds());
  const std::string elsewhere = home_.Write("elsewhere.json", "{}");
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string want;
  } cases[] = {
      {"FIFO",
       [&] {
         fs::remove(LoginPath());
         ASSERT_EQ(::mkfifo(LoginPath().c_str(), 0600), 0);
       },
       "credstore file " + LoginPath() + " is not a regular file"},
      {"link",
       [&] {
         fs::remove(LoginPath());
         fs::create_symlink(elsewhere, LoginPath());
       },
       "credstore file " + LoginPath() + " is not a regular file"},
      {"another user's file",
       [&] {
         fs::remove(LoginPath());
         Put("login_token_store.json", "{}");
         ASSERT_EQ(::chown(LoginPath().c_str(), 65534, 65534), 0);
       },
       "credstore file " + LoginPath() + " belongs to another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    if (c.name == "another user's file" && ::geteuid() != 0) continue;
    c.plant();
    EXPECT_THAT(login_.ReadToken(LoginTokenRecordKey{}), FailsWithMessage(HasSubstr(c.want))) << c.name;
    // A new token replaces a link (never writing through it), never a FIFO or another
    // user's file.
    auto stored = login_.StoreToken(LoginTokenRecord{"t", kFuture});
    EXPECT_EQ(stored.has_value(), c.name == "link") << c.name;
    if (!stored) fs::remove(LoginPath());
  }
  EXPECT_EQ(home_.Read("elsewhere.json"), "{}");

  // The store directory: open to everyone's writes, or another user's.
  fs::remove(LoginPath());
  ASSERT_EQ(::chmod(Dir().c_str(), 0777), 0);
  EXPECT_THAT(
      login_.StoreToken(LoginTokenRecord{"t", kFuture}),
      FailsWithMessage(HasSubstr("unable to use credstore directory: " + Dir() + " may be written by other users")));
  ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(Dir().c_str(), 65534, 65534), 0);
    EXPECT_THAT(login_.StoreToken(LoginTokenRecord{"t", kFuture}),
                FailsWithMessage(HasSubstr(Dir() + " belongs to another user (uid 65534)")));
  }
  EXPECT_FALSE(fs::exists(LoginPath()));
}

TEST(LockFile, TheExtensionGivesWayToLock) {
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
