/*
 * Translates the --grant-type words and settles which grant a login uses. BrowserReachHere gathers
 * facts from the environment, while NoBrowserReason and ChooseGrantType work only on the values
 * passed to them, so their decisions can be reproduced without changing the environment.
 */
#include "login/grant.h"

#include <cstdlib>

#include "platform/base/browser.h"
#include "platform/base/environment.h"
#include "platform/base/format.h"

namespace login {

namespace {

// A variable that is present but empty counts as unset.
bool Set(const char* name) { return !platform::environment::Get(name).value_or("").empty(); }

// BROWSER names a command unless it holds only separators and blanks, which the openers
// skip.
bool NamesCommand(const char* name) {
  return platform::environment::Get(name).value_or("").find_first_not_of(": \t") != std::string::npos;
}

}  // namespace

// Matching goes through GrantTypeName, so both directions share one spelling. A new grant type
// must be added to this list as well. An empty word is an error; ParseLoginFlags substitutes
// "auto" beforehand.
platform::Result<GrantType> ParseGrantType(std::string_view word) {
  for (GrantType t : {GrantType::kAuto, GrantType::kAuthCode, GrantType::kDeviceCode, GrantType::kAuthCodeKeyboard}) {
    if (word == GrantTypeName(t)) return t;
  }
  return platform::Errorf("unknown grant type %q: use auto, authcode, device-code or authcode-keyboard", word);
}

std::string_view GrantTypeName(GrantType type) {
  switch (type) {
    case GrantType::kAuto:
      return "auto";
    case GrantType::kAuthCode:
      return "authcode";
    case GrantType::kDeviceCode:
      return "device-code";
    case GrantType::kAuthCodeKeyboard:
      return "authcode-keyboard";
  }
  return "auto";
}

BrowserReach BrowserReachHere() {
  return BrowserReach{
      .SSHSession = Set("SSH_CONNECTION") || Set("SSH_TTY"),
      .Display = Set("DISPLAY") || Set("WAYLAND_DISPLAY"),
      .BrowserVar = NamesCommand("BROWSER"),
      .Opener = platform::browser::HaveOpener(),
  };
}

std::optional<std::string> NoBrowserReason(const BrowserReach& reach) {
  // Tested before the opener, because over SSH an installed opener alone does not help.
  if (reach.SSHSession && !reach.Display && !reach.BrowserVar) {
    return std::string("this is an SSH session without a display or BROWSER");
  }
  if (!reach.Opener) return std::string("BROWSER is not set and there is neither a WSL opener nor xdg-open on PATH");
  return std::nullopt;
}

GrantType ChooseGrantType(GrantType requested, const BrowserReach& reach, bool provider_has_device_endpoint) {
  // An explicit request is kept even where no browser or device endpoint was found.
  if (requested != GrantType::kAuto) return requested;
  if (!NoBrowserReason(reach)) return GrantType::kAuthCode;
  return provider_has_device_endpoint ? GrantType::kDeviceCode : GrantType::kAuthCodeKeyboard;
}

}  // namespace login
