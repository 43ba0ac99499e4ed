#include <stdlib.h>
#include <windows.h>

#include <memory>

#include "testkit/env.h"
#include "testkit/wide.h"

namespace testkit {

using detail::Wide;

bool EnvHoldsEmptyValues() { return false; }

bool EnvNamesAreCaseSensitive() { return false; }

namespace detail {

// _wputenv_s changes the C runtime's copies, which getenv reads, and the process's own
// environment block, which GetEnvironmentVariableW and child processes read; in UTF-16,
// so that UTF-8 values reach the block whole. The runtime's copy cannot hold an empty
// value: an empty one removes the variable, as `set NAME=` does in cmd.
void SetVar(const std::string& name, const std::string& value) {
  ::_wputenv_s(Wide(name).c_str(), Wide(value).c_str());
}

void UnsetVar(const std::string& name) { ::_wputenv_s(Wide(name).c_str(), L""); }

std::vector<std::string> VarNames() {
  struct Freer {
    void operator()(wchar_t* block) const { FreeEnvironmentStringsW(block); }
  };
  std::vector<std::string> names;
  const std::unique_ptr<wchar_t, Freer> block(GetEnvironmentStringsW());
  for (const wchar_t* e = block.get(); e != nullptr && *e != L'\0'; e += std::wstring_view(e).size() + 1) {
    std::wstring_view entry(e);
    // Windows keeps per-drive directories as "=C:=C:\\dir": no variable of anyone's.
    if (entry.starts_with(L'=')) continue;
    names.push_back(Narrow(std::wstring(entry.substr(0, entry.find(L'=')))));
  }
  return names;
}

}  // namespace detail
}  // namespace testkit
