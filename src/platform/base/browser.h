// Opening a URL in the person's default web browser through the desktop's standard
// opener, `xdg-open`, found on PATH.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace platform::browser {

// Runs `xdg-open url` (no shell) and waits for the opener to return. The opener's
// output goes to standard error, so that standard output keeps only what the command
// itself prints. Fails when the opener cannot be started or does not succeed.
Result<> OpenURL(const std::string& url);

}  // namespace platform::browser
