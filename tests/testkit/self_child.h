// The test program itself as the child of a test: run with kSelfChildFlag first, it acts
// as one small program (below) and ends before any test starts. A child built with the
// tests needs no tool of the system, whose own rules (a shell's, cmd.exe's) would stand
// between the test and what it checks.
#pragma once

#include <string>

#include "testkit/files.h"

namespace testkit {

inline constexpr const char* kSelfChildFlag = "--kestrel-test-child";

// What the child (ThisProgram() of files.h) does, by the argument after the flag:
//   args A...           writes each A to standard output, each followed by a NUL byte;
//   record FILE A...    the same, to FILE instead;
//   exit N              ends with exit code N (decimal, or 0x hexadecimal);
//   flood OUT ERR       writes OUT bytes "o" to standard output and ERR bytes "e" to
//                       standard error (more than a pipe holds), then ends with 3;
//   self                writes its own program's path;
//   stdin               writes what it read from standard input until its end;
//   handle H            ends with 0 when H (decimal) is none of its handles, else 1.

}  // namespace testkit
