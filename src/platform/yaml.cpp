/*
 * Turns YAML text into Node trees and back, and converts trees to and from JSON. Parsing pulls
 * events from libyaml: a scalar's type follows from its text, style and tag, and collections grow
 * on a stack until their end event hands them to the parent. Non-null scalars keep their text, and
 * numbers are worked out from it on demand, so 0x1F is written back as 0x1F. The writer consults
 * the parser's own resolver plus stricter YAML 1.1 and 1.2 checks before leaving text unquoted, so
 * a change to the resolver affects both directions.
 */
#include "platform/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/base64.h"
#include "platform/format.h"

namespace platform::yaml {

namespace {

// Tags are compared in their long form because libyaml expands shorthands before reporting them:
// "!!int" arrives as "tag:yaml.org,2002:int".
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagMerge = "tag:yaml.org,2002:merge";

// Deeper documents are refused: copying, comparing and writing a tree recurse, and no
// configuration comes anywhere near this.
constexpr int kMaxDepth = 1000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ---------------------------------------------------------------------------------
// Scalar resolution.

struct Special {
  std::string_view text;
  Type type;
};

// The words a plain scalar is looked up in before anything else.
constexpr Special kSpecials[] = {
    {"", Type::kNull},      {"~", Type::kNull},     {"null", Type::kNull},  {"Null", Type::kNull},
    {"NULL", Type::kNull},  {"y", Type::kBool},     {"Y", Type::kBool},     {"yes", Type::kBool},
    {"Yes", Type::kBool},   {"YES", Type::kBool},   {"n", Type::kBool},     {"N", Type::kBool},
    {"no", Type::kBool},    {"No", Type::kBool},    {"NO", Type::kBool},    {"true", Type::kBool},
    {"True", Type::kBool},  {"TRUE", Type::kBool},  {"false", Type::kBool}, {"False", Type::kBool},
    {"FALSE", Type::kBool}, {"on", Type::kBool},    {"On", Type::kBool},    {"ON", Type::kBool},
    {"off", Type::kBool},   {"Off", Type::kBool},   {"OFF", Type::kBool},   {".nan", Type::kFloat},
    {".NaN", Type::kFloat}, {".NAN", Type::kFloat}, {".inf", Type::kFloat}, {".Inf", Type::kFloat},
    {".INF", Type::kFloat}, {"+.inf", Type::kFloat}, {"+.Inf", Type::kFloat}, {"+.INF", Type::kFloat},
    {"-.inf", Type::kFloat}, {"-.Inf", Type::kFloat}, {"-.INF", Type::kFloat},
};

const Special* FindSpecial(std::string_view s) {
  // The longest words in the table, such as "false" and "+.inf", have five characters, so longer
  // text skips the scan. A longer word added to the table needs this limit raised.
  if (s.size() > 5) return nullptr;
  for (const Special& sp : kSpecials) {
    if (sp.text == s) return &sp;
  }
  return nullptr;
}

// Meaningful just for text already resolved as a boolean, since whatever is not listed here counts
// as false. A new true word in kSpecials must be added here as well.
bool IsTrueWord(std::string_view s) {
  for (std::string_view w : {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    if (s == w) return true;
  }
  return false;
}

std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// An integer the way Kubernetes tools read one: optional sign, then 0x/0o/0b prefixes or
// a leading 0 for octal, else decimal. Underscores are removed by the caller.
struct IntValue {
  bool ok = false;
  bool is_unsigned = false;  // above the int64 range (no sign allowed there)
  // The value is in u when is_unsigned is set and in i otherwise. Neither means anything while ok
  // is false.
  std::int64_t i = 0;
  std::uint64_t u = 0;
};

// Collects the digits as an unsigned magnitude and applies the sign at the end, so the lowest
// int64 can be read although its magnitude does not fit one. An early return leaves ok false,
// which tells callers to try something else.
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
  // A prefix needs at least one digit after it, so "0x" falls to the octal branch and fails on the
  // 'x'. "0" leaves no digits and yields 0, and "017" yields 15. "08" fails as octal, and
  // ResolvePlain then takes it as a float.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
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
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Letters map to 10 through 35, and the base test below rejects those that are too large:
      // 'f' is 15, a digit in base 16 and an error in base 8.
      d = Lower(c) - 'a' + 10;
    } else {
      return r;
    }
    if (d >= base) return r;
    // The test runs before the multiplication, which would wrap silently. In base 10, with v at
    // 1844674407370955161, a next digit of 5 still fits and gives the uint64 maximum, while 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) /
                static_cast<std::uint64_t>(base)) {
      return r;  // beyond 64 bits
    }
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    // A negative magnitude may be one larger than the positive maximum. That value,
    // 9223372036854775808, gets its own branch because it cannot be cast to int64 and negated.
    if (v > kMaxSigned + 1) return r;
    r.i = v == kMaxSigned + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  } else if (v > kMaxSigned) {
    // Past the int64 range a sign makes the text no integer: 9223372036854775808 is unsigned, but
    // with a leading '+' it fails here and ResolvePlain makes it a float.
    if (signed_text) return r;
    r.is_unsigned = true;
    r.u = v;
  } else {
    r.i = static_cast<std::int64_t>(v);
  }
  r.ok = true;
  return r;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool MatchesFloatSyntax(std::string_view s) {
  // Walks the parts from left to right, and the text matches when i ends exactly at its end, so
  // trailing characters fail. Plain integers match as well, which is why callers that care test
  // for integers first.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
    // One side of the point may be empty but not both: "5." and ".5" are numbers, "." is not.
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// strtod on text already checked by MatchesFloatSyntax. Overflow is not a number (the
// text stays text); underflow reads as zero.
std::optional<double> ParseFloatText(std::string_view s) {
  // strtod needs a terminating NUL, which a view does not promise, hence the copy.
  std::string copy(s);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  // ERANGE is set for both directions, so the result decides. "1e400" gives infinity and is
  // refused, while "1e-400" gives a value near or at zero and is kept.
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  return d;
}

std::optional<double> SpecialFloat(std::string_view s) {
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

// The YAML 1.2 core schema, for deciding whether text may be written plain.
bool ResolvesAsNonTextV12(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return true;
  if (SpecialFloat(s)) return true;
  // This is a test of form alone, so "1e400" counts as a number here although ResolvePlain leaves
  // it as text. The writer quotes it for readers that would see infinity.
  if (MatchesFloatSyntax(s)) return true;  // covers [-+]?[0-9]+ too
  // At least one digit must follow the prefix, so a bare "0x" remains text.
  auto all = [](std::string_view d, auto pred) { return !d.empty() && std::all_of(d.begin(), d.end(), pred); };
  if (s.starts_with("0o")) return all(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  if (s.starts_with("0x")) return all(s.substr(2), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  return false;
}

// Forms the YAML 1.1 type repository gives a meaning that Kubernetes tools do not
// apply: sexagesimal numbers (1:20), floats such as "1.2.3" or ".", timestamps, and
// the value key "=". Readers that follow the repository literally must still read our
// text as text, so it is quoted.
bool ResolvesAsNonTextV11Only(std::string_view s) {
  // A plain "<<" key would be taken as a merge by Builder and by other readers, so a key that
  // really consists of those two characters has to be quoted.
  if (s == "=" || s == "<<") return true;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view body = s.substr(i);
  // Sexagesimal: [1-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
  if (!body.empty() && body[0] >= '1' && body[0] <= '9' && body.find(':') != std::string_view::npos) {
    // For "1:20" the first number ends at the colon and the group "20" runs to the end, so the
    // text is quoted. "1:75" has no valid group, because '7' is above '5', and can stay plain.
    size_t k = 1;
    while (k < body.size() && (IsDigit(body[k]) || body[k] == '_')) ++k;
    bool groups = false;
    while (k < body.size() && body[k] == ':') {
      ++k;
      size_t start = k;
      while (k < body.size() && IsDigit(body[k]) && k - start < 2) ++k;
      size_t n = k - start;
      // An empty group or a two-digit one above 59 spoils the whole match, even after earlier
      // groups were fine. A third digit stops the outer loop, and the end test then fails.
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
      if (k == body.size()) return true;
    }
  }
  // Float as the 1.1 repository writes it: ([0-9][0-9_]*)?\.[0-9._]*([eE][-+][0-9]+)?
  {
    // The point is required here, so digits and underscores alone do not match. "1.2.3" runs to
    // the end and is quoted, and an exponent counts only with a sign and at least one digit.
    size_t k = 0;
    if (k < body.size() && IsDigit(body[k])) {
      while (k < body.size() && (IsDigit(body[k]) || body[k] == '_')) ++k;
    }
    if (k < body.size() && body[k] == '.') {
      ++k;
      while (k < body.size() && (IsDigit(body[k]) || body[k] == '.' || body[k] == '_')) ++k;
      if (k == body.size()) return true;
      if (body[k] == 'e' || body[k] == 'E') {
        ++k;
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

}  // namespace

// Resolves untagged plain text in a fixed order: the word table, integer, float, and text when
// nothing else fits. The parser uses it to give types and the writer to decide on quotes, so the
// two agree.
Type ResolvePlain(std::string_view s) {
  if (const Special* sp = FindSpecial(s)) return sp->type;
  if (s == "<<") return Type::kStr;
  // Reading s[0] is in range because empty text has already been found in the table as a null.
  char c = s[0];
  if (IsDigit(c) || c == '+' || c == '-') {
    // Most text that starts like a number (base64 data, versions) has a character no
    // number can hold; rule it out before copying.
    constexpr std::string_view kNumberChars = "0123456789abcdefABCDEFxXoO+-._";
    if (s.find_first_not_of(kNumberChars) != std::string_view::npos) return Type::kStr;
    // Underscores are dropped wherever they stand, so "1_000" is the integer 1000. The node still
    // keeps the text with them, so later conversions must strip them again.
    std::string plain = WithoutUnderscores(s);
    // The integer test must come first, because the float syntax also matches bare digits and
    // would turn "42" into a float.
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
    return Type::kStr;
  }
  // The text is resolved as if it were plain whatever its style, so a quoted "5" tagged !!int is
  // an integer.
  Type got = ResolvePlain(text);
  // `!!float 3` becomes a float, while `!!int abc` falls back to text. Node::Scalar keeps the tag
  // in both cases.
  if (got == want || (want == Type::kFloat && got == Type::kInt)) return want;
  return Type::kStr;
}

// A tag outranks the style. Without one, just plain scalars are resolved, so a quoted "5" stays
// text.
Type ResolveScalar(std::string_view text, Style style, std::string_view tag) {
  if (!tag.empty()) return ResolveTagged(text, tag);
  if (style == Style::kPlain) return ResolvePlain(text);
  return Type::kStr;
}

// The two callers' needs differ: for_yaml gives text that YAML reads back as a float, the other
// form is what AsText hands out, where 1.0 reads "1" and infinity "+Inf".
std::string FormatFloat(double d, bool for_yaml) {
  if (std::isnan(d)) return for_yaml ? ".nan" : "NaN";
  if (std::isinf(d)) {
    if (for_yaml) return d < 0 ? "-.inf" : ".inf";
    return d < 0 ? "-Inf" : "+Inf";
  }
  // to_chars writes the shortest text that reads back as the same double, at most 24 characters,
  // so the buffer cannot run out.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  if (for_yaml && s.find_first_of(".") == std::string::npos) {
    // "1" or "1e+21" would read back as an integer or, under YAML 1.1, as text.
    size_t e = s.find('e');
    // The fraction goes before the exponent when there is one: "1" becomes "1.0" and "1e+21"
    // becomes "1.0e+21".
    s.insert(e == std::string::npos ? s.size() : e, ".0");
  }
  return s;
}

std::string Where(int line) { return line > 0 ? Sprintf("line %d: ", line) : std::string(); }

Error CannotRead(const Node& n, std::string_view into) {
  std::string what = n.IsScalar() ? Sprintf("%s `%s`", TypeName(n.type()), n.text()) : std::string(TypeName(n.type()));
  return Error(Sprintf("yaml: %scannot unmarshal %s into %s", Where(n.line()), what, into));
}

std::optional<double> FloatValue(const Node& n) {
  if (n.type() == Type::kInt) {
    // Integers go through ParseInteger so that their prefixes count: 0x10 gives 16 and 017 gives
    // 15. Large ones are rounded to the nearest double.
    IntValue v = ParseInteger(WithoutUnderscores(n.text()));
    if (!v.ok) return std::nullopt;
    return v.is_unsigned ? static_cast<double>(v.u) : static_cast<double>(v.i);
  }
  if (n.type() != Type::kFloat) return std::nullopt;
  if (auto sp = SpecialFloat(n.text())) return sp;
  std::string plain = WithoutUnderscores(n.text());
  if (!plain.empty() && plain[0] == '.') plain.insert(plain.begin(), '0');
  return ParseFloatText(plain);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kNull: return "!!null";
    case Type::kBool: return "!!bool";
    case Type::kInt: return "!!int";
    case Type::kFloat: return "!!float";
    case Type::kStr: return "!!str";
    case Type::kSeq: return "!!seq";
    case Type::kMap: return "!!map";
  }
  return "!!str";
}

// ---------------------------------------------------------------------------------
// Node.

Node::Node() = default;

Node Node::Null() { return Node(); }

// The type is set and not resolved, so Text("5") remains a string and the writer puts it in
// quotes.
Node Node::Text(std::string text) {
  Node n(Kind::kScalar, Type::kStr);
  n.text_ = std::move(text);
  return n;
}

Node Node::Int(std::int64_t value) {
  Node n(Kind::kScalar, Type::kInt);
  n.style_ = Style::kPlain;
  n.text_ = std::to_string(value);
  return n;
}

Node Node::Bool(bool value) {
  Node n(Kind::kScalar, Type::kBool);
  n.style_ = Style::kPlain;
  n.text_ = value ? "true" : "false";
  return n;
}

// Formatting for YAML keeps the type through a round trip: 1 is stored as "1.0", which does not
// read back as an integer.
Node Node::Float(double value) {
  Node n(Kind::kScalar, Type::kFloat);
  n.style_ = Style::kPlain;
  n.text_ = FormatFloat(value, true);
  return n;
}

// Builds a scalar as the parser would from its text, style and tag. The result may be a null node
// and not a scalar, so callers cannot count on IsScalar.
Node Node::Scalar(std::string text, Style style, std::string tag) {
  // The non-specific tag "!" only says "do not resolve": the scalar is text.
  if (tag == "!") {
    tag.clear();
    // Any style but plain makes ResolveScalar return text for an untagged scalar, so `! 5` is the
    // string "5".
    if (style == Style::kPlain) style = Style::kAny;
  }
  Type type = ResolveScalar(text, style, tag);
  Node n(type == Type::kNull ? Kind::kNull : Kind::kScalar, type);
  n.style_ = style;
  // A null loses its spelling: "~", "null" and empty text give equal nodes, and the writer puts
  // out "null" for them. Mapping keys avoid this by bypassing the function in Builder::Next.
  if (type != Type::kNull) n.text_ = std::move(text);
  n.tag_ = std::move(tag);
  return n;
}

Node Node::Sequence(std::vector<Node> items) {
  Node n(Kind::kSequence, Type::kSeq);
  n.items_ = std::move(items);
  return n;
}

Node Node::Mapping(std::vector<Entry> entries) {
  Node n(Kind::kMapping, Type::kMap);
  n.entries_ = std::move(entries);
  return n;
}

// Gives a normal form and not the source text: `yes` reads "true", 0x1F reads "31" and 1_000 reads
// "1000". A null reads as an empty string, and collections fail.
Result<std::string> Node::AsText() const {
  switch (type_) {
    case Type::kNull: return std::string();
    case Type::kStr: return text_;
    case Type::kBool: return std::string(IsTrueWord(text_) ? "true" : "false");
    case Type::kInt: {
      IntValue v = ParseInteger(WithoutUnderscores(text_));
      if (!v.ok) return CannotRead(*this, "string");
      return v.is_unsigned ? std::to_string(v.u) : std::to_string(v.i);
    }
    case Type::kFloat: {
      std::optional<double> d = FloatValue(*this);
      if (!d) return CannotRead(*this, "string");
      return FormatFloat(*d, false);
    }
    case Type::kSeq:
    case Type::kMap: break;
  }
  return CannotRead(*this, "string");
}

// Floats are not converted even when whole, so 1.0 fails, as do integers above the int64 range.
Result<std::int64_t> Node::AsInt() const {
  if (type_ == Type::kInt) {
    IntValue v = ParseInteger(WithoutUnderscores(text_));
    if (v.ok && !v.is_unsigned) return v.i;
  }
  return CannotRead(*this, "int64");
}

Result<bool> Node::AsBool() const {
  if (type_ == Type::kBool) return IsTrueWord(text_);
  return CannotRead(*this, "bool");
}

Result<double> Node::AsFloat() const {
  if (std::optional<double> d = FloatValue(*this)) return *d;
  return CannotRead(*this, "float64");
}

// Searches in order, and a node without entries simply yields null. The pointer refers into the
// entry list, so adding or removing entries can leave it dangling.
const Node* Node::Find(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

Node* Node::Find(std::string_view key) { return const_cast<Node*>(std::as_const(*this).Find(key)); }

// An exact match wins over position: with "Name" before "name", asking for "name" finds the second
// entry. Folding covers ASCII letters alone.
const Node* Node::FindFold(std::string_view key) const {
  if (const Node* exact = Find(key)) return exact;
  for (const Entry& e : entries_) {
    if (EqualFold(e.key, key)) return &e.value;
  }
  return nullptr;
}

Node* Node::FindFold(std::string_view key) { return const_cast<Node*>(std::as_const(*this).FindFold(key)); }

// Replaces the value in place, so an existing key keeps its position, and appends otherwise. It
// goes through entries(), so a null node becomes a mapping and a scalar or sequence panics. A
// later insertion may invalidate the returned reference.
Node& Node::Set(std::string_view key, Node value) {
  std::vector<Entry>& list = entries();
  for (Entry& e : list) {
    if (e.key == key) {
      e.value = std::move(value);
      return e.value;
    }
  }
  list.push_back(Entry{std::string(key), std::move(value)});
  return list.back().value;
}

bool Node::Remove(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

Node& Node::Append(Node item) {
  std::vector<Node>& list = items();
  list.push_back(std::move(item));
  return list.back();
}

const std::vector<Node>& Node::items() const { return items_; }

// Unlike the const version, which returns an empty list for other kinds, this one changes a null
// node into a sequence and panics on the rest. The change replaces the whole node, its tag and
// line included. Iterate through a const reference if a null should stay null.
std::vector<Node>& Node::items() {
  if (kind_ == Kind::kNull) *this = Sequence();
  if (kind_ != Kind::kSequence) Panic(Sprintf("yaml: sequence access on a %s node", TypeName(type_)));
  return items_;
}

const std::vector<Entry>& Node::entries() const { return entries_; }

std::vector<Entry>& Node::entries() {
  if (kind_ == Kind::kNull) *this = Mapping();
  if (kind_ != Kind::kMapping) Panic(Sprintf("yaml: mapping access on a %s node", TypeName(type_)));
  return entries_;
}

// Scalars and nulls count as empty, and the writer relies on that: size() == 0 means the node fits
// on the current line, anything else needs a block.
size_t Node::size() const {
  if (kind_ == Kind::kSequence) return items_.size();
  if (kind_ == Kind::kMapping) return entries_.size();
  return 0;
}

// Style and line are ignored, but the spelling counts, so 0x10 and 16 differ although both are the
// same number. The order of entries matters too.
bool operator==(const Node& a, const Node& b) {
  return a.kind_ == b.kind_ && a.type_ == b.type_ && a.text_ == b.text_ && a.tag_ == b.tag_ &&
         a.items_ == b.items_ && a.entries_ == b.entries_;
}

// ---------------------------------------------------------------------------------
// Parsing.

class Builder {
 public:
  // libyaml reads straight from the given memory and does not copy it, so the text must outlive
  // the Builder. input_ keeps a view for locating reader errors and for the limit on aliases.
  explicit Builder(std::string_view text) : input_(text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Builder() { yaml_parser_delete(&parser_); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // The next document, or nullopt at the end of the stream.
  Result<std::optional<Node>> Next();

 private:
  // A collection being built, with what it holds so far.
  struct Frame {
    Node node;
    size_t count = 1;  // nodes in the subtree
    int height = 1;    // levels in the subtree
    size_t bytes = 0;  // text in the subtree, keys included
    std::string anchor;
    // True between a key and its value, which is how a mapping frame knows what the next node is.
    bool has_key = false;
    bool key_is_merge = false;
    std::string key;
    // Index of keys once a mapping grows large, so duplicates stay cheap to find.
    std::unordered_map<std::string, size_t> index;
  };
  // A full copy of a finished node with its measures, so an alias can be checked against the
  // limits before its tree is copied.
  struct Anchored {
    Node node;
    size_t count;
    int height;
    size_t bytes;
  };
  // A finished node on its way to the parent, together with the measures the parent's frame adds
  // up.
  struct Done {
    Node node;
    size_t count;
    int height;
    bool merge_key;  // a plain "<<"
    size_t bytes;
  };

  Error ParserError() const;
  Error ErrorAt(int line, std::string_view message) const {
    return Error(Sprintf("yaml: %s%s", Where(line), message));
  }
  Result<> Add(Done done, int line);
  Result<> AddToMapping(Frame& f, Done done, int line);
  Result<> Merge(Frame& f, const Node& value, int line);
  // An anchor used twice refers to the later node from then on. The node is copied, so this must
  // run before the caller moves it into the tree.
  void Remember(const std::string& anchor, const Done& done) {
    if (!anchor.empty()) anchors_.insert_or_assign(anchor, Anchored{done.node, done.count, done.height, done.bytes});
  }
  static void PutEntry(Frame& f, std::string key, Node value, bool replace);

  yaml_parser_t parser_;
  std::string_view input_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::optional<Node> root_;
  size_t events_ = 0;
  // These totals run over the whole stream and are not reset between documents, so splitting a
  // file into many documents does not win more room than its events and bytes give.
  size_t expanded_nodes_ = 0;
  size_t expanded_bytes_ = 0;
  bool stream_ended_ = false;
};

Error Builder::ParserError() const {
  const char* problem = parser_.problem != nullptr ? parser_.problem : "unknown problem parsing YAML content";
  int line = 0;
  if (parser_.error == YAML_READER_ERROR) {
    // A reader error, such as a bad byte, carries an offset in place of a line, so the line is
    // found by counting the breaks before it. The min keeps the count inside the input.
    size_t off = std::min(parser_.problem_offset, input_.size());
    line = 1 + static_cast<int>(std::count(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(off), '\n'));
  } else {
    // libyaml counts lines from zero.
    line = static_cast<int>(parser_.problem_mark.line) + 1;
  }
  return ErrorAt(line, problem);
}

// Adds an entry or finds the one already there; `replace` decides who wins. Explicit keys pass
// true and merged ones false, so the outcome does not depend on whether the merge stands before or
// after the explicit key.
void Builder::PutEntry(Frame& f, std::string key, Node value, bool replace) {
  std::vector<Entry>& list = f.node.entries_;
  constexpr size_t kIndexFrom = 16;
  // The list's size stands for "not found".
  size_t found = list.size();
  if (!f.index.empty()) {
    auto it = f.index.find(key);
    if (it != f.index.end()) found = it->second;
  } else {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].key == key) {
        found = i;
        break;
      }
    }
  }
  if (found < list.size()) {
    if (replace) list[found].value = std::move(value);
    return;
  }
  // The position is recorded before the push, when size() is still the index the new entry will
  // get.
  if (!f.index.empty()) f.index.emplace(key, list.size());
  list.push_back(Entry{std::move(key), std::move(value)});
  // Small mappings are scanned; at the 16th entry the index is built once and kept in step from
  // then on. Positions stay correct because entries are only appended while a mapping is being
  // built.
  if (f.index.empty() && list.size() >= kIndexFrom) {
    for (size_t i = 0; i < list.size(); ++i) f.index.emplace(list[i].key, i);
  }
}

Result<> Builder::Merge(Frame& f, const Node& value, int line) {
  auto merge_one = [&](const Node& m) {
    // With `a: 1` already present, merging {a: 2, b: 3} keeps a at 1 and adds b as 3.
    for (const Entry& e : m.entries()) PutEntry(f, e.key, e.value, /*replace=*/false);
  };
  if (value.IsMapping()) {
    merge_one(value);
    return {};
  }
  if (value.IsSequence() &&
      std::all_of(value.items().begin(), value.items().end(), [](const Node& n) { return n.IsMapping(); })) {
    // Earlier mappings win: keys already present are never replaced by a merge.
    for (const Node& m : value.items()) merge_one(m);
    return {};
  }
  return ErrorAt(line, "map merge requires map or sequence of maps as the value");
}

// Called twice for an entry, first with the key and then with the value. Scalar keys are normally
// taken in Next, so the key branch here serves aliases and collections, and collections are
// refused.
Result<> Builder::AddToMapping(Frame& f, Done done, int line) {
  if (!f.has_key) {
    if (!done.node.IsScalar() && !done.node.IsNull()) return ErrorAt(line, "mapping keys must be scalars");
    f.has_key = true;
    f.key_is_merge = done.merge_key;
    // An alias to a null has no text left to use, so the key becomes "null".
    f.key = done.node.IsNull() ? std::string("null") : std::move(done.node.text_);
    return {};
  }
  // Cleared before the value is stored, so the next node is read as a key whether this one was
  // merged or put.
  f.has_key = false;
  if (f.key_is_merge) return Merge(f, done.node, line);
  // A repeated key keeps its first place and takes the later value, as a reader that
  // fills a map would see it; explicit keys also override merged ones.
  PutEntry(f, std::move(f.key), std::move(done.node), /*replace=*/true);
  f.key.clear();
  return {};
}

Result<> Builder::Add(Done done, int line) {
  if (stack_.empty()) {
    root_ = std::move(done.node);
    return {};
  }
  Frame& f = stack_.back();
  // The measures include the key and value nodes and grow as children finish. In [a, [b]] the
  // scalar b has height 1, the inner list 2 and the outer one 3.
  f.count += done.count;
  f.bytes += done.bytes;
  f.height = std::max(f.height, done.height + 1);
  if (f.node.kind_ == Kind::kSequence) {
    f.node.items_.push_back(std::move(done.node));
    return {};
  }
  return AddToMapping(f, std::move(done), line);
}

// Runs the event loop until one document is complete and leaves the parser placed for the next
// call. Opening events push a frame, closing events pop it and pass the node to the frame below
// through Add, and the last node popped becomes root_. Both callers stop at the first error, since
// the stack may then hold half-built frames.
Result<std::optional<Node>> Builder::Next() {
  if (stream_ended_) return std::optional<Node>();
  root_.reset();
  bool in_document = false;
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser_, &ev)) return ParserError();
    // Frees the event on all the ways out of this round, including the early error returns.
    std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> guard(&ev, yaml_event_delete);
    ++events_;
    int line = static_cast<int>(ev.start_mark.line) + 1;
    auto anchor_of = [](const yaml_char_t* a) { return a != nullptr ? std::string(reinterpret_cast<const char*>(a)) : std::string(); };
    auto tag_of = [](const yaml_char_t* t) { return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string(); };
    switch (ev.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT: break;
      case YAML_STREAM_END_EVENT:
        stream_ended_ = true;
        return std::optional<Node>();
      case YAML_DOCUMENT_START_EVENT:
        in_document = true;
        // An alias cannot reach back into an earlier document, so the names start afresh.
        anchors_.clear();
        break;
      case YAML_DOCUMENT_END_EVENT:
        // A document without content has no root and yields a null node, which differs from the
        // nullopt returned at the end of the stream.
        if (in_document) return std::optional<Node>(root_ ? std::move(*root_) : Node());
        break;
      case YAML_SCALAR_EVENT: {
        const auto& s = ev.data.scalar;
        Style style = Style::kPlain;
        switch (s.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE: style = Style::kSingleQuoted; break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE: style = Style::kDoubleQuoted; break;
          case YAML_LITERAL_SCALAR_STYLE: style = Style::kLiteral; break;
          case YAML_FOLDED_SCALAR_STYLE: style = Style::kFolded; break;
          default: break;
        }
        std::string text(reinterpret_cast<const char*>(s.value), s.length);
        std::string tag = tag_of(s.tag);
        std::string anchor = anchor_of(s.anchor);
        // A quoted "<<" is an ordinary key. So is a plain one with a tag other than !!merge.
        bool merge_key = style == Style::kPlain && (tag.empty() || tag == kTagMerge) && text == "<<";
        // Keys are taken before Node::Scalar can resolve them, as it would throw away the text of
        // a null.
        if (!stack_.empty() && stack_.back().node.kind_ == Kind::kMapping && !stack_.back().has_key) {
          // Keys are kept as written: `~:` stays "~", `yes:` stays "yes".
          Frame& f = stack_.back();
          // An anchor on a key stores the resolved node, since an alias may use it as a value.
          // This has to happen before the text is moved into f.key.
          if (!anchor.empty()) Remember(anchor, Done{Node::Scalar(text, style, tag), 1, 1, false, text.size()});
          f.count += 1;
          f.bytes += text.size();
          f.has_key = true;
          f.key_is_merge = merge_key;
          f.key = std::move(text);
          break;
        }
        Node n = Node::Scalar(std::move(text), style, std::move(tag));
        n.line_ = line;
        // Measured on the node and not on the source text, because a null keeps none.
        size_t bytes = n.text().size();
        Done done{std::move(n), 1, 1, merge_key, bytes};
        if (stack_.size() + 1 > kMaxDepth) return ErrorAt(line, Sprintf("exceeded max depth of %d", kMaxDepth));
        Remember(anchor, done);
        if (auto r = Add(std::move(done), line); !r) return r.error();
        break;
      }
      case YAML_ALIAS_EVENT: {
        std::string name = anchor_of(ev.data.alias.anchor);
        // A collection is remembered at its end event, so an alias to it from within itself is
        // still unknown here. That rules out cycles in the tree.
        auto it = anchors_.find(name);
        if (it == anchors_.end()) return ErrorAt(line, Sprintf("unknown anchor '%s' referenced", name));
        const Anchored& a = it->second;
        // The height counts the alias's whole tree: at 990 open collections a tree of height 11
        // would reach level 1001 and is refused.
        if (static_cast<int>(stack_.size()) + a.height > kMaxDepth) {
          return ErrorAt(line, Sprintf("exceeded max depth of %d", kMaxDepth));
        }
        // Expanding aliases copies trees; a small document must not grow without bound.
        expanded_nodes_ += a.count;
        expanded_bytes_ += a.bytes;
        // Both totals are tested before the copy is made. Take a list of ten scalars, then lists
        // of ten aliases to the one before: level six would hold 1,111,111 nodes, but the node
        // limit already stops the document while it builds level five.
        if (expanded_nodes_ > 100000 + 10 * events_ || expanded_bytes_ > (16u << 20) + 10 * input_.size()) {
          return Error("yaml: document contains excessive aliasing");
        }
        Node copy = a.node;
        // Errors about an aliased scalar should point to where it is used. A collection keeps the
        // lines of its anchor.
        if (copy.IsScalar() || copy.IsNull()) copy.line_ = line;
        Done done{std::move(copy), a.count, a.height, false, a.bytes};
        if (auto r = Add(std::move(done), line); !r) return r.error();
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (stack_.size() + 1 > kMaxDepth) return ErrorAt(line, Sprintf("exceeded max depth of %d", kMaxDepth));
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        Frame f;
        f.node = seq ? Node::Sequence() : Node::Mapping();
        f.node.line_ = line;
        f.node.style_ = Style::kAny;
        f.node.tag_ = tag_of(seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag);
        f.anchor = anchor_of(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
        stack_.push_back(std::move(f));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // The frame leaves the stack before Add runs, so that stack_.back() is the parent.
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        Done done{std::move(f.node), f.count, f.height, false, f.bytes};
        Remember(f.anchor, done);
        int start = done.node.line_;
        if (auto r = Add(std::move(done), start); !r) return r.error();
        break;
      }
    }
  }
}

// Takes the first document and builds none after it, so a mistake in a later document may go
// unnoticed. Empty input gives a null node.
Result<Node> Parse(std::string_view text) {
  Builder b(text);
  Result<std::optional<Node>> doc = b.Next();
  if (!doc) return doc.error();
  return doc->has_value() ? std::move(**doc) : Node();
}

// One bad document fails the whole call, and those read before it are dropped. Empty input gives
// an empty list, where Parse gives a null node.
Result<std::vector<Node>> ParseAll(std::string_view text) {
  Builder b(text);
  std::vector<Node> docs;
  for (;;) {
    Result<std::optional<Node>> doc = b.Next();
    if (!doc) return doc.error();
    if (!doc->has_value()) return docs;
    docs.push_back(std::move(**doc));
  }
}

// ---------------------------------------------------------------------------------
// Emitting.
//
// The writer is our own rather than libyaml's: every choice of style is made here
// anyway, and libyaml's emitter re-examines each character several times, which costs
// more than parsing on a kubeconfig of thousands of entries.

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length and code point, or 0 when the
// bytes are not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF too).
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  char32_t v;
  // The smallest code point that needs this many bytes. It exposes overlong forms: C0 80 decodes
  // to 0, which is below 0x80.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC, v goes from 2 to 130 to 8364, which is
    // U+20AC.
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Characters a YAML reader takes as they are, outside of escapes: printable ones that
// are not line breaks (NEL, LS and PS break lines in YAML 1.1) and not a BOM.
bool PrintableInline(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
  if (cp < 0xA0) return false;  // C1 controls, NEL among them
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  return true;
}

// Characters that end or change a plain scalar at its start.
constexpr std::string_view kPlainStartIndicators = "-?:,[]{}#&*!|>'\"%@` \t";

// Whether text can stand as a plain scalar in block context, whatever it resolves to.
bool PlainSyntaxAllowed(std::string_view s) {
  if (s.empty()) return false;
  // Stricter than YAML demands: "-a" could stand plain but is quoted. It also keeps a "---" from
  // being read as a document marker.
  if (kPlainStartIndicators.find(s.front()) != std::string_view::npos) return false;
  // A reader would strip the trailing space and could take the trailing colon as the end of a key.
  if (s.back() == ' ' || s.back() == ':') return false;
  if (s.starts_with("...")) return false;  // a document end marker at the start of a line
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp;
      size_t n = DecodeUtf8(s, i, &cp);
      if (n == 0 || !PrintableInline(cp)) return false;
      i += n;
      continue;
    }
    if (c < 0x20 || c == 0x7F) return false;  // tabs, line breaks and controls need quotes
    // A colon or '#' matters just next to a space, so "a:b" and "a#b" stay plain while "a: b" and
    // "a #b" need quotes.
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
    if (c == '#' && s[i - 1] == ' ') return false;  // i > 0: '#' cannot start plain text
    ++i;
  }
  return true;
}

// Plain only when both YAML 1.1 and 1.2 readers see this very text.
bool PlainTextAllowed(std::string_view s) {
  // The tests cover different readers: "yes" is caught by our own resolver, "1e400" by the 1.2
  // check and "1:20" by the 1.1 check.
  return PlainSyntaxAllowed(s) && ResolvePlain(s) == Type::kStr && !ResolvesAsNonTextV12(s) &&
         !ResolvesAsNonTextV11Only(s);
}

// A literal block keeps multi-line text readable. Only text whose lines need no
// indentation or chomping hints takes one: at least one line break, at most one at the
// end, no line starting with a space first or ending in one, only printable
// characters. Anything else is double-quoted.
bool LiteralAllowed(std::string_view s) {
  size_t nl = s.find('\n');
  if (nl == std::string_view::npos || nl + 1 == s.size()) return false;  // one line
  if (s.front() == ' ' || s.front() == '\n') return false;
  if (s.ends_with("\n\n")) return false;
  // Holds the previous character to spot a space at the end of a line. A multi-byte character is
  // recorded as 'x', which stands for anything but a space.
  char prev = '\0';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp;
      size_t n = DecodeUtf8(s, i, &cp);
      if (n == 0 || !PrintableInline(cp)) return false;
      i += n;
      prev = 'x';
      continue;
    }
    if (c == '\n') {
      if (prev == ' ') return false;
    } else if (c < 0x20 || c == 0x7F) {
      return false;
    }
    prev = static_cast<char>(c);
    ++i;
  }
  return prev != ' ';
}

// Needs valid UTF-8: for a bad sequence DecodeUtf8 returns 0 and i would not advance. Text calls
// CheckUtf8 before it gets here.
void AppendDoubleQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      size_t n = DecodeUtf8(s, i, &cp);  // the caller checked the text is UTF-8
      if (PrintableInline(cp)) {
        out.append(s.substr(i, n));
      } else if (cp == 0x85) {
        out += "\\N";
      } else if (cp == 0x2028) {
        out += "\\L";
      } else if (cp == 0x2029) {
        out += "\\P";
      } else {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// A tag in the short form readers expand back to the same tag.
std::string TagText(std::string_view tag) {
  // The set leaves out '!', ',', '[' and ']', which a shorthand tag may not contain unescaped. A
  // tag with one of them takes the verbatim form below.
  auto safe = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
             std::string_view("-#;/?:@&=+$_.~*'()").find(c) != std::string_view::npos;
    });
  };
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  // "tag:yaml.org,2002:int" is written as "!!int".
  if (tag.starts_with(kCore) && safe(tag.substr(kCore.size()))) return "!!" + std::string(tag.substr(kCore.size()));
  if (tag.starts_with('!') && safe(tag.substr(1))) return std::string(tag);
  // Verbatim, with every byte outside the URI characters escaped.
  std::string out = "!<";
  for (char c : tag) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 ||
        std::string_view("-#;/?:@&=+$_.~*'()!,[]").find(c) != std::string_view::npos) {
      out += c;
    } else {
      // A space, for example, becomes %20.
      out += Sprintf("%%%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
    }
  }
  out += '>';
  return out;
}

// Implicit keys may be at most 1024 characters long; longer ones are written as
// explicit "? key" entries.
constexpr size_t kMaxImplicitKey = 1000;

// Appends to one buffer. Block walks a collection and hands its values to AfterKey or AfterDash,
// which either finish the line through Inline or recurse into Block. Inline and Block leave the
// buffer after a line break, whereas Text and InlineBody do not, so their callers must add one.
class Writer {
 public:
  Result<> Document(const Node& doc) {
    // The first document needs no "---"; text already in the buffer means that this is a later
    // one.
    bool marker = !out_.empty();
    if (marker) out_ += "---";
    if (doc.size() > 0) {
      if (!doc.tag().empty()) {
        if (marker) out_ += ' ';
        out_ += TagText(doc.tag());
      }
      // A block collection cannot begin on the line of the marker or tag, so it starts on the
      // next.
      if (marker || !doc.tag().empty()) out_ += '\n';
      return Block(doc, 0, false);
    }
    if (marker) out_ += ' ';
    if (auto r = InlineBody(doc, 2); !r) return r;
    out_ += '\n';
    return {};
  }

  std::string Take() { return std::move(out_); }

 private:
  void Pad(int n) { out_.append(static_cast<size_t>(n), ' '); }

  Result<> CheckUtf8(std::string_view s) {
    if (!ValidUtf8(s)) return Error(Sprintf("yaml: cannot write %q: not valid UTF-8", s));
    return {};
  }

  // Text in the form that reads back as the same text. Literal blocks (never for keys)
  // continue on lines indented to `indent`.
  Result<> Text(std::string_view s, int indent, bool key) {
    if (PlainTextAllowed(s)) {  // which also means valid UTF-8
      out_.append(s);
      return {};
    }
    if (auto r = CheckUtf8(s); !r) return r;
    if (!key && LiteralAllowed(s)) {
      // "a\nb\n" is written with "|", which reads back with one final line break, and "a\nb" with
      // "|-", which reads back with none.
      bool clip = s.back() == '\n';
      out_ += clip ? "|" : "|-";
      // The final break is taken off because the header already stands for it; left in, it would
      // produce an empty last line.
      std::string_view rest = clip ? s.substr(0, s.size() - 1) : s;
      for (;;) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        out_ += '\n';
        // Empty lines get no padding, which avoids trailing spaces and reads back the same.
        if (!line.empty()) {
          Pad(indent);
          out_.append(line);
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    } else {
      AppendDoubleQuoted(out_, s);
    }
    return {};
  }

  // A scalar, null or empty collection with its tag, without line break.
  Result<> InlineBody(const Node& n, int indent) {
    if (!n.tag().empty()) {
      out_ += TagText(n.tag());
      out_ += ' ';
    }
    switch (n.kind()) {
      case Kind::kNull: out_ += "null"; break;
      case Kind::kSequence: out_ += "[]"; break;
      case Kind::kMapping: out_ += "{}"; break;
      case Kind::kScalar:
        // Strings go through Text even when tagged, so they get quotes when their plain form would
        // mean something else.
        if (n.type() == Type::kStr) return Text(n.text(), indent, false);
        if (n.tag().empty() || ResolvePlain(n.text()) != Type::kStr) {
          // Numbers, booleans and nulls are written back as they were read.
          out_.append(n.text());
        } else {
          // A tag that does not fit its text (`!!int abc`): the text stays as it was.
          if (auto r = CheckUtf8(n.text()); !r) return r;
          AppendDoubleQuoted(out_, n.text());
        }
        break;
    }
    return {};
  }

  Result<> Inline(const Node& n, int indent) {
    out_ += ' ';
    if (auto r = InlineBody(n, indent); !r) return r;
    out_ += '\n';
    return {};
  }

  // The value after "key:" where the key stands at column `indent`. Sequences in
  // mappings are not indented, as kubectl writes them.
  Result<> AfterKey(const Node& v, int indent) {
    if (v.size() == 0) return Inline(v, indent + 2);
    if (!v.tag().empty()) {
      out_ += ' ';
      out_ += TagText(v.tag());
    }
    out_ += '\n';
    // The entries of {a: {b: 1}} stand two columns deeper than "a", while the dashes of {a: [1]}
    // stand in the column of "a".
    return Block(v, v.IsMapping() ? indent + 2 : indent, false);
  }

  // The value after "-" (or the ":" of an explicit key) at column `indent`; a
  // collection starts on the same line.
  Result<> AfterDash(const Node& v, int indent) {
    if (v.size() == 0) return Inline(v, indent + 2);
    if (!v.tag().empty()) {
      out_ += ' ';
      out_ += TagText(v.tag());
      out_ += '\n';
      // After a tag the collection has to start on a new line, so the first line needs its padding
      // as well.
      return Block(v, indent + 2, false);
    }
    out_ += ' ';
    // The dash and the space take two columns, so the first entry lands at indent + 2, where the
    // following lines are padded to: "- a: 1" and then "  b: 2".
    return Block(v, indent + 2, true);
  }

  // A non-empty collection whose lines start at column `indent`; with `first_inline`
  // the first line continues the current one.
  Result<> Block(const Node& n, int indent, bool first_inline) {
    // Applies to the first line alone; the loops switch padding on for the rest.
    bool pad = !first_inline;
    if (n.IsSequence()) {
      for (const Node& item : n.items()) {
        if (pad) Pad(indent);
        pad = true;
        out_ += '-';
        if (auto r = AfterDash(item, indent); !r) return r;
      }
      return {};
    }
    for (const Entry& e : n.entries()) {
      if (pad) Pad(indent);
      pad = true;
      // The key's length is measured after writing, since quotes and escapes make it longer than
      // the text. It counts bytes, which are never fewer than characters.
      size_t key_start = out_.size();
      if (auto r = Text(e.key, indent, true); !r) return r;
      if (out_.size() - key_start > kMaxImplicitKey) {
        // The key is already in the buffer, so "? " is put in front of it and the value follows
        // after ":" on a line of its own. AfterDash fits there because ": " is as wide as "- ".
        out_.insert(key_start, "? ");
        out_ += '\n';
        Pad(indent);
        out_ += ':';
        if (auto r = AfterDash(e.value, indent); !r) return r;
        continue;
      }
      out_ += ':';
      if (auto r = AfterKey(e.value, indent); !r) return r;
    }
    return {};
  }

  std::string out_;
};

}  // namespace

Result<std::string> Emit(const Node& doc) { return EmitAll(std::span<const Node>(&doc, 1)); }

// A single node that cannot be written fails the whole call, and the text produced so far is
// discarded. An empty span gives empty text.
Result<std::string> EmitAll(std::span<const Node> docs) {
  Writer w;
  for (const Node& doc : docs) {
    if (auto r = w.Document(doc); !r) return r.error();
  }
  return w.Take();
}

// ---------------------------------------------------------------------------------
// JSON bridge.

namespace {

// The JSON type is a parameter because it decides the order of keys: ordered_json keeps that of
// the mapping, json sorts them.
template <typename Json>
Result<Json> ToJSONValue(const Node& n) {
  switch (n.type()) {
    case Type::kNull: return Json(nullptr);
    case Type::kBool: return Json(IsTrueWord(n.text()));
    case Type::kInt: {
      IntValue v = ParseInteger(WithoutUnderscores(n.text()));
      // Leaving the switch leads to the error at the end, which names the line, type and text.
      if (!v.ok) break;
      return v.is_unsigned ? Json(v.u) : Json(v.i);
    }
    case Type::kFloat: {
      std::optional<double> d = FloatValue(n);
      // JSON has no notation for NaN or the infinities, so they are an error and not silently a
      // null.
      if (!d || !std::isfinite(*d)) break;
      return Json(*d);
    }
    case Type::kStr: return Json(n.text());
    case Type::kSeq: {
      Json arr = Json::array();
      for (const Node& item : n.items()) {
        Result<Json> v = ToJSONValue<Json>(item);
        if (!v) return v.error();
        arr.push_back(std::move(*v));
      }
      return arr;
    }
    case Type::kMap: {
      Json obj = Json::object();
      for (const Entry& e : n.entries()) {
        Result<Json> v = ToJSONValue<Json>(e.value);
        if (!v) return v.error();
        // If a hand-built mapping repeats a key, the later value wins.
        obj[e.key] = std::move(*v);
      }
      return obj;
    }
  }
  return Error(Sprintf("yaml: %scannot represent %s `%s` in JSON", Where(n.line()), TypeName(n.type()), n.text()));
}

template <typename Json>
Node FromJSONValue(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return Node();
    case nlohmann::json::value_t::boolean: return Node::Bool(v.template get<bool>());
    case nlohmann::json::value_t::number_integer: return Node::Int(v.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = v.template get<std::uint64_t>();
      // The JSON parser stores non-negative integers as unsigned, so most ordinary numbers come
      // this way and fit an int64.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Node::Int(static_cast<std::int64_t>(u));
      }
      // Node::Int cannot hold values above the int64 range, so the digits are passed on as scalar
      // text.
      return Node::Scalar(std::to_string(u));
    }
    case nlohmann::json::value_t::number_float: return Node::Float(v.template get<double>());
    // A JSON string stays text even if it spells a YAML word such as "yes"; the writer then quotes
    // it.
    case nlohmann::json::value_t::string: return Node::Text(v.template get<std::string>());
    case nlohmann::json::value_t::binary: {
      const auto& bin = v.get_binary();
      // Binary values do not come from JSON text but can be set by code, and YAML gets them as
      // base64 text.
      return Node::Text(base64::StdEncode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size())));
    }
    case nlohmann::json::value_t::array: {
      Node seq = Node::Sequence();
      seq.items().reserve(v.size());
      for (const auto& item : v) seq.items().push_back(FromJSONValue(item));
      return seq;
    }
    case nlohmann::json::value_t::object: {
      Node map = Node::Mapping();
      map.entries().reserve(v.size());
      // Entries are pushed without looking for duplicates, because the keys of a JSON object are
      // already unique. They follow the container's order, which is sorted for json and insertion
      // order for ordered_json.
      for (auto it = v.begin(); it != v.end(); ++it) map.entries().push_back(Entry{it.key(), FromJSONValue(it.value())});
      return map;
    }
  }
  return Node();
}

}  // namespace

Result<nlohmann::ordered_json> ToOrderedJSON(const Node& node) { return ToJSONValue<nlohmann::ordered_json>(node); }
Result<nlohmann::json> ToJSON(const Node& node) { return ToJSONValue<nlohmann::json>(node); }
Node FromJSON(const nlohmann::ordered_json& value) { return FromJSONValue(value); }
Node FromJSON(const nlohmann::json& value) { return FromJSONValue(value); }

}  // namespace platform::yaml
