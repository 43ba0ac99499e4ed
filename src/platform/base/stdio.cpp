#include "platform/base/stdio.h"

namespace platform {

std::optional<std::string> ReadLine(std::istream& in) {
  std::string line;
  bool any = false;
  bool too_long = false;
  for (char c; in.get(c);) {
    any = true;
    if (c == '\n') break;
    if (line.size() + 1 >= kMaxLineBytes) {
      too_long = true;  // keep reading, so the next line starts where it should
      continue;
    }
    line += c;
  }
  if (!any) return std::nullopt;
  if (too_long) return std::string();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace platform
