// The process's standard output (and standard error) as a stream that writes straight through: every
// insertion is a write(2) of its own, so output is never held back in a buffer
// (prompts need no flush) and a text inserted in one piece arrives in one write.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace platform {

std::ostream& Stdout();
std::ostream& Stderr();

// Whether standard input is a terminal: a person may be there to answer.
bool StdinIsTerminal();

// A line with its newline (the longest line read is one byte shorter).
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// The next line a person typed or pasted, without its line ending ("\n" or "\r\n");
// nullopt at the end of input with nothing read. A line longer than kMaxLineBytes is
// read to its end but taken as "", so that the next one starts where it should.
std::optional<std::string> ReadLine(std::istream& in);

}  // namespace platform
