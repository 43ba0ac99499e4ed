/*
 * Opens the installed zlib through Library::Open, resolves symbols into typed function pointers,
 * and pins the start of the messages for a library that cannot be loaded and a symbol that cannot
 * be found.
 */
#include "platform/base/dynlib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "testkit/matchers.h"

namespace platform::dynlib {
namespace {

using ::testing::StartsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;

TEST(Dynlib, ResolvesTypedFunctionsAndCallsThem) {
  Result<Library> lib = Library::Open("libz.so.1");
  ASSERT_THAT(lib, Succeeds());
  decltype(&::zlibVersion) version = nullptr;
  ASSERT_TRUE(lib->Resolve("zlibVersion", version));
  // The left side comes from the loaded library and the right from the header, so both must be of
  // the same zlib version.
  EXPECT_EQ(std::string(version()), std::string(ZLIB_VERSION));
}

TEST(Dynlib, NamesTheMissingLibraryOrSymbol) {
  Result<Library> missing = Library::Open("libkestrel-does-not-exist.so.9");
  EXPECT_THAT(missing, FailsWithMessage(StartsWith(
                           "libkestrel-does-not-exist.so.9 could not be loaded: libkestrel-does-not-exist.so.9: ")));

  Result<Library> lib = Library::Open("libz.so.1");
  ASSERT_TRUE(lib);
  decltype(&::zlibVersion) fn = nullptr;
  Result<> r = lib->Resolve("kestrel_no_such_symbol", fn);
  EXPECT_THAT(r, FailsWithMessage(StartsWith("libz.so.1 has no symbol kestrel_no_such_symbol: ")));
  // A failed Resolve must leave the pointer null.
  EXPECT_EQ(fn, nullptr);
}

}  // namespace
}  // namespace platform::dynlib
