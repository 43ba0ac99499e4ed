// The command that the exec entries of this program run, and the arguments before
// their own: the same for the direct logins that write them and `token` that rewrites them.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace entries {

// Whether this program runs as a subcommand of the bramble tool: BRAMBLE_AUTH_PLUGIN
// is present in the environment, whatever its value (even empty).
bool RunsUnderBramble();

// The command that exec entries run: "bramble" under that tool, otherwise the absolute
// path through which this program was started (its link on PATH, kept as a link), or
// the running executable's own path when there is no such name.
platform::Result<std::string> GetExecutablePath();

// The arguments that exec entries put before their own: {"kestrel", "auth"} under
// that tool, which reaches this program through them; none otherwise.
std::vector<std::string> ExecCommandArgs();

}  // namespace entries
