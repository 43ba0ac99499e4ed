// Unicode white space in UTF-8 text: the characters Unicode classes as white space
// (tab, line feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0
// and the other space separators).
#pragma once

#include <string_view>

namespace platform::unicode {

bool IsSpace(char32_t c);
// The text without white space at either end.
std::string_view TrimSpace(std::string_view text);
// Whether the text begins or ends with white space.
bool HasSurroundingSpace(std::string_view text);

}  // namespace platform::unicode
