#include <windows.h>

#include "platform/base/environment.h"
#include "platform/base/wide.h"

namespace platform::environment {

std::optional<std::string> Get(const std::string& name) {
  Result<std::wstring> wide_name = wide::FromUtf8(name);
  if (!wide_name || wide_name->empty()) return std::nullopt;
  // The value can change between the size query and the read (another thread sets it):
  // read again until it fits.
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return wide::ToUtf8(value);
    }
    value.resize(n);
  }
}

}  // namespace platform::environment
