#include "gatehouse/redaction.h"

#include <algorithm>
#include <array>

#include "platform/base/strings.h"

namespace gatehouse {

namespace {

// Fields whose values are credentials wherever they occur in an answer.
constexpr std::array<std::string_view, 5> kTokenFields = {"access_token", "refresh_token", "deferred_rc_token",
                                                          "rc_token", "token"};
constexpr std::string_view kMask = "[redacted]";

// The end of the JSON string whose opening quote is at `open`: the index of its closing
// quote, or the text's size when it never closes.
std::size_t StringEnd(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return text.size();
}

bool IsTokenField(std::string_view key) {
  for (std::string_view field : kTokenFields) {
    if (platform::EqualFold(key, field)) return true;
  }
  return false;
}

}  // namespace

std::string MaskTokenFields(std::string_view body) {
  std::string out;
  std::size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '"') {
      out += body[i++];
      continue;
    }
    const std::size_t key_end = StringEnd(body, i);
    const std::string_view key = body.substr(i + 1, key_end - i - 1);
    std::size_t next = std::min(key_end + 1, body.size());
    out.append(body.substr(i, next - i));
    i = next;
    if (!IsTokenField(key)) continue;
    std::size_t j = body.find_first_not_of(" \t\r\n", i);
    if (j == std::string_view::npos || body[j] != ':') continue;
    j = body.find_first_not_of(" \t\r\n", j + 1);
    if (j == std::string_view::npos || body[j] != '"') continue;
    out.append(body.substr(i, j - i));
    out += '"';
    out += kMask;
    const std::size_t value_end = StringEnd(body, j);
    if (value_end < body.size()) out += '"';
    i = std::min(value_end + 1, body.size());
  }
  return out;
}

}  // namespace gatehouse
