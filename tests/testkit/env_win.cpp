#include <stdlib.h>

#include "testkit/env.h"

namespace testkit {

bool EnvHoldsEmptyValues() { return false; }

namespace detail {

// _putenv_s changes the C runtime's copy, which getenv reads, and the process's own
// environment block, which child processes get. The runtime's copy cannot hold an empty
// value: an empty one removes the variable, as `set NAME=` does in cmd.
void SetVar(const std::string& name, const std::string& value) { ::_putenv_s(name.c_str(), value.c_str()); }

void UnsetVar(const std::string& name) { ::_putenv_s(name.c_str(), ""); }

std::vector<std::string> VarNames() {
  std::vector<std::string> names;
  for (char** e = _environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Windows keeps per-drive directories as "=C:=C:\\dir": no variable of anyone's.
    if (entry.starts_with('=')) continue;
    names.emplace_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

}  // namespace detail
}  // namespace testkit
