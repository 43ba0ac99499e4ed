#include "platform/base/dynlib.h"

#include <dlfcn.h>

#include "platform/base/format.h"

namespace platform::dynlib {

namespace {

std::string LoaderMessage() {
  const char* message = ::dlerror();
  return message != nullptr ? message : "unknown dynamic loader error";
}

}  // namespace

Result<Library> Library::Open(const std::string& soname) {
  // RTLD_LOCAL keeps the library's symbols out of the global namespace, so loading it
  // cannot change which definitions other code in the process binds to.
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Errorf("%s could not be loaded: %s", soname, LoaderMessage());
  return Library(handle, soname);
}

Result<void*> Library::Address(const char* symbol) const {
  ::dlerror();
  void* address = ::dlsym(handle_, symbol);
  if (address == nullptr) {
    return Errorf("%s has no symbol %s: %s", name_, symbol, LoaderMessage());
  }
  return address;
}

}  // namespace platform::dynlib
