// The command tree of the program.
#pragma once

#include <memory>
#include <ostream>

#include "cli/command.h"
#include "platform/base/vfs.h"

namespace cli {

inline constexpr const char* kVersion = "v1.5.1";

// The root command with every subcommand; all of them print to `out`, and `version`
// reads its release notes from `fs`. The errors of `token` go to `token_errors` when
// given: kubectl shows a failed plugin's standard error and discards its output.
std::shared_ptr<Command> NewRoot(std::ostream& out, const platform::vfs::FileSystem& fs,
                                 std::ostream* token_errors = nullptr);

}  // namespace cli
