// Writing the document model as canonical block YAML.
//
// The writer is our own rather than libyaml's: every choice of style is made here
// anyway, and libyaml's emitter re-examines each character several times, which costs
// more than parsing on a kubeconfig of thousands of entries.
#include "platform/yaml/yaml.h"

#include <algorithm>
#include <cctype>
#include <span>
#include <string>

#include "platform/base/format.h"
#include "platform/yaml/internal/yaml_scalar.h"

namespace platform::yaml {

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
  if (kPlainStartIndicators.find(s.front()) != std::string_view::npos) return false;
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
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
    if (c == '#' && s[i - 1] == ' ') return false;  // i > 0: '#' cannot start plain text
    ++i;
  }
  return true;
}

// Plain only when both YAML 1.1 and 1.2 readers see this very text.
bool PlainTextAllowed(std::string_view s) {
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
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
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

// A tag in the short form readers expand back to the same tag. A "#" is always
// escaped: the reader takes it for the start of a comment.
std::string TagText(std::string_view tag) {
  auto safe = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
             std::string_view("-;/?:@&=+$_.~*'()").find(c) != std::string_view::npos;
    });
  };
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (tag.starts_with(kCore) && safe(tag.substr(kCore.size()))) return "!!" + std::string(tag.substr(kCore.size()));
  if (tag.starts_with('!') && safe(tag.substr(1))) return std::string(tag);
  // Verbatim, with every byte outside the URI characters escaped.
  std::string out = "!<";
  for (char c : tag) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 ||
        std::string_view("-;/?:@&=+$_.~*'()!,[]").find(c) != std::string_view::npos) {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  out += '>';
  return out;
}

// Implicit keys may be at most 1024 characters long; longer ones are written as
// explicit "? key" entries.
constexpr size_t kMaxImplicitKey = 1000;

class Writer {
 public:
  Result<> Document(const Node& doc) {
    bool marker = !out_.empty();
    if (marker) out_ += "---";
    if (doc.size() > 0) {
      if (!doc.tag().empty()) {
        if (marker) out_ += ' ';
        out_ += TagText(doc.tag());
      }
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
      bool clip = s.back() == '\n';
      out_ += clip ? "|" : "|-";
      std::string_view rest = clip ? s.substr(0, s.size() - 1) : s;
      for (;;) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        out_ += '\n';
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
      case Kind::kNull:
        out_ += "null";
        break;
      case Kind::kSequence:
        out_ += "[]";
        break;
      case Kind::kMapping:
        out_ += "{}";
        break;
      case Kind::kScalar:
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
      return Block(v, indent + 2, false);
    }
    out_ += ' ';
    return Block(v, indent + 2, true);
  }

  // A non-empty collection whose lines start at column `indent`; with `first_inline`
  // the first line continues the current one.
  Result<> Block(const Node& n, int indent, bool first_inline) {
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
      size_t key_start = out_.size();
      if (auto r = Text(e.key, indent, true); !r) return r;
      if (out_.size() - key_start > kMaxImplicitKey) {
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

Result<std::string> EmitAll(std::span<const Node> docs) {
  Writer w;
  for (const Node& doc : docs) {
    if (auto r = w.Document(doc); !r) return r.error();
  }
  return w.Take();
}

}  // namespace platform::yaml
