// GoogleMock matchers for platform::Result values, so a test states what it expects of
// an outcome in one line and a failure shows the error's message:
//
//   EXPECT_THAT(r, Succeeds());
//   EXPECT_THAT(r, FailsWith(ErrCACertNotProvided));            // identity, via platform::Is
//   EXPECT_THAT(r, FailsWithMessage("no endpoints found"));     // the whole message
//   EXPECT_THAT(r, FailsWithMessage(StartsWith("unable to ")));  // or any string matcher
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "platform/base/error.h"

namespace testkit {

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
