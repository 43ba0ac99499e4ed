// The command tree as the program's entry runs it, for the commands' tests: the status
// it exits with and what it printed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cli/root.h"
#include "release/embedfs.h"

namespace cli::testing {

struct Outcome {
  int status;
  std::string out;
};

inline Outcome RunRoot(const std::vector<std::string>& args,
                       const platform::vfs::FileSystem& fs = release::ReleaseFS()) {
  std::ostringstream out;
  auto root = NewRoot(out, fs);
  int status = Execute(*root, args, out);
  return {status, out.str()};
}

}  // namespace cli::testing
