// Small text helpers written once for every layer: ASCII letter case and ASCII white
// space, whatever the locale says. (unicode.h trims Unicode's white space.)
//
// Plain C++20 with no platform::Error, so the SPDY frame codec that uses it still
// builds on its own for the fuzzer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// 'A'..'Z' become 'a'..'z'; every other byte stays as it is.
char ToLower(char c);
std::string ToLower(std::string_view s);
// 'a'..'z' become 'A'..'Z'; every other byte stays as it is.
std::string ToUpper(std::string_view s);

// Equal once ASCII letters are folded to one case.
bool EqualFold(std::string_view a, std::string_view b);

// Space, \t, \n, \v, \f and \r.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

// `s` without the bytes of `cutset` at its start, at its end, or at both.
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view Trim(std::string_view s, std::string_view cutset);

// `s` without ASCII white space (kASCIISpace) at either end.
std::string_view TrimSpace(std::string_view s);

// `s` with every run of line breaks and other ASCII control bytes (tab included),
// together with the blanks around it, replaced by one space, so that it prints as one line.
std::string OneLine(std::string_view s);

// Text from outside (a server, a configuration someone else published) as a terminal
// may show it: every control character, C0 (tab and line breaks too), DEL and C1
// (U+0080 to U+009F, among them the 8-bit CSI), the bidirectional controls (U+202A to
// U+202E, U+2066 to U+2069) and every byte that is not valid UTF-8 become '?', so that
// nothing it holds can move the cursor, recolour, retitle or clear the person's
// terminal, or show its characters in another order than they are. Everything else
// stays as it is.
std::string Printable(std::string_view s);

// How much of a body or message from outside an error embeds.
inline constexpr std::size_t kExcerptBytes = 512;

// Outside text as an error embeds it: without white space at its ends, OneLine, then cut at a character boundary
// after at most `max_bytes` bytes, with a mark that says how much was left out.
std::string Excerpt(std::string_view s, std::size_t max_bytes = kExcerptBytes);

}  // namespace platform
