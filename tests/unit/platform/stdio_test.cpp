#include "platform/base/stdio.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace platform {
namespace {

TEST(ReadLine, DropsOnlyTheLineEndingAndRefusesOverlongLines) {
  struct Case {
    std::string input;
    std::vector<std::optional<std::string>> lines;
  } cases[] = {
      {"code\r\nnext\n", {"code", "next", std::nullopt}},
      {" a b \t\n\n", {" a b \t", "", std::nullopt}},
      {"a\rb\r\r\n", {"a\rb\r", std::nullopt}},
      {"no newline at the end", {"no newline at the end", std::nullopt}},
      {"", {std::nullopt, std::nullopt}},
      {std::string(kMaxLineBytes - 1, 'x') + "\n", {std::string(kMaxLineBytes - 1, 'x'), std::nullopt}},
      // Too long: nothing of it is taken, and the next line is read from its start.
      {std::string(kMaxLineBytes, 'x') + "\nnext\n", {"", "next", std::nullopt}},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    for (const auto& want : c.lines) EXPECT_EQ(ReadLine(in), want) << c.input.substr(0, 40);
  }
}

}  // namespace
}  // namespace platform
