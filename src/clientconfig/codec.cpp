/*
 * Converts the values of a login configuration from parsed YAML nodes and back into output nodes.
 * One Decode and one Encode overload exist per kind of field, and flags such as kBase64 change how
 * some of them treat text. Decode takes a Path, a chain of links to the enclosing keys and list
 * positions, which the error helpers turn into the prefix of a message. On failure a single-value
 * Decode returns before it assigns its output.
 */
#include "clientconfig/codec.h"

#include <charconv>
#include <cmath>

#include "platform/base/base64.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/base/timefmt.h"

namespace clientconfig::codec {

using platform::Errorf;
using platform::Result;

// The links lead from the innermost element outwards, so they are collected first and then read in
// reverse. Key "spec", key "servers", index 2 and key "name" give "spec.servers[2].name". A null
// path gives an empty string, which Where replaces with "document".
std::string PathText(const Path* path) {
  std::vector<const Path*> chain;
  for (const Path* p = path; p != nullptr; p = p->parent) chain.push_back(p);
  std::string text;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->is_index) {
      text.append("[").append(std::to_string((*it)->index)).append("]");
    } else {
      if (!text.empty()) text += ".";
      text += (*it)->key;
    }
  }
  return text;
}

namespace {

using platform::yaml::Type;

// Names the kind of node in words for error messages. Integers and floats share one name, as the
// difference means little to the author of a configuration.
const char* ShapeName(const In& node) {
  switch (node.type()) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "a boolean";
    case Type::kInt:
    case Type::kFloat:
      return "a number";
    case Type::kStr:
      return "text";
    case Type::kSeq:
      return "a list";
    case Type::kMap:
      return "a mapping";
  }
  return "an unknown value";
}

std::string Where(const Path* path) {
  std::string text = PathText(path);
  return text.empty() ? "document" : text;
}

// Shortest text of a number held as a 32-bit float, the way numbers given for text
// fields have always been turned into text: exponent form only for very large or
// very small values.
std::string FloatText(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  const float f = static_cast<float>(value);
  // A finite double can still exceed the range of a 32-bit float, which ends near 3.4e38; 1e39
  // becomes infinite only through the conversion.
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same float. For
  // 1234.5 that is "1.2345e+03", from which the steps below take the digits "12345" and the
  // exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading plus sign, so the exponent would stay 0 if it were left
  // in.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int nd = static_cast<int>(digits.size());
  const int dp = exp10 + 1;  // position of the decimal point after the first digit
  int eprec = 6;
  if (eprec > nd && nd >= dp) eprec = nd;
  // Exponents from -4 to 5 are written out in full: 100000 stays "100000" and 0.0001 stays
  // "0.0001", while 1000000 becomes "1e+06" and 0.00001 becomes "1e-05".
  if (exp10 < -4 || exp10 >= eprec) {
    std::string out = sign + digits.substr(0, 1);
    if (nd > 1) out.append(".").append(digits, 1);
    out += exp10 < 0 ? "e-" : "e+";
    int a = std::abs(exp10);
    // The exponent has at least two digits, hence the padding zero in "1e+06".
    if (a < 10) out += "0";
    out += std::to_string(a);
    return out;
  }
  // The point lies before all digits: 0.05 has the digit "5" and dp -1, so one zero goes between
  // the point and the digit.
  if (dp <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-dp), '0') + digits;
  // The point lies at or after the last digit: 1500 has the digits "15" and dp 4, so two zeros are
  // appended and no point is written.
  if (dp >= nd) return sign + digits + std::string(static_cast<std::size_t>(dp - nd), '0');
  return sign + digits.substr(0, static_cast<std::size_t>(dp)) + "." + digits.substr(static_cast<std::size_t>(dp));
}

}  // namespace

platform::Error WrongShape(const In& node, std::string_view want, const Path* path) {
  return Errorf("%s: cannot read %s as %s", Where(path), ShapeName(node), want);
}

platform::Error BadValue(const Path* path, const platform::Error& cause) {
  return Errorf("%s: %w", Where(path), cause);
}

// Lets a text field accept an unquoted number or boolean. Lists and mappings are refused, and null
// reads as empty text.
Result<std::string> ScalarText(const In& node, const Path* path) {
  switch (node.type()) {
    case Type::kNull:
      return std::string();
    case Type::kStr:
      return node.text();
    case Type::kBool:
    case Type::kInt: {
      auto text = node.AsText();
      if (!text) return BadValue(path, text.error());
      return text;
    }
    case Type::kFloat: {
      auto d = node.AsFloat();
      if (!d) return BadValue(path, d.error());
      return FloatText(*d);
    }
    default:
      return WrongShape(node, "text", path);
  }
}

Result<meta::Time> ParseTime(std::string_view s) {
  auto t = platform::ParseRFC3339(s);
  if (!t) return Errorf("%q is not an RFC 3339 date-time", s);
  // Only the instant is kept, as nanoseconds since the epoch. The offset of the input is lost, and
  // FormatTime writes UTC.
  return meta::Time(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()));
}

std::string FormatTime(meta::Time t) { return platform::FormatUTC(t, platform::UTCLayout::kRFC3339); }

// Finds the field a key belongs to, preferring an exact match over one that differs only in case.
// With the keys "Name" and "name", the key "name" selects index 1, which a single case-insensitive
// pass would miss.
std::optional<std::size_t> detail::Select(const std::vector<std::string_view>& keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (platform::EqualFold(keys[i], key)) return i;
  }
  return std::nullopt;
}

// ---- reading ----

Result<> Decode(const In& node, std::string& out, unsigned, const Path* path) {
  // Null leaves the field as it was, so a value set beforehand survives. The boolean and integer
  // overloads do the same.
  if (IsNull(node)) return {};
  auto text = ScalarText(node, path);
  if (!text) return text.error();
  out = std::move(*text);
  return {};
}

Result<> Decode(const In& node, bool& out, unsigned, const Path* path) {
  if (IsNull(node)) return {};
  // Only a real YAML boolean is accepted; quoted text such as "true" is refused.
  if (node.type() != Type::kBool) return WrongShape(node, "a boolean", path);
  auto value = node.AsBool();
  if (!value) return BadValue(path, value.error());
  out = *value;
  return {};
}

Result<> Decode(const In& node, std::int64_t& out, unsigned, const Path* path) {
  switch (node.type()) {
    case Type::kNull:
      return {};
    case Type::kInt: {
      auto value = node.AsInt();
      if (!value) return BadValue(path, value.error());
      out = *value;
      return {};
    }
    case Type::kFloat: {
      auto d = node.AsFloat();
      // A float is accepted when it is a whole number, so 3.0 reads as 3 and 3.5 is refused. The
      // bounds lie just inside the 64-bit range of about 9.22e18, which keeps the cast below
      // defined. NaN fails the comparison with its floor, and the infinities fail the bounds.
      if (!d || *d != std::floor(*d) || *d < -9.2e18 || *d > 9.2e18) {
        return BadValue(path, platform::Errorf("%s is not a 64-bit integer", node.text()));
      }
      out = static_cast<std::int64_t>(*d);
      return {};
    }
    default:
      return WrongShape(node, "an integer", path);
  }
}

Result<> Decode(const In& node, meta::Time& out, unsigned, const Path* path) {
  // Null is refused here, unlike in the overloads above, because only text can hold a date-time.
  if (node.type() != Type::kStr) return WrongShape(node, "a date-time", path);
  auto t = ParseTime(node.text());
  if (!t) return BadValue(path, t.error());
  out = *t;
  return {};
}

Result<> Decode(const In& node, nlohmann::json& out, unsigned, const Path* path) {
  auto json = platform::yaml::ToJSON(node);
  if (!json) return BadValue(path, json.error());
  out = std::move(*json);
  return {};
}

Result<> Decode(const In& node, std::optional<std::string>& out, unsigned flags, const Path* path) {
  if (IsNull(node)) {
    // For an optional field null means absent, so an earlier value is dropped, whereas the plain
    // string overload would keep it.
    out.reset();
    return {};
  }
  if (!(flags & kBase64)) {
    std::string text;
    if (auto r = Decode(node, text, flags, path); !r) return r;
    out = std::move(text);
    return {};
  }
  // Encoded data has to be text. A number is not converted first, because its rewritten form could
  // decode to different bytes.
  if (node.type() != Type::kStr) return WrongShape(node, "base64 text", path);
  auto bytes = platform::base64::StdDecode(node.text());
  if (!bytes) return BadValue(path, bytes.error());
  out = std::move(*bytes);
  return {};
}

Result<> Decode(const In& node, meta::StringMap& out, unsigned flags, const Path* path) {
  if (!node.IsMapping()) return WrongShape(node, "a mapping", path);
  // The new mapping replaces the old content instead of merging with it. If a later entry fails,
  // the entries read before it remain in the output.
  out.clear();
  for (const platform::yaml::Entry& entry : node.entries()) {
    // This link lives on the stack and points to the caller's, so it is valid only during the loop
    // step. Errors copy the path into their text before it goes away.
    Path here{path, entry.key};
    std::string value;
    if (auto r = Decode(entry.value, value, flags, &here); !r) return r;
    out[entry.key] = std::move(value);
  }
  return {};
}

// ---- writing ----

Out Encode(const std::string& v, unsigned) { return Out(v); }
Out Encode(bool v, unsigned) { return Out(v); }
Out Encode(std::int64_t v, unsigned) { return Out(v); }
Out Encode(const meta::Time& v, unsigned) { return Out(FormatTime(v)); }
Out Encode(const nlohmann::json& v, unsigned) { return v; }

// Mirrors the optional Decode: an absent value becomes null, and a present but empty one becomes
// an empty string. The same flag must be given in both directions, or the text comes back still
// encoded.
Out Encode(const std::optional<std::string>& v, unsigned flags) {
  if (!v) return Out(nullptr);
  if (flags & kBase64) return Out(platform::base64::StdEncode(*v));
  return Out(*v);
}

Out Encode(const meta::StringMap& v, unsigned) {
  // Starting from an explicit object makes an empty map come out as an empty mapping and not as
  // null, which Decode would refuse.
  Out object = Out::object();
  for (const auto& [key, value] : v) object[key] = value;
  return object;
}

}  // namespace clientconfig::codec
