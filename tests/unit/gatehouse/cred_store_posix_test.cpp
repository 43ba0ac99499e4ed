// The credential stores where POSIX has more to say: the exact modes and their messages,
// files of another user, FIFOs and links in a file's place, and other processes (fork)
// that hold the lock, are killed mid-write or write at the same time.
#include "gatehouse/cred_store.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testkit/child.h"
#include "unit/gatehouse/cred_store_fixture.h"

namespace gatehouse {
namespace {

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

int Reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST_F(CredStoreTest, NewDirectoriesAreEveryonesToReadAndTheFileItsOwnersAlone) {
  ASSERT_THAT(login_.StoreToken(LoginTokenRecord{"t", kFuture}), Succeeds());
  EXPECT_EQ(Mode(home_.Path(".gatehouse")), 0755u);
  EXPECT_EQ(Mode(Dir()), 0755u);
  EXPECT_EQ(Mode(LoginPath()), 0600u);
  // A file with other modes is refused, and the message names them.
  const std::string good = R"({"version":"1","token":"t"})";
  struct Case {
    mode_t mode;
    std::string message;
  } cases[] = {
      {0644, "unable get login token credstore file: invalid permissions of credstore file: -rw-r--r--"},
      {0400, "unable get login token credstore file: invalid permissions of credstore file: -r--------"},
      {0700, "unable get login token credstore file: invalid permissions of credstore file: -rwx------"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(Put("login_token_store.json", good).c_str(), c.mode), 0);
    EXPECT_THAT(login_.ReadToken(LoginTokenRecordKey{}), FailsWithMessage(c.message)) << c.mode;
  }
  ASSERT_EQ(::chmod(Put("sts_token_store.json", STSFile(STSJSON("a", kFutureText, "t"))).c_str(), 0640), 0);
  EXPECT_THAT(sts_.ReadToken(STSTokenRecordKey{"a"}),
              FailsWithMessage("unable to get get STS token credstore file: invalid permissions of credstore file: "
                               "-rw-r-----"));
}

// A failure to examine the file other than its absence is returned.
TEST_F(CredStoreTest, RemovingTheRecordsFromADirectoryThatCannotBeSearchedFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root searches every directory";
  STSTokenHandler handler(std::make_unique<STSTokenJSONStore>(sts_));
  ASSERT_THAT(handler.PersistInLocalStore(STSTokenRecord{"a", "t", kFuture}), Succeeds());
  ASSERT_EQ(::chmod(Dir().c_str(), 0), 0);
  EXPECT_THAT(handler.RemoveLocalStore(), FailsWithMessage(HasSubstr("permission denied")));
  ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);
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

  // The store directory: another user's (one open to everyone's writes is refused on
  // every system).
  fs::remove(LoginPath());
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(Dir().c_str(), 65534, 65534), 0);
    EXPECT_THAT(login_.StoreToken(LoginTokenRecord{"t", kFuture}),
                FailsWithMessage(HasSubstr(Dir() + " belongs to another user (uid 65534)")));
  }
  EXPECT_FALSE(fs::exists(LoginPath()));
}

}  // namespace
}  // namespace gatehouse
