/*
 * Registers a hidden command that writes a login configuration from a cluster's kubeconfig. When
 * it runs, the flags are first checked against the files on disk and turned into options, and
 * these then go to clientconfig, which does the work. With --validate it stops after the checks.
 */
#include "cli/create_login_config.h"

#include "cli/subcommands.h"
#include "platform/base/format.h"
#include "platform/base/osfile.h"

namespace cli {

using clientconfig::CreateLoginConfigOptions;
using platform::Errorf;
using platform::Result;

std::shared_ptr<Command> NewCmdCreateLoginConfig(std::ostream& out) {
  auto cmd =
      std::make_shared<Command>("create-login-config", "Create a new login configuration file for an Kestrel Cluster");
  cmd->HideCommand();
  cmd->StringFlag("kubeconfig", "", "Kubeconfig file to access user cluster for login config data")
      .Required()
      .CompleteFiles()
      .StringFlag("merge-from", "", "(Optional) Merge existing login config data from this file")
      .CompleteFiles()
      .StringFlag("output", "kubectl-kestrel-config.yaml", "(Optional) Write login config to this file")
      .CompleteFiles()
      .BoolFlag("validate", "(Optional) If true, validates input flags and does not execute");
  // out is captured by reference and must outlive the command.
  cmd->SetRun([&out](Command& c, const std::vector<std::string>& args) { return CreateLoginConfigMain(out, c, args); });
  return cmd;
}

Result<CreateLoginConfigOptions> ParseCreateLoginConfigFlags(std::ostream&, Command& cmd) {
  CreateLoginConfigOptions opts;
  opts.Validate = cmd.GetBool("validate");
  opts.Kubeconfig = cmd.GetString("kubeconfig");
  // Checked here so that the error can name the flag to set.
  if (!platform::osfile::Exists(opts.Kubeconfig)) {
    return Errorf(
        "kubeconfig file %q for accessing user cluster does not exist. Please provide kubeconfig file using --%s flag",
        opts.Kubeconfig, "kubeconfig");
  }
  opts.MergeFrom = cmd.GetString("merge-from");
  opts.Output = cmd.GetString("output");
  // With an existing a.yaml as output, merge-from b.yaml is refused, while an empty merge-from or
  // a.yaml itself passes. The paths are compared as text, so ./a.yaml counts as a different file.
  if (platform::osfile::Exists(opts.Output)) {
    if (!opts.MergeFrom.empty() && opts.MergeFrom != opts.Output) {
      return Errorf(
          "cannot merge from file %v to existing file %v. Please provide a new output file to merge to using --%s "
          "flag",
          opts.MergeFrom, opts.Output, "output");
    }
    // An existing output file is always merged into, never overwritten.
    opts.MergeFrom = opts.Output;
  }
  return opts;
}

Result<> CreateLoginConfigMain(std::ostream& out, Command& cmd, const std::vector<std::string>&) {
  auto opts = ParseCreateLoginConfigFlags(out, cmd);
  if (!opts) return Errorf("unable to parse create-login-config command flags: %v", opts.error());
  // Reached only after parsing succeeded, so the message also covers the file checks. Nothing is
  // written to the output file on this path.
  if (opts->Validate) {
    out << "Validated command input flags.\n";
    return {};
  }
  return clientconfig::CreateLoginConfig(*opts);
}

}  // namespace cli
