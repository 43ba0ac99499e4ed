// The process's standard streams. Output writes straight through: every insertion is a
// write of its own, so output is never held back in a buffer (prompts need no flush) and
// a text inserted in one piece arrives in one write. Text is UTF-8 in both directions,
// whatever code page a console has.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace platform {

std::ostream& Stdout();
std::ostream& Stderr();
// What a person types at a console arrives as UTF-8; redirected input as its bytes.
std::istream& Stdin();

// Whether standard input is a terminal: a person may be there to answer.
bool StdinIsTerminal();

// A line with its newline (the longest line read is one byte shorter).
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// The next line a person typed or pasted, without its line ending ("\n" or "\r\n");
// nullopt at the end of input with nothing read. A line longer than kMaxLineBytes is
// read to its end but taken as "", so that the next one starts where it should.
std::optional<std::string> ReadLine(std::istream& in);

}  // namespace platform
