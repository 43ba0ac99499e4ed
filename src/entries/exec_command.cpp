#include "entries/exec_command.h"

#include "platform/base/environment.h"
#include "platform/base/executable.h"

namespace entries {

bool RunsUnderBramble() { return platform::environment::Get("BRAMBLE_AUTH_PLUGIN").has_value(); }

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
