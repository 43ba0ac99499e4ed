/*
 * Checks run-time loading against zlib with plain gtest assertions: a symbol is resolved and
 * called, then a missing library and a missing symbol must each give an error that names them.
 */
#include "platform/internal/dynlib.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace platform::dynlib {
namespace {

TEST(Dynlib, ResolvesTypedFunctionsAndCallsThem) {
  Result<Library> lib = Library::Open("libz.so.1");
  // The streamed error() is evaluated only when the assertion fails, so it is never asked of a
  // successful result.
  ASSERT_TRUE(lib) << lib.error().Message();
  decltype(&::zlibVersion) version = nullptr;
  ASSERT_TRUE(lib->Resolve("zlibVersion", version));
  EXPECT_EQ(std::string(version()), std::string(ZLIB_VERSION));
}

TEST(Dynlib, NamesTheMissingLibraryOrSymbol) {
  Result<Library> missing = Library::Open("libkestrel-does-not-exist.so.9");
  // Fatal on purpose: the next check reads error(), which needs a failed result.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with(
      "libkestrel-does-not-exist.so.9 could not be loaded: libkestrel-does-not-exist.so.9: "))
      << missing.error().Message();

  Result<Library> lib = Library::Open("libz.so.1");
  ASSERT_TRUE(lib);
  decltype(&::zlibVersion) fn = nullptr;
  Result<> r = lib->Resolve("kestrel_no_such_symbol", fn);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("libz.so.1 has no symbol kestrel_no_such_symbol: "))
      << r.error().Message();
  EXPECT_EQ(fn, nullptr);
}

}  // namespace
}  // namespace platform::dynlib
