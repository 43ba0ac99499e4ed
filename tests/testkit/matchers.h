// GoogleMock matchers for platform::Result values, so a test states what it expects of
// an outcome in one line and a failure shows the error's message:
//
//   EXPECT_THAT(r, Succeeds());
//   EXPECT_THAT(r, FailsWith(ErrCACertNotProvided));            // identity, via platform::Is
//   EXPECT_THAT(r, FailsWithMessage("no endpoints found"));     // the whole message
//   EXPECT_THAT(r, FailsWithMessage(StartsWith("unable to ")));  // or any string matcher
#pragma once

#include <gmock/gmock.h>

#include <regex>
#include <string>

#include "platform/base/error.h"

namespace testkit {

// The whole text matches the ECMAScript regular expression. GoogleTest's own regex
// matchers take POSIX expressions on Linux but only its "simple" ones on Windows, which
// have no character classes or counts.
MATCHER_P(MatchesPattern, pattern, std::string(negation ? "does not match" : "matches") + " /" + pattern + "/") {
  return std::regex_match(std::string(arg), std::regex(pattern));
}
// Some part of the text matches the ECMAScript regular expression.
MATCHER_P(ContainsPattern, pattern, std::string(negation ? "does not contain" : "contains") + " /" + pattern + "/") {
  return std::regex_search(std::string(arg), std::regex(pattern));
}

MATCHER(Succeeds, negation ? "fails" : "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "failed with \"" << arg.error().Message() << "\"";
  return false;
}

// Fails with an error that is `target`, wraps it, or counts as it (platform::Is).
MATCHER_P(FailsWith, target,
          std::string(negation ? "does not fail with" : "fails with") + " an error that is \"" +
              static_cast<const platform::Error&>(target).Message() + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().Message() << "\"";
  return platform::Is(arg.error(), target);
}

// Fails with a message that equals `message`, or matches it when it is a matcher.
MATCHER_P(FailsWithMessage, message,
          std::string(negation ? "does not fail" : "fails") + " with a message that " +
              ::testing::DescribeMatcher<const std::string&>(message)) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().Message() << "\"";
  return ::testing::Matches(::testing::SafeMatcherCast<const std::string&>(message))(arg.error().Message());
}

}  // namespace testkit
