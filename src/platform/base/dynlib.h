// Loading a system shared library on first use and taking typed function pointers
// from it.
//
// Heavy libraries (libcurl and the OpenSSL it pulls in) cost a process start more
// than the whole of a token run, so the executable never links them: the code that
// needs one loads it here, once, and calls through a table whose member types come
// from the library's own header declarations (`decltype(&::curl_easy_init)`), so a
// mismatch between our calls and the library's signatures fails to compile.
#pragma once

#include <string>
#include <type_traits>

#include "platform/base/error.h"

namespace platform::dynlib {

// A loaded library. It stays mapped until the process ends, so the pointers resolved
// from it never dangle.
class Library {
 public:
  // Loads `soname` (e.g. "libcurl.so.4") with the dynamic loader's search rules.
  // Fails with "<soname> could not be loaded: <loader message>".
  static Result<Library> Open(const std::string& soname);

  const std::string& Name() const { return name_; }

  // The address of `symbol`; fails with "<soname> has no symbol <symbol>: ...".
  Result<void*> Address(const char* symbol) const;

  // Stores the function `symbol` in `fn`, whose type is the pointer type of the
  // declaration the caller compiled against.
  template <typename Fn>
  requires std::is_pointer_v<Fn> && std::is_function_v<std::remove_pointer_t<Fn>> Result<> Resolve(const char* symbol,
                                                                                                   Fn& fn)
  const {
    Result<void*> address = Address(symbol);
    if (!address) return address.error();
    fn = reinterpret_cast<Fn>(*address);
    return {};
  }

 private:
  Library(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* handle_;
  std::string name_;
};

// A function table loaded once per process: the first call opens `soname` and lets
// `fill` resolve the table's members (and check the library); every later call returns
// the same table, or the same error. A function-local static keeps the loading off the
// start-up path and makes threads that race to the first use load it exactly once.
template <typename Api>
Result<const Api*> LoadTable(const char* soname, Result<> (*fill)(const Library&, Api&)) {
  static const Result<Api> table = [&]() -> Result<Api> {
    Result<Library> lib = Library::Open(soname);
    if (!lib) return lib.error();
    Api api;
    if (Result<> filled = fill(*lib, api); !filled) return filled.error();
    return api;
  }();
  if (!table) return table.error();
  return &*table;
}

}  // namespace platform::dynlib
