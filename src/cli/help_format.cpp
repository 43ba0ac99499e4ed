/*
 * Builds the help text of a command from its place in the tree, its visible subcommands and its
 * visible flags. CLI11 calls make_help, which gathers and sorts these parts, measures the longest
 * name in each list and pads the rest to match. The formatter holds no state, so one instance can
 * serve the whole tree.
 */
#include "cli/help_format.h"

#include <algorithm>
#include <string>
#include <vector>

#include "cli/command.h"

namespace cli {

namespace {

// Go tools pad command names to at least this width.
constexpr std::size_t kMinNamePadding = 11;

// Walks up to the root and joins the names on the way back. The root contributes its display name,
// the others their own names.
std::string CommandPath(const Command& cmd) {
  const auto* parent = static_cast<const Command*>(cmd.get_parent());
  if (parent == nullptr) return cmd.display_name();
  return CommandPath(*parent) + " " + cmd.get_name();
}

struct FlagLine {
  std::string name;
  std::string head;  // "  -h, --help" or "      --name type"
  std::string usage;
};

std::vector<FlagLine> VisibleFlags(const Command& cmd) {
  std::vector<FlagLine> flags;
  for (const std::string& name : cmd.flag_names()) {
    if (cmd.flag_hidden(name)) continue;
    const CLI::Option* opt = cmd.get_option("--" + name);
    std::string type;
    // An option that takes no value is a switch and shows no type. Anything other than INT is
    // shown as a string.
    if (opt->get_expected_max() != 0) type = opt->get_type_name() == "INT" ? " int64" : " string";
    std::string usage = opt->get_description();
    if (const std::string& def = cmd.flag_default(name); !def.empty()) usage += " (default " + def + ")";
    const char shorthand = cmd.flag_shorthand(name);
    // Both forms are eight characters long, so the long names line up whether or not a flag has a
    // short form.
    const std::string lead = shorthand != '\0' ? std::string("  -") + shorthand + ", --" : "      --";
    flags.push_back({name, lead + name + type, std::move(usage)});
  }
  const std::string self = cmd.get_parent() == nullptr ? cmd.display_name() : cmd.get_name();
  flags.push_back({"help", "  -h, --help", "help for " + self});
  // Sorted after help was added, so help takes its alphabetical place among the others.
  std::sort(flags.begin(), flags.end(), [](const FlagLine& a, const FlagLine& b) { return a.name < b.name; });
  return flags;
}

class HelpFormatter : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    // Every app that uses this formatter must be a Command, as the cast is not checked.
    const auto& cmd = *static_cast<const Command*>(app);
    const std::string path = CommandPath(cmd);
    std::vector<const Command*> subs;
    for (const CLI::App* sub : cmd.get_subcommands({})) {
      const auto* c = static_cast<const Command*>(sub);
      if (!c->hidden()) subs.push_back(c);
    }
    std::sort(subs.begin(), subs.end(),
              [](const Command* a, const Command* b) { return a->get_name() < b->get_name(); });

    std::string out;
    if (!cmd.get_description().empty()) out += cmd.get_description() + "\n\n";
    out += "Usage:\n";
    // A command without visible subcommands gets this line even if it has no handler, so "Usage:"
    // is never left empty.
    if (cmd.run() || subs.empty()) {
      out += "  " + path;
      if (!cmd.args_name().empty()) out += " [" + cmd.args_name() + "]";
      out += " [flags]\n";
    }
    if (!subs.empty()) {
      out += "  " + path + " [command]\n\nAvailable Commands:\n";
      // A name longer than the minimum widens the column for all, which also keeps the subtraction
      // below from wrapping around.
      std::size_t pad = kMinNamePadding;
      for (const Command* c : subs) pad = std::max(pad, c->get_name().size());
      for (const Command* c : subs) {
        out += "  " + c->get_name() + std::string(pad - c->get_name().size(), ' ') + " " + c->get_description() + "\n";
      }
    }
    // The usage texts start in one column, three spaces after the longest flag.
    std::vector<FlagLine> flags = VisibleFlags(cmd);
    std::size_t width = 0;
    for (const FlagLine& f : flags) width = std::max(width, f.head.size());
    out += "\nFlags:\n";
    // With "      --kubeconfig string" (25 characters) as the longest, "  -h, --help" (12) is
    // followed by 25 - 12 + 3 = 16 spaces.
    for (const FlagLine& f : flags) out += f.head + std::string(width - f.head.size() + 3, ' ') + f.usage + "\n";
    if (!subs.empty()) out += "\nUse \"" + path + " [command] --help\" for more information about a command.\n";
    return out;
  }
};

}  // namespace

// Created on the first call and shared by later ones.
std::shared_ptr<CLI::FormatterBase> NewHelpFormatter() {
  static const auto formatter = std::make_shared<HelpFormatter>();
  return formatter;
}

}  // namespace cli
