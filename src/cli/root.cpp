/*
 * Assembles the command tree and provides the two ways of printing help: the root run without a
 * subcommand, and the help command. NewRoot adds the subcommands first and only then derives what
 * depends on the full set, namely the help topics and the help layout. Commands that need the tree
 * itself get a reference to the root and look at it when they run.
 */
#include "cli/root.h"

#include "cli/complete_words.h"
#include "cli/help_format.h"
#include "cli/subcommands.h"
#include "platform/base/format.h"

namespace cli {

namespace {

// Every command of the tree shows its help in kubectl's layout.
void UseHelpFormatter(CLI::App& app) {
  app.formatter(NewHelpFormatter());
  // Passing an empty filter makes CLI11 return all subcommands; calling it without an argument
  // would return only those parsed on the command line, which are none at this point.
  for (CLI::App* sub : app.get_subcommands({})) UseHelpFormatter(*sub);
}

}  // namespace

std::shared_ptr<Command> NewRoot(std::ostream& out, const platform::vfs::FileSystem& fs, std::ostream* token_errors) {
  auto root = std::make_shared<Command>("kubectl-kestrel",
                                        "Configure kubectl with identity credentials for Kubernetes clusters");
  // One command per run: without this CLI11 lets a later word start a sibling command
  // ("help login" would run both).
  root->require_subcommand(0, 1);
  // The lower bound of zero above lets the program run without a subcommand, and then this action
  // prints the help.
  root->SetRun([&out](Command& cmd, const std::vector<std::string>&) { return RootMain(out, cmd); });
  root->AddCommand(NewCmdCreateLoginConfig(out));
  root->AddCommand(NewCmdLogin(out));
  root->AddCommand(NewCmdLogout(out));
  Command* token = root->AddCommand(NewCmdToken(out));
  if (token_errors != nullptr) token->ErrorsTo(*token_errors);
  root->AddCommand(NewCmdListClusters(out));
  root->AddCommand(NewCmdStatus(out));
  root->AddCommand(NewCmdVersion(out, fs, kVersion));
  // This command and those for help and completion hold a plain reference to the root. It stays
  // valid after the return because it refers to the heap object, not to the local pointer.
  root->AddCommand(NewCmdCompletion(out, *root));
  Command* help = root->AddCommand(NewCmdHelp(out, *root));
  root->AddCommand(NewCmdComplete(out, *root, "__complete", true));
  root->AddCommand(NewCmdComplete(out, *root, "__completeNoDesc", false));
  std::vector<CompletionCandidate> topics;
  // Collected after the last AddCommand, so that help and completion are topics too. Hidden
  // commands such as token are left out of the suggestions, though help still finds them by name.
  for (const CLI::App* sub : root->get_subcommands({})) {
    // The cast relies on every child of the root being a Command; a plain CLI::App added directly
    // would break it.
    const auto* c = static_cast<const Command*>(sub);
    if (!c->hidden()) topics.push_back({c->get_name(), c->get_description()});
  }
  help->ValidArgs(std::move(topics));
  // Has to come last, since a command added afterwards would keep CLI11's own layout.
  UseHelpFormatter(*root);
  return root;
}

platform::Result<> RootMain(std::ostream& out, Command& cmd) {
  out << cmd.help();
  if (!out) return platform::Errorf("failed to show help text: %v", platform::Error("write error"));
  return {};
}

std::shared_ptr<Command> NewCmdHelp(std::ostream& out, Command& root) {
  auto cmd = std::make_shared<Command>("help", "Help about any command");
  cmd->ArbitraryArgs("command", "The command to show help for");
  cmd->SetRun([&out, &root](Command&, const std::vector<std::string>& args) -> platform::Result<> {
    CLI::App* target = &root;
    std::string prefix;  // the words before the target, as its usage line shows them
    // Goes one level down the tree per word. For "help login" the prefix becomes "kubectl-kestrel"
    // and the target login, so the usage line shows both words. Without words the target stays the
    // root and the prefix empty.
    for (const std::string& word : args) {
      auto subs = target->get_subcommands([&word](CLI::App* sub) { return sub->get_name() == word; });
      if (subs.empty()) return platform::Errorf("unknown help topic %q", word);
      // The prefix takes the name of the current target before the target moves on, so it never
      // includes the command whose help is shown.
      prefix += (prefix.empty() ? "" : " ") + target->get_name();
      target = subs.front();
    }
    out << target->help(prefix);
    return {};
  });
  return cmd;
}

}  // namespace cli
