// Small helpers shared by the direct logins and the token command.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace login {

// The command that exec entries run: "bramble" when BRAMBLE_AUTH_PLUGIN is present in
// the environment (whatever its value, even empty), because this program then runs as
// a subcommand of that tool; otherwise the absolute path of the running executable.
platform::Result<std::string> GetExecutablePath();

// A token lifetime for people: "1 hr(s) 1 min(s) 1 sec(s)", zero parts left out.
std::string SecondsToHrsMinSecs(std::int32_t seconds);

}  // namespace login
