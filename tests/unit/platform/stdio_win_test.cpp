#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/base/stdio.h"
#include "testkit/tempdir.h"

namespace platform {
namespace {

// One standard handle pointed at a file for the test's scope.
class RedirectedStdHandle {
 public:
  RedirectedStdHandle(DWORD which, const std::string& path, bool write) : which_(which), saved_(GetStdHandle(which)) {
    file_ = CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ, nullptr,
                        write ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
    SetStdHandle(which_, file_);
  }
  ~RedirectedStdHandle() {
    SetStdHandle(which_, saved_);
    CloseHandle(file_);
  }

 private:
  DWORD which_;
  HANDLE saved_, file_;
};

// A redirected handle is no console: its bytes pass unchanged both ways, UTF-8 included,
// and the handle is the one of the moment, not of the program's start.
TEST(StdioWindows, RedirectedHandlesCarryBytesUnchanged) {
  testkit::TempDir dir;
  const std::string text = "Grüße ☃ 𝄞\r\nnext line\n";
  {
    RedirectedStdHandle out(STD_OUTPUT_HANDLE, dir.Path("out"), true);
    Stdout() << "Grüße ☃ "
             << "\xF0\x9D"
             << "\x84\x9E"
             << "\r\nnext line\n";
  }
  EXPECT_EQ(testkit::ReadFile(dir.Path("out")), text);

  dir.Write("in", text);
  RedirectedStdHandle in(STD_INPUT_HANDLE, dir.Path("in"), false);
  EXPECT_FALSE(StdinIsTerminal());
  EXPECT_EQ(ReadLine(Stdin()), "Grüße ☃ 𝄞");
  EXPECT_EQ(ReadLine(Stdin()), "next line");
  EXPECT_EQ(ReadLine(Stdin()), std::nullopt);
  Stdin().clear();
}

}  // namespace
}  // namespace platform
