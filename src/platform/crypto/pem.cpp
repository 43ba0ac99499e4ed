/*
 * Finds PEM blocks in text, one for each call, with `pos` carrying the place from call to call. A
 * candidate that fails a check is dropped and the search resumes just after its BEGIN marker.
 */
#include "platform/crypto/pem.h"

#include "platform/base/strings.h"

namespace platform::pem {

std::optional<Block> NextBlock(std::string_view data, std::size_t& pos) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  while (pos < data.size()) {
    size_t begin = data.find(kBegin, pos);
    if (begin == std::string_view::npos) {
      pos = data.size();
      return std::nullopt;
    }
    pos = begin + kBegin.size();
    // `pos` has already moved past the marker, so each `continue` makes progress and the loop
    // ends.
    if (begin != 0 && data[begin - 1] != '\n') continue;
    size_t eol = data.find('\n', pos);
    std::string_view line =
        TrimRight(TrimLeft(data.substr(pos, eol == std::string_view::npos ? eol : eol - pos), " \t"), " \t\r\n");
    // Five is the length of the closing dashes; a line of nothing else has an empty label and is
    // refused.
    if (!line.ends_with("-----") || line.size() <= 5) continue;
    Block block;
    block.type.assign(line.substr(0, line.size() - 5));
    if (eol == std::string_view::npos) continue;
    std::string end_marker = "-----END " + block.type + "-----";
    size_t end = data.find(end_marker, eol);
    // The search began at the newline `eol`, so `end` is at least eol + 1 and `end - 1` stays in
    // range.
    if (end == std::string_view::npos || data[end - 1] != '\n') continue;
    std::string_view inside = data.substr(eol + 1, end - eol - 1);
    // Headers ("Proc-Type: ...") come before the base64 body and end at a blank line.
    size_t first_eol = inside.find('\n');
    if (inside.substr(0, first_eol).find(':') != std::string_view::npos) block.has_headers = true;
    for (char c : inside) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') block.body += c;
    }
    pos = eol + 1;  // a broken block is skipped, the scan goes on inside it
    if (!block.has_headers) pos = end + end_marker.size();
    return block;
  }
  return std::nullopt;
}

}  // namespace platform::pem
