// How a direct OIDC or Azure AD login gets its authorization: a browser on this machine
// coming back to the loopback server, a code entered on another device (RFC 8628), or the
// address a browser elsewhere ended on, pasted into the terminal. `auto` keeps the browser
// wherever one can be reached.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace login {

enum class GrantType { kAuto, kAuthCode, kDeviceCode, kAuthCodeKeyboard };

// The words of --grant-type: "auto", "authcode", "device-code", "authcode-keyboard".
platform::Result<GrantType> ParseGrantType(std::string_view word);
std::string_view GrantTypeName(GrantType type);

// What decides whether a browser can be reached from here.
struct BrowserReach {
  bool SSHSession = false;  // SSH_CONNECTION or SSH_TTY is set
  bool Display = false;     // DISPLAY or WAYLAND_DISPLAY is set
  bool BrowserVar = false;  // BROWSER names a command
  bool Opener = false;      // some opener is there to run (BROWSER, WSL's, xdg-open)
};
// This process's environment.
BrowserReach BrowserReachHere();

// Why no browser can be reached, or nullopt when one can: an SSH session with neither a
// display nor BROWSER (an opener would start a browser nobody sees, or none at all), or
// no opener at all.
std::optional<std::string> NoBrowserReason(const BrowserReach& reach);

// The way a login takes: what was asked for, unless that is kAuto; then the browser
// where one can be reached, else the device grant when the provider offers it, else the
// pasted address.
GrantType ChooseGrantType(GrantType requested, const BrowserReach& reach, bool provider_has_device_endpoint);

}  // namespace login
