/*
 * Pins how errors are built, wrapped and compared, and how the formatter beneath them renders
 * text. Errorf joins the two: its verbs decide both the message and whether Is can still find the
 * inner error. The rest covers errno and path errors, Result conversions, Go-style quoting and the
 * message printed by Panic.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/base/format.h"

namespace platform {
namespace {

const Error ErrSentinel("no active sessions");

TEST(Error, WrapKeepsIdentityAndVerbVKeepsOnlyText) {
  // Two levels of %w, so Is has to follow the chain through the middle error to reach the
  // sentinel.
  Error wrapped = Errorf("outer: %w", Errorf("middle: %w", ErrSentinel));
  EXPECT_EQ(wrapped.Message(), "outer: middle: no active sessions");
  EXPECT_TRUE(Is(wrapped, ErrSentinel));

  // The outer %v copies only the text, which cuts the chain there even though the inner error was
  // wrapped with %w.
  Error flattened = Errorf("outer: %v", Errorf("middle: %w", ErrSentinel));
  EXPECT_EQ(flattened.Message(), "outer: middle: no active sessions");
  EXPECT_FALSE(Is(flattened, ErrSentinel));

  // Identity, not text: a new error with the same words is a different error.
  EXPECT_FALSE(Is(Error("no active sessions"), ErrSentinel));
  EXPECT_TRUE(Is(ErrSentinel, ErrSentinel));
}

TEST(Error, UnwrapWalksOneLevel) {
  Error inner("inner");
  Error outer = Errorf("ctx: %w", inner);
  ASSERT_TRUE(outer.Unwrap().has_value());
  EXPECT_TRUE(Is(*outer.Unwrap(), inner));
  // An error that wraps nothing ends the chain with an empty optional.
  EXPECT_FALSE(inner.Unwrap().has_value());
}

TEST(Error, NotExistConditionFromErrnoAndPathErrors) {
  Error enoent = ErrnoError(ENOENT);
  EXPECT_EQ(enoent.Message(), "no such file or directory");
  // ENOENT matches ErrNotExist although their messages differ, so callers can test the condition
  // without comparing text.
  EXPECT_TRUE(Is(enoent, ErrNotExist));
  EXPECT_FALSE(Is(ErrnoError(EACCES), ErrNotExist));
  EXPECT_EQ(ErrnoError(EACCES).Message(), "permission denied");

  Error path = PathError("open", "/nope", ErrNotExist);
  EXPECT_EQ(path.Message(), "open /nope: file does not exist");
  EXPECT_TRUE(Is(Errorf("failed to open file: %w", path), ErrNotExist));

  // Here the match has to pass through the path error and then the errno error, where the earlier
  // path error held ErrNotExist directly.
  Error os_path = PathError("open", "/etc/missing", enoent);
  EXPECT_TRUE(Is(os_path, ErrNotExist));
}

TEST(Error, OptionalErrorIs) {
  std::optional<Error> none;
  // An empty optional means no error, so it matches no sentinel.
  EXPECT_FALSE(Is(none, ErrEOF));
  std::optional<Error> eof = ErrEOF;
  EXPECT_TRUE(Is(eof, ErrEOF));
}

TEST(Result, ErrorConvertsToFailedResult) {
  auto fails = []() -> Result<int> { return Errorf("bad %d", 7); };
  auto succeeds = []() -> Result<int> { return 3; };
  // For Result<>, an empty brace list is success; failure needs an Error.
  auto nothing = []() -> Result<> { return {}; };
  ASSERT_FALSE(fails());
  EXPECT_EQ(fails().error().Message(), "bad 7");
  EXPECT_EQ(*succeeds(), 3);
  EXPECT_TRUE(nothing());
}

struct FormatCase {
  std::string got;
  std::string want;
};

TEST(Format, Verbs) {
  Error err("boom");
  std::optional<Error> absent;
  // Width 5 pads "ab" with three spaces, on the left by default and on the right with a minus
  // sign. Argument mismatches do not fail: they show up in the text as MISSING or EXTRA, and an
  // int is reported there as int64. The last case is the largest 64-bit unsigned value, which
  // would print as -1 if treated as signed.
  const FormatCase cases[] = {
      {Sprintf("%s and %d", "text", 42), "text and 42"},
      {Sprintf("%v|%v|%v|%v", "s", -5, true, err), "s|-5|true|boom"},
      {Sprintf("%v", absent), "<nil>"},
      {Sprintf("%q flag not specified", "type"), "\"type\" flag not specified"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("[%5s][%-5s]", "ab", "ab"), "[   ab][ab   ]"},
      {Sprintf("%T", err), "error"},
      {Sprintf("%T", TypeName{"*embedfs.Entry"}), "*embedfs.Entry"},
      {Sprintf("missing %s"), "missing %!s(MISSING)"},
      {Sprintf("extra", 1), "extra%!(EXTRA int64=1)"},
      {Sprintf("%d", static_cast<std::uint64_t>(18446744073709551615ULL)), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, QuoteLikeGo) {
  const FormatCase cases[] = {
      {Quote(""), "\"\""},
      {Quote("ClientConfig"), "\"ClientConfig\""},
      {Quote("a\"b\\c"), "\"a\\\"b\\\\c\""},
      {Quote("line\nnext\ttab\r\a\b\f\v"), "\"line\\nnext\\ttab\\r\\a\\b\\f\\v\""},
      {Quote(std::string("nul\0x", 5)), "\"nul\\x00x\""},
      {Quote("\x7f"), "\"\\x7f\""},
      {Quote("caf\xc3\xa9 \xe2\x9c\x93"), "\"caf\xc3\xa9 \xe2\x9c\x93\""},  // printable UTF-8 kept
      {Quote("\xff"), "\"\\xff\""},                                         // invalid byte
      {Quote("\xc2\xa0"), "\"\\u00a0\""},                                   // no-break space
      {Quote("\xc2\x85"), "\"\\u0085\""},                                   // C1 control
      {Quote("\xef\xbb\xbf"), "\"\\ufeff\""},                               // byte-order mark
      {Quote("\xf3\xb0\x80\x80"), "\"\\U000f0000\""},                       // private use
      {Quote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\""},                       // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ErrorfWrapsFirstWVerbOnly) {
  Error a("a");
  Error b("b");
  Error both = Errorf("%w then %v", a, b);
  EXPECT_EQ(both.Message(), "a then b");
  EXPECT_TRUE(Is(both, a));
  EXPECT_FALSE(Is(both, b));
}

// EXPECT_DEATH runs the statement in a child process and matches the pattern against its stderr,
// so the test program itself survives.
TEST(PanicDeathTest, StopsWithMessage) { EXPECT_DEATH(Panic("unexpected type int"), "panic: unexpected type int"); }

}  // namespace
}  // namespace platform
