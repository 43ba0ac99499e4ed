/*
 * Normalizes slash-separated paths purely as text, without consulting a file system: the path is
 * split into elements kept on a stack, then joined again.
 */
#include "platform/base/vfs.h"

#include <vector>

namespace platform::vfs {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." of a relative path that cannot be removed
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(start, end - start);
    if (elem.empty() || elem == ".") {
      // nothing
    } else if (elem == "..") {
      // Elements above the first `dotdots` are real names that ".." may cancel. For "a/../../b",
      // the first ".." pops "a", the second is kept, and the result is "../b"; in a rooted path
      // the second is dropped.
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
    } else {
      parts.push_back(elem);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace platform::vfs
