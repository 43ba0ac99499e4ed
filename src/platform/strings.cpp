/*
 * ASCII text helpers that ignore the locale: case changes touch just A to Z, so the bytes of UTF-8
 * sequences pass unchanged, and the trimming functions return views into the caller's text, which
 * must outlive them.
 */
#include "platform/strings.h"

namespace platform {

char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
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
  // Text made up entirely of cutset characters starts at s.size(), which gives an empty view.
  return s.substr(start == std::string_view::npos ? s.size() : start);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  std::size_t last = s.find_last_not_of(cutset);
  return s.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

std::string_view Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }

std::string_view TrimSpace(std::string_view s) { return Trim(s, kASCIISpace); }

}  // namespace platform
