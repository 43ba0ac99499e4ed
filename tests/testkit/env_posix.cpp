/*
 * Carries out ScopedEnv's changes with setenv and unsetenv, and lists names from environ.
 */
#include <stdlib.h>

#include "testkit/env.h"

extern char** environ;

namespace testkit {

bool EnvHoldsEmptyValues() { return true; }

bool EnvNamesAreCaseSensitive() { return true; }

namespace detail {

void SetVar(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void UnsetVar(const std::string& name) { ::unsetenv(name.c_str()); }

std::vector<std::string> VarNames() {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Cuts at the first '=': "A=b=c" gives "A". Without one, find returns npos and the whole entry
    // is kept.
    names.emplace_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

}  // namespace detail
}  // namespace testkit
