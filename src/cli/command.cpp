#include "cli/command.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace cli {

namespace {
// CLI11 hides options and subcommands whose group is empty.
constexpr const char* kVisibleGroup = "Options";
}  // namespace

Command::Command(std::string use, std::string short_desc) : CLI::App(std::move(short_desc), std::move(use)) {
  group("Commands");
}

Command& Command::StringFlag(const std::string& name, std::string def, const std::string& usage) {
  return StringFlag(name, '\0', std::move(def), usage);
}

Command& Command::StringFlag(const std::string& name, char shorthand, std::string def, const std::string& usage) {
  auto [it, _] = values_.emplace(name, std::move(def));
  std::string names = "--" + name;
  if (shorthand != '\0') {
    names = std::string("-") + shorthand + "," + names;
    shorthands_[name] = shorthand;
  }
  last_ = add_option(names, std::get<std::string>(it->second), usage);
  last_->group(kVisibleGroup)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  if (!std::get<std::string>(it->second).empty()) {
    last_->capture_default_str();
    defaults_[name] = platform::Sprintf("%q", std::get<std::string>(it->second));
  }
  flag_order_.push_back(name);
  return *this;
}

Command& Command::BoolFlag(const std::string& name, const std::string& usage) {
  auto [it, _] = values_.emplace(name, false);
  last_ = add_flag("--" + name, std::get<bool>(it->second), usage);
  last_->group(kVisibleGroup);
  flag_order_.push_back(name);
  return *this;
}

Command& Command::Int64Flag(const std::string& name, std::int64_t def, const std::string& usage) {
  auto [it, _] = values_.emplace(name, def);
  last_ = add_option("--" + name, std::get<std::int64_t>(it->second), usage);
  last_->group(kVisibleGroup)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  if (def != 0) defaults_[name] = std::to_string(def);
  flag_order_.push_back(name);
  return *this;
}

Command& Command::Hidden() {
  last_->group("");
  return *this;
}

Command& Command::Required() {
  last_->required();
  return *this;
}

Command& Command::CompleteValues(CompleteFunc complete) {
  completions_[flag_order_.back()] = std::move(complete);
  return *this;
}

Command& Command::CompleteFiles() {
  file_flags_.insert(flag_order_.back());
  return *this;
}

Command& Command::HideCommand() {
  group("");
  return *this;
}

Command& Command::ArbitraryArgs(const std::string& name, const std::string& usage) {
  add_option(name, args_, usage);
  args_name_ = name;
  return *this;
}

Command& Command::ValidArgs(std::vector<CompletionCandidate> words) {
  valid_args_ = std::move(words);
  return *this;
}

Command& Command::RawArgs() {
  raw_args_ = true;
  set_help_flag();
  return *this;
}

Command& Command::SetDisplayName(std::string name) {
  display_name_ = std::move(name);
  return *this;
}

Command& Command::SetRun(RunFunc run) {
  run_ = std::move(run);
  return *this;
}

Command& Command::ErrorsTo(std::ostream& errors) {
  errors_ = &errors;
  return *this;
}

Command* Command::AddCommand(std::shared_ptr<Command> child) {
  Command* raw = child.get();
  add_subcommand(std::move(child));
  return raw;
}

const Command::Value& Command::Get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) {
    platform::Panic(platform::Sprintf("flag accessed but not defined: %s", name));
  }
  return it->second;
}

const std::string& Command::GetString(std::string_view name) const {
  const Value& v = Get(name);
  if (!std::holds_alternative<std::string>(v)) {
    platform::Panic(platform::Sprintf("flag %s is not a string flag", name));
  }
  return std::get<std::string>(v);
}

bool Command::GetBool(std::string_view name) const {
  const Value& v = Get(name);
  if (!std::holds_alternative<bool>(v)) platform::Panic(platform::Sprintf("flag %s is not a bool flag", name));
  return std::get<bool>(v);
}

std::int64_t Command::GetInt64(std::string_view name) const {
  const Value& v = Get(name);
  if (!std::holds_alternative<std::int64_t>(v)) {
    platform::Panic(platform::Sprintf("flag %s is not an int64 flag", name));
  }
  return std::get<std::int64_t>(v);
}

bool Command::Changed(std::string_view name) const {
  (void)Get(name);
  return count("--" + std::string(name)) > 0;
}

bool Command::flag_hidden(const std::string& name) const {
  const CLI::Option* opt = get_option_no_throw("--" + name);
  return opt != nullptr && opt->get_group().empty();
}

char Command::flag_shorthand(const std::string& name) const {
  auto it = shorthands_.find(name);
  return it == shorthands_.end() ? '\0' : it->second;
}

std::string Command::flag_of_shorthand(char letter) const {
  for (const auto& [name, shorthand] : shorthands_) {
    if (shorthand == letter) return name;
  }
  return {};
}

const std::string& Command::flag_default(const std::string& name) const {
  static const std::string none;
  auto it = defaults_.find(name);
  return it == defaults_.end() ? none : it->second;
}

const CompleteFunc* Command::flag_completion(const std::string& name) const {
  auto it = completions_.find(name);
  return it == completions_.end() ? nullptr : &it->second;
}

bool Command::flag_completes_files(const std::string& name) const { return file_flags_.count(name) > 0; }

namespace {

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The boolean words a flag accepts after "=", those of kubectl's own flags.
std::optional<bool> ParseBoolWord(std::string_view word) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (word == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (word == no) return false;
  }
  return std::nullopt;
}

// The parser reads "--name=" as "--name" and then takes the next word as the value, so
// "--user= --cluster=c1" would set the user to "--cluster=c1". A value written after "="
// is exactly what the person wrote, even when empty: such flags are handed on as the flag
// and its value in two words. Boolean and integer flags are checked here so that a bad
// value is reported with the flag's name.
platform::Result<std::vector<std::string>> SplitAssignedValues(const Command* cmd,
                                                               const std::vector<std::string>& args) {
  if (cmd == nullptr) return args;
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  bool flags_ended = false;
  for (const std::string& arg : args) {
    if (arg == "--") flags_ended = true;
    const std::size_t eq = arg.find('=');
    const CLI::Option* opt = nullptr;
    if (!flags_ended && arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      opt = cmd->get_option_no_throw(arg.substr(0, eq));
    } else if (!flags_ended && arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && eq == 2) {
      // "-o=json", as kubectl reads it: the parser would take "=json" for the value.
      opt = cmd->get_option_no_throw(arg.substr(0, eq));
      if (opt != nullptr && (opt->get_expected_max() == 0 || opt->get_type_name() == "INT")) opt = nullptr;
    }
    if (opt == nullptr) {
      out.push_back(arg);
      continue;
    }
    const std::string name = arg.substr(0, eq);
    const std::string value = arg.substr(eq + 1);
    if (opt->get_expected_max() == 0) {
      std::optional<bool> b = ParseBoolWord(value);
      if (!b) return platform::Errorf("invalid argument %q for %q flag: not a boolean value", value, name);
      out.push_back(name + (*b ? "=true" : "=false"));
    } else if (opt->get_type_name() == "INT") {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        return platform::Errorf("invalid argument %q for %q flag: not a 64-bit integer", value, name);
      }
      out.push_back(arg);
    } else if (value.empty() || !name.starts_with("--")) {
      out.push_back(name);
      out.push_back(value);
    } else {
      out.push_back(arg);
    }
  }
  return out;
}

// The subcommand the first word names, or null.
Command* NamedCommand(Command& root, const std::vector<std::string>& args) {
  if (args.empty()) return nullptr;
  auto named = root.get_subcommands([&args](CLI::App* sub) { return sub->get_name() == args.front(); });
  return named.empty() ? nullptr : static_cast<Command*>(named.front());
}

}  // namespace

int Execute(Command& root, const std::vector<std::string>& args, std::ostream& out) {
  Command* named = NamedCommand(root, args);
  // The root takes no arguments of its own, so a first word that names no command is
  // a mistyped command; say so rather than that an argument was not expected.
  if (named == nullptr && !args.empty() && !args.front().empty() && args.front().front() != '-') {
    out << "Error: " << platform::Sprintf("unknown command %q for %q", args.front(), root.get_name()) << "\n";
    return 1;
  }
  if (named != nullptr && named->raw_args() && named->run()) {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    platform::Result<> result = named->run()(*named, rest);
    return result ? 0 : 1;
  }
  std::ostream& errors = named != nullptr && named->errors() != nullptr ? *named->errors() : out;
  auto words = SplitAssignedValues(named, args);
  if (!words) {
    errors << "Error: " << words.error().Message() << "\n";
    return 1;
  }
  // CLI11 consumes its argument list from the back.
  std::vector<std::string> reversed(words->rbegin(), words->rend());
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // The root's help is that of the selected command.
    out << root.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << root.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    errors << "Error: " << e.what() << "\n";
    return 1;
  }

  Command* selected = &root;
  while (!selected->get_subcommands().empty()) {
    selected = static_cast<Command*>(selected->get_subcommands().front());
  }
  if (!selected->run()) return 0;
  platform::Result<> result = selected->run()(*selected, selected->args());
  if (!result) {
    // A message can embed what a server or a file said; it still prints as one line,
    // and nothing in it can drive the terminal.
    errors << "Error: " << platform::Printable(platform::OneLine(result.error().Message())) << "\n";
    return 1;
  }
  return 0;
}

bool StartedByKubectl(std::string_view argv0, const char* underscore) {
  if (underscore != nullptr && *underscore != '\0') {
    const std::string_view started = BaseName(underscore);
    if (started == "kubectl") return true;
    if (started == BaseName(argv0)) return false;
  }
  // Shells leave a program named without a path as it was typed; kubectl always
  // passes the path it found.
  return argv0.find('/') != std::string_view::npos;
}

}  // namespace cli
