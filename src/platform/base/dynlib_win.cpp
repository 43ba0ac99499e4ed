#include <windows.h>

#include "platform/base/dynlib.h"
#include "platform/base/format.h"
#include "platform/base/wide.h"

namespace platform::dynlib {

Result<Library> Library::Open(const std::string& soname) {
  Result<std::wstring> name = wide::FromUtf8(soname);
  if (!name) return Errorf("%s could not be loaded: %v", soname, name.error());
  // Only the system's own directory: a library of the same name in the working
  // directory or on PATH must never be the one loaded.
  HMODULE handle = LoadLibraryExW(name->c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (handle == nullptr) return Errorf("%s could not be loaded: %s", soname, wide::SystemMessage(GetLastError()));
  return Library(reinterpret_cast<void*>(handle), soname);
}

Result<void*> Library::Address(const char* symbol) const {
  FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), symbol);
  if (address == nullptr) {
    return Errorf("%s has no symbol %s: %s", name_, symbol, wide::SystemMessage(GetLastError()));
  }
  return reinterpret_cast<void*>(address);
}

}  // namespace platform::dynlib
