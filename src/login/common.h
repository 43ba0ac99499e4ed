// Small helpers shared by the direct logins and the token command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace login {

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

// A token lifetime for people: "1 hr(s) 1 min(s) 1 sec(s)", zero parts left out.
std::string SecondsToHrsMinSecs(std::int32_t seconds);

}  // namespace login
