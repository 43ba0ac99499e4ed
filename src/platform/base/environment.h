// The process's environment variables, as UTF-8 text on every system. On Windows the C
// runtime's getenv answers in the ANSI code page, which turns a home folder or a
// kubeconfig path with a letter outside it into another path; this reads the system's
// own (UTF-16) block instead.
#pragma once

#include <optional>
#include <string>

namespace platform::environment {

// The variable's value (possibly empty), or nothing when it is not set.
std::optional<std::string> Get(const std::string& name);

}  // namespace platform::environment
