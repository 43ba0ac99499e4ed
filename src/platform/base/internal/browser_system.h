// What each system adds to the browser openers that BROWSER names.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace platform::browser::detail {

// What separates the commands of BROWSER: ':' as in PATH, ';' where a path holds ':'.
extern const char kBrowserListSeparator;

// The system's opener commands for `url`, tried after BROWSER's, in order.
std::vector<std::vector<std::string>> SystemOpeners(const std::string& url);

// Runs one opener command and waits for it; its output goes to standard error. Fails
// naming the command and how it ended when it did not succeed.
Result<> RunOpener(const std::vector<std::string>& argv);

// Whether the system has a handler for URLs that is no command (tried last), and opening
// `url` with it.
bool HasSystemHandler();
Result<> OpenWithSystemHandler(const std::string& url);

}  // namespace platform::browser::detail
