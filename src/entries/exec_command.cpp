#include "entries/exec_command.h"

#include <cstdlib>
#include "platform/base/executable.h"

namespace entries {

bool RunsUnderBramble() { return std::getenv("BRAMBLE_AUTH_PLUGIN") != nullptr; }

platform::Result<std::string> GetExecutablePath() {
  if (RunsUnderBramble()) return std::string("bramble");
  // The name the program was started by, not the file it resolves to: that is the
  // versioned file an upgrade deletes.
  return platform::executable::SelfPath();
}

std::vector<std::string> ExecCommandArgs() {
  if (RunsUnderBramble()) return {"kestrel", "auth"};
  return {};
}

}  // namespace entries
