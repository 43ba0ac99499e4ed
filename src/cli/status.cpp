/*
 * Builds the status command, whose action copies three flags into status::StatusOptions and
 * returns the result of status::StatusMain.
 */
#include "cli/complete_words.h"
#include "cli/subcommands.h"
#include "status/report.h"

namespace cli {

std::shared_ptr<Command> NewCmdStatus(std::ostream& out) {
  auto cmd = std::make_shared<Command>(
      "status", "Show the kubeconfig's logins: their form, whom they name (unverified) and when they expire");
  cmd->StringFlag("cluster", "", "(Optional) Only the contexts of this cluster")
      .CompleteValues(CompleteContextClusters)
      .StringFlag("kubeconfig", "", "(Optional) The kubeconfig file to read instead of the standard search")
      .CompleteFiles()
      .StringFlag("output", 'o', "", "(Optional) Output format: json. Without it, a listing for people")
      .CompleteValues([](const TypedFlags&, std::string_view) {
        // The suggestion uses the constant of the status code, so the offered word cannot drift
        // from the one defined there.
        return Completion{{{std::string(status::kOutputJSON), "one JSON document"}}};
      });
  cmd->SetRun([&out](Command& c, const std::vector<std::string>&) {
    // An output format other than the suggested one is passed on unchanged, because completion
    // does not restrict what can be typed.
    status::StatusOptions opts;
    opts.Cluster = c.GetString("cluster");
    opts.KubeConfig = c.GetString("kubeconfig");
    opts.Output = c.GetString("output");
    return status::StatusMain(out, opts);
  });
  return cmd;
}

}  // namespace cli
