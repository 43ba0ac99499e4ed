/*
 * Pins the words for grant types and the rule that picks one. What is known about the machine is
 * first reduced to an optional reason why no browser can be reached; an automatic choice then
 * depends on that reason and on whether the provider has a device endpoint. The machine is
 * described by plain values here, so the environment plays no part.
 */
#include "login/grant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/format.h"
#include "testkit/env.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"

namespace login {
namespace {

using testkit::FailsWithMessage;

// Goes from value to word and back, so a type whose name the parser does not accept would fail
// here.
TEST(GrantType, ParsesItsFourWordsAndNamesThemBack) {
  for (GrantType t : {GrantType::kAuto, GrantType::kAuthCode, GrantType::kDeviceCode, GrantType::kAuthCodeKeyboard}) {
    auto parsed = ParseGrantType(GrantTypeName(t));
    ASSERT_TRUE(parsed) << GrantTypeName(t);
    EXPECT_EQ(*parsed, t) << GrantTypeName(t);
  }
  EXPECT_EQ(GrantTypeName(GrantType::kAuthCodeKeyboard), "authcode-keyboard");
  EXPECT_EQ(GrantTypeName(GrantType::kDeviceCode), "device-code");
  const char* unknown = "unknown grant type \"%s\": use auto, authcode, device-code or authcode-keyboard";
  // Near misses are refused: matching is exact, with no trimming, no case folding and no
  // underscore in place of the hyphen.
  for (const char* word : {"", "Auto", "device_code", "authcode-keyboard ", "x"}) {
    EXPECT_THAT(ParseGrantType(word), FailsWithMessage(platform::Sprintf(unknown, word))) << word;
  }
}

// This reason wins when an SSH session lacks an opener as well. With a forwarded display but no
// opener, the other reason is given.
constexpr const char* kSSHReason = "this is an SSH session without a display or BROWSER";
constexpr const char* kNoOpenerReason = "BROWSER is not set and there is neither a WSL opener nor xdg-open on PATH";

TEST(ChooseGrantType, AutoKeepsTheBrowserWhereOneCanBeReached) {
  struct Case {
    const char* what;
    BrowserReach reach;
    std::optional<std::string> reason;  // nullopt: the browser
  } cases[] = {
      {"desktop", {.Display = true, .Opener = true}, std::nullopt},
      // A console or WSL without a display still has an opener to run.
      {"opener without a display", {.Opener = true}, std::nullopt},
      {"SSH with a forwarded display", {.SSHSession = true, .Display = true, .Opener = true}, std::nullopt},
      {"SSH with BROWSER", {.SSHSession = true, .BrowserVar = true, .Opener = true}, std::nullopt},
      // xdg-open on the remote machine would start a browser nobody sees.
      {"SSH without a display", {.SSHSession = true, .Opener = true}, kSSHReason},
      {"SSH without a display or opener", {.SSHSession = true}, kSSHReason},
      {"display but no opener", {.Display = true}, kNoOpenerReason},
      {"SSH with a display but no opener", {.SSHSession = true, .Display = true}, kNoOpenerReason},
      {"nothing at all", {}, kNoOpenerReason},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoBrowserReason(c.reach), c.reason) << c.what;
    // The expected grant follows from the reason in the table. "SSH without a display" has one, so
    // it gives device-code with a device endpoint and authcode-keyboard without; "desktop" has
    // none and gives authcode both times.
    const GrantType without_browser_device = c.reason ? GrantType::kDeviceCode : GrantType::kAuthCode;
    const GrantType without_browser_keyboard = c.reason ? GrantType::kAuthCodeKeyboard : GrantType::kAuthCode;
    EXPECT_EQ(ChooseGrantType(GrantType::kAuto, c.reach, /*provider_has_device_endpoint=*/true), without_browser_device)
        << c.what;
    EXPECT_EQ(ChooseGrantType(GrantType::kAuto, c.reach, /*provider_has_device_endpoint=*/false),
              without_browser_keyboard)
        << c.what;
    // What was asked for is taken as it is, whatever the machine or the provider.
    for (GrantType asked : {GrantType::kAuthCode, GrantType::kDeviceCode, GrantType::kAuthCodeKeyboard}) {
      // Even device-code is returned unchanged when the provider has no device endpoint; the
      // choice does not correct an explicit request.
      for (bool device : {true, false}) {
        EXPECT_EQ(ChooseGrantType(asked, c.reach, device), asked) << c.what << " " << GrantTypeName(asked);
      }
    }
  }
}

}  // namespace
}  // namespace login
