/*
 * Decides what type a scalar's text stands for, and converts between numeric text and numbers.
 * ResolveScalar is the way in: an explicit tag goes to ResolveTagged, an untagged plain scalar to
 * ResolvePlain, and other styles are text. ResolvePlain looks in the word table, then tries
 * ParseInteger and finally the float check, so the order of these steps settles ambiguous text.
 * FloatValue parses the text again once the type is known. The two ResolvesAsNonText functions
 * stand apart from that path and test text against YAML 1.2 and 1.1 rules. No function keeps state
 * between calls.
 */
#include "platform/yaml/internal/yaml_scalar.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/base/strings.h"

namespace platform::yaml {

namespace {

// Tags are compared in this full form, to which libyaml expands shorthands such as !!null.
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct Special {
  std::string_view text;
  Type type;
};

// The words a plain scalar is looked up in before anything else.
constexpr Special kSpecials[] = {
    {"", Type::kNull},       {"~", Type::kNull},      {"null", Type::kNull},   {"Null", Type::kNull},
    {"NULL", Type::kNull},   {"y", Type::kBool},      {"Y", Type::kBool},      {"yes", Type::kBool},
    {"Yes", Type::kBool},    {"YES", Type::kBool},    {"n", Type::kBool},      {"N", Type::kBool},
    {"no", Type::kBool},     {"No", Type::kBool},     {"NO", Type::kBool},     {"true", Type::kBool},
    {"True", Type::kBool},   {"TRUE", Type::kBool},   {"false", Type::kBool},  {"False", Type::kBool},
    {"FALSE", Type::kBool},  {"on", Type::kBool},     {"On", Type::kBool},     {"ON", Type::kBool},
    {"off", Type::kBool},    {"Off", Type::kBool},    {"OFF", Type::kBool},    {".nan", Type::kFloat},
    {".NaN", Type::kFloat},  {".NAN", Type::kFloat},  {".inf", Type::kFloat},  {".Inf", Type::kFloat},
    {".INF", Type::kFloat},  {"+.inf", Type::kFloat}, {"+.Inf", Type::kFloat}, {"+.INF", Type::kFloat},
    {"-.inf", Type::kFloat}, {"-.Inf", Type::kFloat}, {"-.INF", Type::kFloat},
};

const Special* FindSpecial(std::string_view s) {
  // The longest words in the table have five characters, such as "false" and "-.inf". A longer
  // entry would need this limit raised, or it would not be found.
  if (s.size() > 5) return nullptr;
  for (const Special& sp : kSpecials) {
    if (sp.text == s) return &sp;
  }
  return nullptr;
}

}  // namespace

// Repeats the true words of kSpecials, and the two lists must stay in step. False means only "not
// a true word", so the caller has to know already that the text is a boolean.
bool IsTrueWord(std::string_view s) {
  for (std::string_view w : {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    if (s == w) return true;
  }
  return false;
}

// Drops every underscore wherever it stands, so "1__0_" becomes "10".
std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}
// Expects text without underscores, since one makes it fail. r.ok is set only at the very end, so
// each early return reports failure.
IntValue ParseInteger(std::string_view s) {
  IntValue r;
  if (s.empty()) return r;
  bool neg = false;
  bool signed_text = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    signed_text = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return r;
  int base = 10;
  // A prefix counts only with at least one character after it. Otherwise a leading zero means
  // octal: "017" is 15, a lone "0" leaves no digits and gives 0, and "0x" fails because 'x' is no
  // octal digit.
  if (s[0] == '0') {
    if (s.size() >= 3 && ToLower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && ToLower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && ToLower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (IsDigit(c)) {
      d = c - '0';
    } else if (ToLower(c) >= 'a' && ToLower(c) <= 'z') {
      // Letters map to 10 through 35 whatever the base; the comparison with base below rejects
      // those that do not belong, such as 'g' (16) in hexadecimal.
      d = ToLower(c) - 'a' + 10;
    } else {
      return r;
    }
    if (d >= base) return r;
    // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. In base
    // 10 with v at 1844674407370955161, a next digit of 5 just fits and a 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) /
                static_cast<std::uint64_t>(base)) {
      return r;  // beyond 64 bits
    }
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    // The negative range reaches one further than the positive. That last value,
    // -9223372036854775808, is returned as a constant because its magnitude does not fit in
    // int64_t and could not be negated there.
    if (v > kMaxSigned + 1) return r;
    r.i = v == kMaxSigned + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  } else if (v > kMaxSigned) {
    // Only unsigned text may use the upper half of the 64-bit range: "9223372036854775808" is
    // accepted, the same digits after a '+' are not.
    if (signed_text) return r;
    r.is_unsigned = true;
    r.u = v;
  } else {
    r.i = static_cast<std::int64_t>(v);
  }
  r.ok = true;
  return r;
}

namespace {

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool MatchesFloatSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
    // Digits are needed on at least one side of the point: "5." and ".5" pass, "." does not.
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    // An exponent mark without digits, as in "1e" or "1e+", is refused.
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// strtod on text already checked by MatchesFloatSyntax. Overflow is not a number (the
// text stays text); underflow reads as zero.
std::optional<double> ParseFloatText(std::string_view s) {
  // strtod needs a terminating null, which a string_view does not promise.
  std::string copy(s);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  // ERANGE is also set on underflow, so the infinity test tells them apart: "1e999" gives nullopt,
  // "1e-999" a value at or near zero.
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  return d;
}

std::optional<double> SpecialFloat(std::string_view s) {
  // NaN takes no sign here, so "-.nan" is not special, while infinity may have either sign.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    std::string_view rest = s.substr(1);
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
      return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") return std::numeric_limits<double>::infinity();
  return std::nullopt;
}

}  // namespace

bool ResolvesAsNonTextV12(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return true;
  // Tests whether a value is present, not what it is, so NaN counts as a match.
  if (SpecialFloat(s)) return true;
  if (MatchesFloatSyntax(s)) return true;  // covers [-+]?[0-9]+ too
  auto all = [](std::string_view d, auto pred) { return !d.empty() && std::all_of(d.begin(), d.end(), pred); };
  // These prefixes take no sign and need at least one digit: "0o17" matches, while "0o", "0o18"
  // and "-0o17" do not.
  if (s.starts_with("0o")) return all(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  if (s.starts_with("0x"))
    return all(s.substr(2), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  return false;
}

bool ResolvesAsNonTextV11Only(std::string_view s) {
  if (s == "=" || s == "<<") return true;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view body = s.substr(i);
  // Sexagesimal: [1-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
  if (!body.empty() && body[0] >= '1' && body[0] <= '9' && body.find(':') != std::string_view::npos) {
    // The first digit was checked by the condition above, so scanning starts at the second.
    size_t k = 1;
    while (k < body.size() && (IsDigit(body[k]) || body[k] == '_')) ++k;
    bool groups = false;
    while (k < body.size() && body[k] == ':') {
      ++k;
      size_t start = k;
      while (k < body.size() && IsDigit(body[k]) && k - start < 2) ++k;
      size_t n = k - start;
      // A group of two digits must stay below 60: "12:30:45" passes, "12:75" fails because '7' is
      // above '5'. Clearing `groups` also discards groups accepted earlier.
      if (n == 0 || (n == 2 && body[start] > '5')) {
        groups = false;
        break;
      }
      groups = true;
    }
    if (groups) {
      if (k < body.size() && body[k] == '.') {
        ++k;
        while (k < body.size() && (IsDigit(body[k]) || body[k] == '_')) ++k;
      }
      // All the text must be used up. In "12:345" the group takes "34" and the leftover '5'
      // prevents a match.
      if (k == body.size()) return true;
    }
  }
  // Float as the 1.1 repository writes it: ([0-9][0-9_]*)?\.[0-9._]*([eE][-+][0-9]+)?
  {
    size_t k = 0;
    if (k < body.size() && IsDigit(body[k])) {
      while (k < body.size() && (IsDigit(body[k]) || body[k] == '_')) ++k;
    }
    // The point is required, but digits around it are not, and more points may follow: "1_000.5",
    // "1.2.3" and a lone "." all match.
    if (k < body.size() && body[k] == '.') {
      ++k;
      while (k < body.size() && (IsDigit(body[k]) || body[k] == '.' || body[k] == '_')) ++k;
      if (k == body.size()) return true;
      if (body[k] == 'e' || body[k] == 'E') {
        ++k;
        // The exponent needs an explicit sign in this form, so "1_0.5e+3" matches and "1_0.5e3"
        // does not.
        if (k < body.size() && (body[k] == '+' || body[k] == '-')) {
          ++k;
          size_t start = k;
          while (k < body.size() && IsDigit(body[k])) ++k;
          if (k > start && k == body.size()) return true;
        }
      }
    }
  }
  // Timestamp: [0-9]{4}-[0-9]{1,2}-[0-9]{1,2} and anything after it. Anything that
  // starts like a date is quoted; a false positive only costs two quotes.
  if (s.size() >= 8 && IsDigit(s[0]) && IsDigit(s[1]) && IsDigit(s[2]) && IsDigit(s[3]) && s[4] == '-' &&
      IsDigit(s[5])) {
    return true;
  }
  return false;
}

Type ResolvePlain(std::string_view s) {
  if (const Special* sp = FindSpecial(s)) return sp->type;
  if (s == "<<") return Type::kStr;
  // Reading s[0] relies on the table lookup above, which has already returned for empty text.
  char c = s[0];
  if (IsDigit(c) || c == '+' || c == '-') {
    // Most text that starts like a number (base64 data, versions) has a character no
    // number can hold; rule it out before copying.
    constexpr std::string_view kNumberChars = "0123456789abcdefABCDEFxXoO+-._";
    if (s.find_first_not_of(kNumberChars) != std::string_view::npos) return Type::kStr;
    std::string plain = WithoutUnderscores(s);
    // Integers go first because plain decimal ones also match the float syntax. Digits beyond 64
    // bits fail here and become a float: "18446744073709551616" is kFloat, while "1_000" is kInt.
    if (ParseInteger(plain).ok) return Type::kInt;
    if (MatchesFloatSyntax(plain) && ParseFloatText(plain)) return Type::kFloat;
    return Type::kStr;
  }
  if (c == '.') {
    // Only a fraction such as ".5" or ".5e3"; underscores are not allowed here.
    if (MatchesFloatSyntax(s) && ParseFloatText(s)) return Type::kFloat;
  }
  return Type::kStr;
}
namespace {

// The type of a scalar with an explicit tag: a core tag is honoured when the text fits
// it (an integer also fits !!float); otherwise the scalar is text.
Type ResolveTagged(std::string_view text, std::string_view tag) {
  Type want;
  if (tag == kTagNull) {
    want = Type::kNull;
  } else if (tag == kTagBool) {
    want = Type::kBool;
  } else if (tag == kTagInt) {
    want = Type::kInt;
  } else if (tag == kTagFloat) {
    want = Type::kFloat;
  } else {
    // A tag outside the four, including one defined by an application, makes the scalar text
    // whatever it contains.
    return Type::kStr;
  }
  Type got = ResolvePlain(text);
  // `!!float 3` is a float although "3" alone is an integer; `!!int abc` falls through to text.
  if (got == want || (want == Type::kFloat && got == Type::kInt)) return want;
  return Type::kStr;
}

}  // namespace

Type ResolveScalar(std::string_view text, Style style, std::string_view tag) {
  // The tag is looked at before the style, so `!!int "3"` is an integer although the untagged "3"
  // in quotes is text.
  if (!tag.empty()) return ResolveTagged(text, tag);
  if (style == Style::kPlain) return ResolvePlain(text);
  return Type::kStr;
}

std::string FormatFloat(double d, bool for_yaml) {
  // The two spellings differ on purpose of use: only the for_yaml forms are words that kSpecials
  // recognises as floats.
  if (std::isnan(d)) return for_yaml ? ".nan" : "NaN";
  if (std::isinf(d)) {
    if (for_yaml) return d < 0 ? "-.inf" : ".inf";
    return d < 0 ? "-Inf" : "+Inf";
  }
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double.
  // That is at most 24 characters, well within the buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  if (for_yaml && s.find_first_of(".") == std::string::npos) {
    // "1" or "1e+21" would read back as an integer or, under YAML 1.1, as text.
    size_t e = s.find('e');
    // The fraction has to go before an exponent: "1e+21" becomes "1.0e+21", while "1" has no 'e'
    // and gets ".0" at its end.
    s.insert(e == std::string::npos ? s.size() : e, ".0");
  }
  return s;
}
std::optional<double> FloatValue(const Node& n) {
  if (n.type() == Type::kInt) {
    // Underscores are removed just as ResolvePlain did when it chose the type; ParseInteger would
    // reject them.
    IntValue v = ParseInteger(WithoutUnderscores(n.text()));
    if (!v.ok) return std::nullopt;
    // Integers beyond 2^53 may be rounded, as a double cannot hold all of them exactly.
    return v.is_unsigned ? static_cast<double>(v.u) : static_cast<double>(v.i);
  }
  if (n.type() != Type::kFloat) return std::nullopt;
  // The special words must be caught first, because strtod does not understand their leading
  // point.
  if (auto sp = SpecialFloat(n.text())) return sp;
  std::string plain = WithoutUnderscores(n.text());
  if (!plain.empty() && plain[0] == '.') plain.insert(plain.begin(), '0');
  return ParseFloatText(plain);
}

}  // namespace platform::yaml
