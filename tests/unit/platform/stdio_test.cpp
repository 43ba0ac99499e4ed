#include "platform/base/stdio.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace platform {
namespace {

void ExpectLines(const std::string& input, const std::vector<std::optional<std::string>>& lines) {
  std::istringstream in(input);
  for (const auto& want : lines) EXPECT_EQ(ReadLine(in), want) << input.substr(0, 40);
}

TEST(ReadLine, DropsOnlyTheLineEndingAndRefusesOverlongLines) {
  ExpectLines("code\r\nnext\n", {"code", "next", std::nullopt});
  ExpectLines(" a b \t\n\n", {" a b \t", "", std::nullopt});
  ExpectLines("a\rb\r\r\n", {"a\rb\r", std::nullopt});
  ExpectLines("no newline at the end", {"no newline at the end", std::nullopt});
  ExpectLines("", {std::nullopt, std::nullopt});
  const std::string longest(kMaxLineBytes - 1, 'x');
  ExpectLines(longest + "\n", {longest, std::nullopt});
  // Too long: nothing of it is taken, and the next line is read from its start.
  ExpectLines(longest + "x\nnext\n", {"", "next", std::nullopt});
}

}  // namespace
}  // namespace platform
