// Running an external program directly (argv, no shell), found on PATH, with its
// standard output and standard error captured and its standard input empty.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace platform::process {

struct Completed {
  std::string stdout_text;
  std::string stderr_text;
  // The exit code, or -1 when a signal ended the program (see `signal`). On Windows,
  // which has no signals, the process's exit code (an NTSTATUS such as 0xC0000005 for a
  // crash, as a negative number).
  int exit_code = 0;
  int signal = 0;

  bool Success() const { return signal == 0 && exit_code == 0; }
  // "exit status N" or "signal: NAME", for a program that did not succeed.
  std::string StatusText() const;
};

// Runs argv[0] (looked up on PATH as executable::LookPath does, unless it holds a path
// separator) with `argv`, each element one argument of the program's, and waits for it
// to end. Fails only when it cannot be started, e.g.
// `exec: "kubectl": executable file not found in $PATH`; a non-zero end is a
// Completed result. On Windows a batch file (.bat, .cmd) is refused: cmd.exe would read
// its arguments again, and no quoting makes every argument reach it unchanged.
Result<Completed> Run(const std::vector<std::string>& argv);

// Run, with a non-zero end turned into the error StatusText(); returns standard output.
Result<std::string> Output(const std::vector<std::string>& argv);

}  // namespace platform::process
