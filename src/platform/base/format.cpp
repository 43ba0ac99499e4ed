/*
 * Expands printf-style templates into text. A mismatch between template and arguments does not
 * fail the call: an unknown verb, a missing argument or a surplus one leaves a %! marker in the
 * output. FormatArgs walks the template once, takes arguments in order and turns each into text
 * through Plain, Quote or TypeNameOf before padding it. Quote uses DecodeRune and IsPrint to
 * decide what goes out unchanged and what as an escape.
 */
#include "platform/base/format.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace platform {

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  // The demangler returns a malloc'd buffer, so the pointer must release it with free, not delete.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or
// length 0 for an invalid sequence.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {c, 1};
  // The lead byte fixes the length. 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could
  // only start overlong forms, so all of these get 0.
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return {0, 0};
  // Drops the length bits of the lead byte. For E2 82 AC, len is 3 and the mask 0x0F, leaving 2;
  // the loop then makes 0x82 and finally 0x20AC.
  char32_t r = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // E0 80 80, for example, decodes to 0, which is below the 0x800 a three-byte form must reach.
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, len};
}

// Printable as in Go's strconv.IsPrint for the characters people meet in names and
// URLs: letters, marks, numbers, punctuation and symbols, and the ASCII space; not
// controls, format characters, separators, private-use characters or noncharacters.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;  // C1 controls
  switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x600 && r <= 0x605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width and marks
  if (r >= 0x2028 && r <= 0x202E) return false;  // line/paragraph separators, embeddings
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;  // noncharacters
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask ignores the lowest bit and the plane, so 0x1FFFE and 0x1FFFF are caught as well as
  // 0xFFFE and 0xFFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE, U+xFFFF
  if (r >= 0xF0000) return false;            // supplementary private use
  return true;
}

void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    // Length 0, not code point 0, marks a bad sequence: a real NUL has length 1. Only one byte is
    // escaped before decoding resumes, so a cut-off E2 82 becomes \xe2\x82 and valid text after it
    // survives.
    if (len == 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F)
            AppendHex(out, "\\x", r, 2);
          else if (r < 0x10000)
            AppendHex(out, "\\u", r, 4);
          else
            AppendHex(out, "\\U", r, 8);
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {

std::string Plain(const FmtArg::FmtValue& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(std::string_view s) const { return std::string(s); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", d);
      return buf;
    }
    // Never null: FmtArg takes the address of a live Error and turns an empty optional into
    // monostate.
    std::string operator()(const Error* e) const { return e->Message(); }
    std::string operator()(const TypeName* t) const { return t->name; }
  };
  return std::visit(Visitor{}, v);
}

// The case numbers follow the order of alternatives in FmtValue, so the two must change together.
// FmtArg widens integers first, which is why an int or a char reports int64.
std::string TypeNameOf(const FmtArg::FmtValue& v) {
  switch (v.index()) {
    case 0:
      return "<nil>";
    case 1:
      return "string";
    case 2:
      return "bool";
    case 3:
      return "int64";
    case 4:
      return "uint64";
    case 5:
      return "float64";
    case 6:
      return "error";
    default:
      return std::get<const TypeName*>(v)->name;
  }
}

}  // namespace

Formatted FormatArgs(std::string_view format, std::span<const FmtArg> args) {
  Formatted result;
  std::string& out = result.text;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A directive leaves i on its verb, and the loop's own increment steps past it.
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool left = false;
    for (; i < format.size() &&
           (format[i] == '-' || format[i] == '+' || format[i] == '#' || format[i] == ' ' || format[i] == '0');
         ++i) {
      // The other flags are accepted and skipped without effect.
      if (format[i] == '-') left = true;
    }
    size_t width = 0;
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
      width = width * 10 + static_cast<size_t>(format[i] - '0');
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // With the single argument 3, "%d of %d" gives "3 of %!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // The argument is used up even if the verb turns out to be unknown, so later verbs still meet
    // their own arguments.
    const FmtArg::FmtValue& v = args[next++].value();
    std::string piece;
    switch (verb) {
      case 'v':
      case 's':
      case 'd':
        piece = Plain(v);
        break;
      case 'w':
        piece = Plain(v);
        // Only the first %w that holds an error is kept. It is stored by value, since the argument
        // lives only for the call.
        if (const auto* e = std::get_if<const Error*>(&v); e && !result.wrapped) {
          result.wrapped = **e;
        }
        break;
      case 'q':
        // An absent value prints as a bare <nil>, so it can be told from the quoted text "<nil>".
        piece = std::holds_alternative<std::monostate>(v) ? Plain(v) : Quote(Plain(v));
        break;
      case 'T':
        piece = TypeNameOf(v);
        break;
      default:
        piece = std::string("%!") + verb + "(" + Plain(v) + ")";
    }
    // Width is a minimum counted in bytes; longer text is never cut. "%-5s" with "ab" gives "ab"
    // and three spaces.
    if (piece.size() < width) {
      std::string pad(width - piece.size(), ' ');
      piece = left ? piece + pad : pad + piece;
    }
    out += piece;
  }
  // Also reached after a NOVERB break, so unused arguments still show: "done" with 5 gives
  // "done%!(EXTRA int64=5)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += TypeNameOf(args[k].value()) + "=" + Plain(args[k].value());
    }
    out += ")";
  }
  return result;
}

}  // namespace platform
