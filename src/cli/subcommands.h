// The constructors and run operations of the commands under the root.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "platform/base/vfs.h"

namespace cli {

std::shared_ptr<Command> NewCmdCreateLoginConfig(std::ostream& out);
std::shared_ptr<Command> NewCmdLogin(std::ostream& out);
std::shared_ptr<Command> NewCmdLogout(std::ostream& out);
std::shared_ptr<Command> NewCmdToken(std::ostream& out);
std::shared_ptr<Command> NewCmdListClusters(std::ostream& out);
// `status`: the logins of the kubeconfig's contexts, read from local files alone.
std::shared_ptr<Command> NewCmdStatus(std::ostream& out);
std::shared_ptr<Command> NewCmdVersion(std::ostream& out, const platform::vfs::FileSystem& fs, std::string version);
// `completion <shell>`: a script that completes the visible commands and flags of `root`.
std::shared_ptr<Command> NewCmdCompletion(std::ostream& out, const Command& root);
// `help [command...]`: the help text of the named command.
std::shared_ptr<Command> NewCmdHelp(std::ostream& out, Command& root);

// `token`: prints the ExecCredential document of the credential the flags ask for.
platform::Result<> TokenMain(std::ostream& out, Command& cmd, const std::vector<std::string>& args);

platform::Result<> ListClustersMain(std::ostream& out, Command& cmd, const std::vector<std::string>& args);

platform::Result<> RootMain(std::ostream& out, Command& cmd);
platform::Result<> VersionMain(std::ostream& out, const platform::vfs::FileSystem& fs, const std::string& version,
                               Command& cmd, const std::vector<std::string>& args);

}  // namespace cli
