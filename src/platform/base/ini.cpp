/*
 * Parses INI text in one pass into a map of sections, which Find then searches by exact name. Two
 * pointers carry the state from line to line: the section that takes new pairs and the value that
 * an indented line extends. Both stay valid while entries are added, because std::map never moves
 * its elements.
 */
#include "platform/base/ini.h"

#include <cctype>

#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace platform::ini {

const Section* File::Find(std::string_view name) const {
  auto it = sections_.find(name);
  return it == sections_.end() ? nullptr : &it->second;
}

Result<File> Parse(std::string_view text) {
  File file;
  Section* current = nullptr;
  std::string* last_value = nullptr;
  int line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') continue;

    const bool indented = std::isspace(static_cast<unsigned char>(line.front()));
    // Blank and comment lines leave last_value alone, so a value continues past them: "s3 =" and
    // then an indented "a = 1" store a newline and "a = 1" under s3.
    if (indented && last_value != nullptr) {
      *last_value += "\n";
      *last_value += trimmed;
      continue;
    }
    if (trimmed.front() == '[') {
      if (trimmed.back() != ']' || trimmed.size() < 3) {
        return Errorf("line %d: malformed section header", line_no);
      }
      current = &file.sections_[std::string(TrimSpace(trimmed.substr(1, trimmed.size() - 2)))];
      // Without this, an indented pair right below the header would be added to the previous
      // section's last value.
      last_value = nullptr;
      continue;
    }
    const size_t sep = trimmed.find_first_of("=:");
    if (sep == std::string_view::npos || sep == 0) return Errorf("line %d: expected key = value", line_no);
    if (current == nullptr) return Errorf("line %d: key outside of any section", line_no);
    std::string key = ToLower(TrimSpace(trimmed.substr(0, sep)));
    std::string& slot = (*current)[key];
    slot = std::string(TrimSpace(trimmed.substr(sep + 1)));
    last_value = &slot;
  }
  return file;
}

}  // namespace platform::ini
