/*
 * Takes the home directory from HOME; when that is unset or empty, KubeHome fails and UserHome
 * gives an empty string.
 */
#include "platform/base/home.h"

#include <cstdlib>

namespace platform::home {

Result<std::string> KubeHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined");
  return std::string(home);
}

std::string UserHome(const EnvLookup& env) { return env("HOME").value_or(""); }

char PathListSeparator() { return ':'; }

}  // namespace platform::home
