#include "platform/base/strings.h"

#include <algorithm>

namespace platform {

char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  std::size_t start = s.find_first_not_of(cutset);
  return s.substr(start == std::string_view::npos ? s.size() : start);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  std::size_t last = s.find_last_not_of(cutset);
  return s.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

std::string_view Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }

std::string_view TrimSpace(std::string_view s) { return Trim(s, kASCIISpace); }

std::string OneLine(std::string_view s) {
  auto is_control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (!is_control(s[i])) {
      out += s[i++];
      continue;
    }
    // A line break and the indentation around it fold into one space.
    while (!out.empty() && out.back() == ' ') out.pop_back();
    while (i < s.size() && (is_control(s[i]) || s[i] == ' ')) ++i;
    out += ' ';
  }
  return out;
}

std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += (b < 0x20 || b == 0x7F) ? '?' : static_cast<char>(b);
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here, or 0.
    std::size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (len == 0 || i + len > s.size()) len = 0;
    char32_t cp = len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) {
        len = 0;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and what lies beyond Unicode are not UTF-8 either.
    const bool valid = len != 0 && !(len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) &&
                       !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
    if (!valid) {
      out += '?';
      ++i;
      continue;
    }
    // The bidirectional embeddings, overrides and isolates reorder what follows them on
    // screen: "exe.txt" can be made to read as "txt.exe".
    const bool bidi = (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
    if ((cp >= 0x80 && cp <= 0x9F) || bidi) {
      out += '?';
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string Excerpt(std::string_view s, std::size_t max_bytes) {
  // A body's final line break would otherwise end the excerpt in a blank.
  s = TrimSpace(s);
  std::size_t cut = std::min(s.size(), max_bytes);
  // Step back over UTF-8 continuation bytes so that no character is split.
  while (cut > 0 && cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out(Trim(OneLine(s.substr(0, cut)), " "));
  if (cut < s.size()) out += "... [" + std::to_string(s.size() - cut) + " more bytes not shown]";
  return out;
}

}  // namespace platform
