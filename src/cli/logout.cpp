/*
 * Builds the logout command, whose action copies the parsed flags into login::LogoutOptions and
 * leaves the work to login::LogoutMain.
 */
#include "login/logout.h"
#include "cli/complete_words.h"
#include "cli/subcommands.h"

namespace cli {

std::shared_ptr<Command> NewCmdLogout(std::ostream& out) {
  auto cmd = std::make_shared<Command>(
      "logout", "End the login sessions of a cluster, or all of them, at the identity provider too where it allows");
  cmd->StringFlag("cluster", "", "The cluster whose login sessions end")
      .CompleteValues(CompleteClusters)
      .BoolFlag("all", "End every login session")
      .StringFlag("kubeconfig", "", "(Optional) The kubeconfig file that holds the sessions' entries")
      .CompleteFiles()
      .StringFlag("login-config", "", "(Optional) The login configuration whose clusters are offered for completion")
      .CompleteFiles();
  cmd->SetRun([&out](Command& c, const std::vector<std::string>&) {
    // The login-config flag is not copied, because it serves only the completion of cluster names.
    // Whether cluster and all are both given, or neither, is not checked here but left to
    // LogoutMain.
    login::LogoutOptions opts;
    opts.Cluster = c.GetString("cluster");
    opts.All = c.GetBool("all");
    opts.KubeConfig = c.GetString("kubeconfig");
    return login::LogoutMain(out, opts);
  });
  return cmd;
}

}  // namespace cli
