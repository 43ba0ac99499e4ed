// The constructors and run operations of the commands under the root.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "platform/base/vfs.h"

namespace cli {

std::shared_ptr<Command> newCmdCreateLoginConfig(std::ostream& out);
std::shared_ptr<Command> newCmdLogin(std::ostream& out);
std::shared_ptr<Command> newCmdLogout(std::ostream& out);
std::shared_ptr<Command> newCmdToken(std::ostream& out);
std::shared_ptr<Command> newCmdListClusters(std::ostream& out);
std::shared_ptr<Command> newCmdVersion(std::ostream& out, const platform::vfs::FileSystem& fs, std::string version);
// `completion <shell>`: a script that completes the visible commands and flags of `root`.
std::shared_ptr<Command> newCmdCompletion(std::ostream& out, const Command& root);
// `help [command...]`: the help text of the named command.
std::shared_ptr<Command> newCmdHelp(std::ostream& out, Command& root);

// `token`: prints the ExecCredential document of the credential the flags ask for.
platform::Result<> tokenMain(std::ostream& out, Command& cmd, const std::vector<std::string>& args);

platform::Result<> listClustersMain(std::ostream& out, Command& cmd, const std::vector<std::string>& args);

platform::Result<> rootMain(std::ostream& out, Command& cmd);
platform::Result<> versionMain(std::ostream& out, const platform::vfs::FileSystem& fs, const std::string& version,
                               Command& cmd, const std::vector<std::string>& args);

}  // namespace cli
