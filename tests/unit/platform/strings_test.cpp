#include "platform/base/strings.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Strings, CaseFoldingIsASCIIOnly) {
  EXPECT_EQ(ToLower("Content-TYPE: X"), "content-type: x");
  // Bytes past ASCII are never folded, whatever the locale would say of them.
  EXPECT_EQ(ToLower("\xC4\xD6"), "\xC4\xD6");
  EXPECT_TRUE(EqualFold("Transfer-Encoding", "transfer-ENCODING"));
  EXPECT_FALSE(EqualFold("\xC4", "\xE4"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_FALSE(EqualFold("[", "{"));  // 0x5B and 0x7B differ by the case bit but are not letters
}

TEST(Strings, TrimmingTakesOnlyTheCutset) {
  struct Case {
    std::string_view in, left, right, both;
  } cases[] = {
      {"", "", "", ""},
      {" \t ", "", "", ""},
      {" a b\t", "a b\t", " a b", "a b"},
      {"\r\na\r\n", "\r\na\r\n", "\r\na\r\n", "\r\na\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimLeft(c.in, " \t"), c.left) << c.in;
    EXPECT_EQ(TrimRight(c.in, " \t"), c.right) << c.in;
    EXPECT_EQ(Trim(c.in, " \t"), c.both) << c.in;
  }
  EXPECT_EQ(TrimSpace("\v\f\r\n\t x y \t\n\r\f\v"), "x y");
  EXPECT_EQ(TrimSpace("\xC2\xA0x"), "\xC2\xA0x");  // no-break space is not ASCII white space
}

TEST(Strings, ExcerptsAreOneBoundedLine) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 8, ""},
      {"a\r\n\r\nb\tc\x7f", 64, "a b c"},
      {"\nnested\n", 64, "nested"},
      {"{\n  \"a\": 1,\r\n  \"b\": 2\n}", 64, "{ \"a\": 1, \"b\": 2 }"},
      {"0123456789", 10, "0123456789"},
      {"0123456789", 4, "0123... [6 more bytes not shown]"},
      // "é" is two bytes; a cut inside it steps back to before it.
      {"ab\xC3\xA9"
       "cd",
       3, "ab... [4 more bytes not shown]"},
      {"a\nb\nc\nd", 4, "a b... [3 more bytes not shown]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Excerpt(c.in, c.max), c.want) << c.in;
  EXPECT_EQ(Excerpt(std::string(10000, 'x')).size(),
            kExcerptBytes + std::string("... [9488 more bytes not shown]").size());
  EXPECT_EQ(OneLine("Error: a\n\nb\r"), "Error: a b ");
}

TEST(Printable, ControlCharactersAndBrokenUTF8BecomeQuestionMarks) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"prod-eu", "prod-eu"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x94\x91",
       "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x94\x91"},  // é, a check mark, a key
      {"a\x1b]0;owned\x07"
       "b",
       "a?]0;owned?b"},  // ESC and BEL
      {"a\tb\nc\rd\x7f"
       "e",
       "a?b?c?d?e"},
      {"\xc2\x9b"
       "31m",
       "?31m"},  // U+009B, the 8-bit CSI
      {"\x9b"
       "31m",
       "?31m"},                                                   // the same byte alone is no UTF-8
      {"\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80", "?? ??? ????"},  // overlong, surrogate, beyond U+10FFFF
      {"cut \xe2\x9c", "cut ??"},
      {std::string_view("nul\0!", 5), "nul?!"},
      // RLO, LRE and PDF, then LRI and PDI; the neighbours of both ranges stay
      {"evil\xe2\x80\xaetxt.exe", "evil?txt.exe"},
      {"\xe2\x80\xaa"
       "a\xe2\x80\xac \xe2\x81\xa6"
       "b\xe2\x81\xa9",
       "?a? ?b?"},
      {"\xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa", "\xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa"},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace platform
