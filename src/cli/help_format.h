// Help in the layout of kubectl and the other Go command-line tools: the description,
// "Usage:", the visible subcommands, then "Flags:" with each flag's type and default.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>

namespace cli {

// The one formatter every command of the tree uses.
std::shared_ptr<CLI::FormatterBase> NewHelpFormatter();

}  // namespace cli
