/*
 * Exercises the kubeconfig search order, the merged load, the write back to separate files and the
 * locks around them, mostly on real files in a temporary directory. PathOptions decides which
 * files take part: an explicit file alone, else the environment list, else the global file. Edits
 * go through one helper that locks, loads, changes and writes, in that order. The tests then read
 * the files back to see which of them changed and how.
 */
#include "platform/kubeconfig/kubeconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "platform/base/home.h"
#include "testkit/env.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"
#include "testkit/yaml_file.h"

namespace platform::kubeconfig {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testkit::FailsWithMessage;
using testkit::ReadFile;
using testkit::ReadYAML;
using testkit::Succeeds;
using testkit::WriteFile;
using yaml::Node;

class KubeconfigTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Path(name); }

  // One locked load-change-write, the way the writers use the facility.
  static Result<> Edit(const PathOptions& opts, const std::function<void(Config&)>& change) {
    // Taken before the load, so that no other holder of these locks can write between this read
    // and this write. The guard stays in scope until Write has returned.
    auto locks = Locks::Acquire(opts);
    if (!locks) return locks.error();
    auto cfg = Config::Load(opts);
    if (!cfg) return cfg.error();
    change(*cfg);
    return cfg->Write();
  }

  testkit::TempDir dir_;
};

TEST_F(KubeconfigTest, SearchOrder) {
  // The home must exist: on Windows kubectl's rule passes over one that does not.
  const std::string home = dir_.path().string(), sep(1, home::PathListSeparator());
  // The empty elements and the second /a must drop out, which leaves /a and then /b.
  testkit::ScopedEnv env({{"HOME", home}, {"KUBECONFIG", "/a" + sep + sep + "/b" + sep + "/a" + sep}});
  PathOptions opts = DefaultPathOptions();
  EXPECT_EQ(opts.Precedence(), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(opts.global_file, home + "/.kube/config");
  opts.explicit_file = "/x";
  EXPECT_EQ(opts.Precedence(), (std::vector<std::string>{"/x"}));
  // The environment is read when DefaultPathOptions runs, so the next check builds new options
  // instead of reusing opts.
  env.Unset("KUBECONFIG");
  EXPECT_EQ(DefaultPathOptions().Precedence(), (std::vector<std::string>{home + "/.kube/config"}));
}

TEST_F(KubeconfigTest, MergedSearchWritesEachEntryWhereItLives) {
  const std::string missing = Path("missing"), a = Path("a"), b = Path("b");
  WriteFile(a, "kind: Config\nusers:\n- name: shared\n  user:\n    token: from-a\n");
  WriteFile(b,
            "users:\n- name: shared\n  user:\n    token: from-b\n- name: only-b\n  user:\n    token: b\n"
            "current-context: ctx-b\n");
  PathOptions opts;
  opts.env_files = {missing, a, b};
  EXPECT_EQ(opts.DefaultFilename(), a);  // the first that exists

  auto cfg = Config::Load(opts);
  ASSERT_THAT(cfg, Succeeds());
  EXPECT_EQ(cfg->User("shared")->Find("token")->text(), "from-a");  // first file wins
  EXPECT_EQ(cfg->CurrentContext(), "ctx-b");

  ASSERT_THAT(Edit(opts,
                   [](Config& c) {
                     // Three cases of where a change lands: only-b is defined in b and is updated
                     // there, new is in neither file and goes to a, the default file, and
                     // current-context stays in b, which already sets it.
                     c.SetUser("only-b", Node::Mapping({{"token", Node::Text("b2")}}));
                     c.SetUser("new", Node::Mapping({{"token", Node::Text("n")}}));
                     c.SetCurrentContext("ctx-new");
                   }),
              Succeeds());
  EXPECT_FALSE(fs::exists(missing));
  const Node docA = ReadYAML(a), docB = ReadYAML(b);
  EXPECT_EQ(docA.Find("users")->items().back().Find("name")->text(), "new");
  EXPECT_EQ(docA.Find("current-context"), nullptr);  // stays where it was set
  EXPECT_EQ(docB.Find("current-context")->text(), "ctx-new");
  EXPECT_EQ(docB.Find("users")->items()[1].Find("user")->Find("token")->text(), "b2");
  // The merged view shows from-a for this user, but b's hidden entry must keep its own token;
  // writing the merged view back would overwrite it.
  EXPECT_EQ(docB.Find("users")->items()[0].Find("user")->Find("token")->text(), "from-b");
}

TEST_F(KubeconfigTest, UnchangedFilesAreNotRewritten) {
  const std::string a = Path("a");
  const std::string text = "users:\n- {name: u, user: {token: t}}\n# a comment\n";
  WriteFile(a, text);
  PathOptions opts;
  opts.explicit_file = a;
  // Sets the token it already has. The file is then compared as bytes, since re-emitting the YAML
  // could change the flow style or drop the comment.
  ASSERT_THAT(Edit(opts, [](Config& c) { c.SetUser("u", Node::Mapping({{"token", Node::Text("t")}})); }), Succeeds());
  EXPECT_EQ(ReadFile(a), text);
}

TEST_F(KubeconfigTest, HeldLockIsWaitedForThenNamed) {
  const std::string a = Path("sub/dir/config");
  PathOptions opts;
  opts.explicit_file = a;
  {
    auto held = filelock::CompanionLock::Acquire(a);
    ASSERT_THAT(held, Succeeds());
    EXPECT_TRUE(fs::exists(a + ".lock"));  // missing directories made first

    // Named as the lock is taken: beside the file's real path, as the system spells it.
    EXPECT_THAT(filelock::CompanionLock::Acquire(a, std::chrono::milliseconds(100)),
                FailsWithMessage(HasSubstr(*filelock::RealPath(a) + ".lock")));

    // Released while the other waits: the waiter gets it.
    std::thread release([h = std::move(*held)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Moving the lock into a local releases it at the end of this body, not when the thread's
      // copy of the lambda is destroyed. The lambda is mutable so that h can be moved from.
      auto gone = std::move(h);
    });
    auto waited = Locks::Acquire(opts);
    // A std::thread destroyed while still joinable ends the process, so the join must come before
    // the block closes.
    release.join();
    EXPECT_THAT(waited, Succeeds());
  }
  // By now the waiter's lock has gone out of scope too, and the lock file must be gone with it.
  EXPECT_FALSE(fs::exists(a + ".lock"));
}

// The file ends 0600 whatever it had: it receives credentials.
TEST_F(KubeconfigTest, ReplaceFollowsSymlinkMakesThePrivateModeLeavesNoTemp) {
  const std::string target = Path("real/config"), link = Path("link");
  fs::create_directories(dir_.path() / "real");
  WriteFile(target, "users: []\n");
  ::chmod(target.c_str(), 0640);
  // The relative target resolves from the link's own directory, not from the working directory.
  fs::create_symlink("real/config", link);

  PathOptions opts;
  opts.explicit_file = link;
  ASSERT_THAT(Edit(opts, [](Config& c) { c.SetUser("u", Node::Mapping({{"token", Node::Text("t")}})); }), Succeeds());
  // Renaming a new file over the link's path would have replaced the link with a regular file.
  EXPECT_TRUE(fs::is_symlink(link));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadYAML(target).Find("users")->size(), 1u);
  int entries = 0;
  // Adds one for each regular file, so a leftover temporary or lock file beside config would make
  // it 2.
  for (const auto& e : fs::directory_iterator(dir_.path() / "real")) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
}

TEST_F(KubeconfigTest, MalformedFileFailsToLoad) {
  const std::string a = Path("a");
  // The first text is valid YAML but a list where a mapping is needed; the second is a syntax
  // error. Both failures must name the file.
  for (const char* text : {"- just\n- a list\n", "key: [unclosed\n"}) {
    WriteFile(a, text);
    PathOptions opts;
    opts.explicit_file = a;
    EXPECT_THAT(Config::Load(opts), FailsWithMessage(HasSubstr(a))) << text;
  }
}

}  // namespace
}  // namespace platform::kubeconfig
