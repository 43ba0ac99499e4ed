/*
 * Checks on Windows how child processes are started, fed and found. This test program serves as
 * its own child: Child puts the program's path and a flag before a mode word such as args or
 * flood, and the mode decides what the child prints or returns. The first tests use that to check
 * argument quoting, output capture, exit codes and handle inheritance. The ProgramLookup fixture
 * then copies the program into a temporary directory tree and changes the working directory and
 * PATH, both of them state of the whole process, to see which copy runs.
 */
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/process.h"
#include "testkit/env.h"
#include "testkit/matchers.h"
#include "testkit/self_child.h"
#include "testkit/tempdir.h"

namespace platform::process {
namespace {

namespace fs = std::filesystem;
using testkit::FailsWithMessage;
using testkit::kSelfChildFlag;
using testkit::Succeeds;
using testkit::ThisProgram;

std::vector<std::string> Child(std::vector<std::string> args) {
  args.insert(args.begin(), {ThisProgram(), kSelfChildFlag});
  return args;
}

// Expects a NUL after each part, the last one too, so that empty arguments survive: an "a" and an
// empty argument arrive as one letter and two NULs. Empty text gives no parts.
std::vector<std::string> SplitAtNul(const std::string& text) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

TEST(RunWindows, EveryArgumentArrivesAsGiven) {
  // What the C runtime's quoting rules turn on (blanks, quotes, backslashes before a
  // quote or at the end), what a shell would act on, and text beyond one code page.
  const std::vector<std::string> args = {
      "plain",
      "",
      "a b",
      "\ttab",
      "\"",
      "\"quoted\"",
      "a\\b",
      "a\\\\b",
      "trailing\\",
      "trailing\\\\",
      "a\\\"b",
      "a\\\\\"b",
      "\\\\server\\share\\dir with space\\",
      "%PATH%",
      "a&b|c<d>e^f",
      "'single'",
      "line\nbreak",
      "Grüße ☃ 𝄞 日本",
  };
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto done = process::Run(Child(argv));
  ASSERT_THAT(done, Succeeds());
  EXPECT_EQ(done->exit_code, 0) << done->stderr_text;
  EXPECT_EQ(SplitAtNul(done->stdout_text), args);
}

TEST(RunWindows, BothStreamsDrainedTogetherAndTheExitCode) {
  // The sizes go to the child as text. Reading one stream to its end before the other could leave
  // the child stuck writing to a full pipe.
  auto done = process::Run(Child({"flood", "200000", "150000"}));
  ASSERT_THAT(done, Succeeds());
  EXPECT_EQ(done->stdout_text, std::string(200000, 'o'));
  EXPECT_EQ(done->stderr_text, std::string(150000, 'e'));
  EXPECT_EQ(done->exit_code, 3);
  EXPECT_EQ(done->StatusText(), "exit status 3");
  EXPECT_THAT(Output(Child({"exit", "1"})), FailsWithMessage("exit status 1"));
  // A crash ends with an NTSTATUS code, which reads as the unsigned number it is.
  auto crashed = process::Run(Child({"exit", "0xC0000005"}));
  ASSERT_THAT(crashed, Succeeds());
  EXPECT_FALSE(crashed->Success());
  EXPECT_EQ(crashed->StatusText(), "exit status 3221225477");
}

TEST(RunWindows, StandardInputIsEmptyAndOnlyThePipesAreInherited) {
  EXPECT_THAT(Output(Child({"stdin"})), ::testing::Optional(std::string()));
  // A handle this process made inheritable for some other child is not the child's.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE event = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // An inherited handle keeps its number, so the child can probe that number, passed as decimal
  // text. The event stays open here until the child has ended.
  auto done = process::Run(Child({"handle", std::to_string(reinterpret_cast<std::uintptr_t>(event))}));
  CloseHandle(event);
  ASSERT_THAT(done, Succeeds());
  EXPECT_EQ(done->exit_code, 0) << "the child holds the parent's other inheritable handle";
}

class ProgramLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"cwd", "path", "empty"}) fs::create_directories(dir_.Path(dir));
    // The same program lies in both directories under one name, so the path the child reports
    // tells which copy was started.
    fs::copy_file(ThisProgram(), dir_.Path("cwd/kestrel-child.exe"));
    fs::copy_file(ThisProgram(), dir_.Path("path/kestrel-child.exe"));
    dir_.Write("path/script.cmd", "@echo ran\r\n");
    before_ = fs::current_path();
    fs::current_path(dir_.Path("cwd"));
  }
  // Runs before dir_ is destroyed: Windows does not remove a directory that is a process's current
  // one.
  void TearDown() override { fs::current_path(before_); }

  testkit::TempDir dir_;
  fs::path before_;
};

TEST_F(ProgramLookup, ABareNameIsFoundOnPATHAndNeverInTheWorkingDirectory) {
  testkit::ScopedEnv env("PATH", dir_.Path("empty") + ";" + dir_.Path("path"));
  auto done = Output({"kestrel-child", kSelfChildFlag, "self"});
  ASSERT_THAT(done, Succeeds());
  // Compares the files themselves, as one path can be spelled in several ways.
  EXPECT_TRUE(fs::equivalent(*done, dir_.Path("path/kestrel-child.exe"))) << *done;

  // The working directory still holds a copy, so the failure to find the program shows that this
  // directory is not searched.
  env.Set("PATH", dir_.Path("empty"));
  EXPECT_THAT(Output({"kestrel-child", kSelfChildFlag, "self"}),
              FailsWithMessage("exec: \"kestrel-child\": executable file not found in %PATH%"));
  // A path runs what it names.
  EXPECT_THAT(Output({".\\kestrel-child.exe", kSelfChildFlag, "exit", "0"}), Succeeds());
}

TEST_F(ProgramLookup, BatchFilesAreRefused) {
  testkit::ScopedEnv env("PATH", dir_.Path("path"));
  // Once by PATH lookup and once by full path: the refusal must not depend on how the file was
  // named.
  for (const std::string& name : {std::string("script.cmd"), dir_.Path("path/script.cmd")}) {
    EXPECT_THAT(
        Output({name, "&", "calc"}),
        FailsWithMessage(Sprintf("exec: %q: a batch file is not run: cmd.exe would read its arguments again", name)));
  }
}

}  // namespace
}  // namespace platform::process
