/*
 * Captures stderr around one Printf and one Print and matches the whole text: both lines start
 * with date and time, and a message already ending in a newline gets no second one.
 */
#include "platform/base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace platform::log {
namespace {

TEST(Log, DatePrefixedLinesOnStderr) {
  testing::internal::CaptureStderr();
  Printf("Opening browser at %s", "http://localhost:8000/login");
  Print("already ends\n");
  std::string got = testing::internal::GetCapturedStderr();
  std::regex want(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Opening browser at http://localhost:8000/login\n)"
                  R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} already ends\n$)");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

}  // namespace
}  // namespace platform::log
