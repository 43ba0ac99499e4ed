// INI files as the AWS shared config and credentials files use them: "[section]"
// headers, "key = value" lines (":" also separates), whole-line comments starting
// with "#" or ";", and indented lines continuing the value above them (the nested
// settings some tools keep, such as "s3 =" followed by indented pairs).
//
// Keys are matched without regard to letter case; section names are kept as written,
// trimmed. A section given twice is merged, later values winning.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::ini {

using Section = std::map<std::string, std::string>;  // lower-case key -> value

class File {
 public:
  // The section called `name`, or null.
  const Section* Find(std::string_view name) const;
  const std::map<std::string, Section, std::less<>>& Sections() const { return sections_; }

 private:
  friend Result<File> Parse(std::string_view text);
  std::map<std::string, Section, std::less<>> sections_;
};

// Fails on a line that is neither a header, a pair, a comment nor a continuation,
// and on a pair before the first header: "line N: ...".
Result<File> Parse(std::string_view text);

}  // namespace platform::ini
