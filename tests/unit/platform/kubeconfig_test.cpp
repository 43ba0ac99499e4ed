#include "platform/kubeconfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform::kubeconfig {
namespace {

namespace fs = std::filesystem;
using yaml::Node;

class KubeconfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kubeconfig_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static Node Load(const std::string& path) { return yaml::Parse(ReadText(path)).value(); }

  // One locked load-change-write, the way the writers use the facility.
  static Result<> Edit(const PathOptions& opts, const std::function<void(Config&)>& change) {
    auto locks = Locks::Acquire(opts);
    if (!locks) return locks.error();
    auto cfg = Config::Load(opts);
    if (!cfg) return cfg.error();
    change(*cfg);
    return cfg->Write();
  }

  fs::path dir_;
};

TEST_F(KubeconfigTest, SearchOrder) {
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("KUBECONFIG", "/a::/b:/a:", 1);
  PathOptions opts = DefaultPathOptions();
  EXPECT_EQ(opts.Precedence(), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(opts.global_file, "/home/someone/.kube/config");
  opts.explicit_file = "/x";
  EXPECT_EQ(opts.Precedence(), (std::vector<std::string>{"/x"}));
  ::unsetenv("KUBECONFIG");
  EXPECT_EQ(DefaultPathOptions().Precedence(), (std::vector<std::string>{"/home/someone/.kube/config"}));
}

TEST_F(KubeconfigTest, MergedSearchWritesEachEntryWhereItLives) {
  const std::string missing = Path("missing"), a = Path("a"), b = Path("b");
  WriteText(a, "kind: Config\nusers:\n- name: shared\n  user:\n    token: from-a\n");
  WriteText(b,
            "users:\n- name: shared\n  user:\n    token: from-b\n- name: only-b\n  user:\n    token: b\n"
            "current-context: ctx-b\n");
  PathOptions opts;
  opts.env_files = {missing, a, b};
  EXPECT_EQ(opts.DefaultFilename(), a);  // the first that exists

  auto cfg = Config::Load(opts);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->User("shared")->Find("token")->text(), "from-a");  // first file wins
  EXPECT_EQ(cfg->CurrentContext(), "ctx-b");

  ASSERT_TRUE(Edit(opts, [](Config& c) {
                c.SetUser("only-b", Node::Mapping({{"token", Node::Text("b2")}}));
                c.SetUser("new", Node::Mapping({{"token", Node::Text("n")}}));
                c.SetCurrentContext("ctx-new");
              }).has_value());
  EXPECT_FALSE(fs::exists(missing));
  const Node docA = Load(a), docB = Load(b);
  EXPECT_EQ(docA.Find("users")->items().back().Find("name")->text(), "new");
  EXPECT_EQ(docA.Find("current-context"), nullptr);  // stays where it was set
  EXPECT_EQ(docB.Find("current-context")->text(), "ctx-new");
  EXPECT_EQ(docB.Find("users")->items()[1].Find("user")->Find("token")->text(), "b2");
  EXPECT_EQ(docB.Find("users")->items()[0].Find("user")->Find("token")->text(), "from-b");
}

TEST_F(KubeconfigTest, UnchangedFilesAreNotRewritten) {
  const std::string a = Path("a");
  const std::string text = "users:\n- {name: u, user: {token: t}}\n# a comment\n";
  WriteText(a, text);
  PathOptions opts;
  opts.explicit_file = a;
  ASSERT_TRUE(Edit(opts, [](Config& c) { c.SetUser("u", Node::Mapping({{"token", Node::Text("t")}})); }).has_value());
  EXPECT_EQ(ReadText(a), text);
}

TEST_F(KubeconfigTest, HeldLockIsWaitedForThenNamed) {
  const std::string a = Path("sub/dir/config");
  PathOptions opts;
  opts.explicit_file = a;
  {
    auto held = filelock::CompanionLock::Acquire(a);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(fs::exists(a + ".lock"));  // missing directories made first

    auto blocked = filelock::CompanionLock::Acquire(a, std::chrono::milliseconds(100));
    ASSERT_FALSE(blocked.has_value());
    EXPECT_NE(blocked.error().Message().find(a + ".lock"), std::string::npos) << blocked.error().Message();

    // Released while the other waits: the waiter gets it.
    std::thread release([h = std::move(*held)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto gone = std::move(h);
    });
    auto waited = Locks::Acquire(opts);
    release.join();
    EXPECT_TRUE(waited.has_value());
  }
  EXPECT_FALSE(fs::exists(a + ".lock"));
}

TEST_F(KubeconfigTest, ReplaceFollowsSymlinkKeepsModeLeavesNoTemp) {
  const std::string target = Path("real/config"), link = Path("link");
  fs::create_directories(dir_ / "real");
  WriteText(target, "users: []\n");
  ::chmod(target.c_str(), 0640);
  fs::create_symlink("real/config", link);

  PathOptions opts;
  opts.explicit_file = link;
  ASSERT_TRUE(Edit(opts, [](Config& c) { c.SetUser("u", Node::Mapping({{"token", Node::Text("t")}})); }).has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Load(target).Find("users")->size(), 1u);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "real")) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
}

TEST_F(KubeconfigTest, MalformedFileFailsToLoad) {
  const std::string a = Path("a");
  for (const char* text : {"- just\n- a list\n", "key: [unclosed\n"}) {
    WriteText(a, text);
    PathOptions opts;
    opts.explicit_file = a;
    auto cfg = Config::Load(opts);
    ASSERT_FALSE(cfg.has_value()) << text;
    EXPECT_NE(cfg.error().Message().find(a), std::string::npos);
  }
}

}  // namespace
}  // namespace platform::kubeconfig
