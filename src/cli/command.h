// A command of the tree. The command-line parser (CLI11) does the parsing, the help
// and the flag checks; a command adds the values of its flags, readable by name, and
// its run operation, which returns an error instead of throwing.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace cli {

class Command;
using RunFunc = std::function<platform::Result<>(Command& cmd, const std::vector<std::string>& args)>;

// The answer to a completion request, in the terms of the protocol that the shell
// scripts of Go command-line tools and kubectl's plugin completion speak: candidates,
// each with an optional description, and bits that tell the shell what else to do.
struct CompletionCandidate {
  std::string value;
  std::string description;
};
enum CompletionDirective : int {
  kCompDefault = 0,     // the shell's own completion (file names) when no candidate is given
  kCompError = 1,       // offer nothing
  kCompNoSpace = 2,     // no space after the chosen candidate
  kCompNoFileComp = 4,  // no file names, even when there is no candidate
};
struct Completion {
  std::vector<CompletionCandidate> candidates;
  int directive = kCompNoFileComp;
};
// The values of the flags already typed on the line being completed, by name.
using TypedFlags = std::map<std::string, std::string, std::less<>>;
// Candidates for a flag's value; `to_complete` is what is typed of it so far.
using CompleteFunc = std::function<Completion(const TypedFlags& typed, std::string_view to_complete)>;

class Command : public CLI::App {
 public:
  // `use` is the command word (empty for the root); `short_desc` the one-line description.
  Command(std::string use, std::string short_desc);

  // Long flags; an empty usage text leaves the flag undescribed.
  Command& StringFlag(const std::string& name, std::string def, const std::string& usage);
  // The same with a one-letter name as well ("-o" beside "--output", as kubectl's).
  Command& StringFlag(const std::string& name, char shorthand, std::string def, const std::string& usage);
  Command& BoolFlag(const std::string& name, const std::string& usage);
  Command& Int64Flag(const std::string& name, std::int64_t def, const std::string& usage);
  // Hides the most recently added flag from help.
  Command& Hidden();
  // The most recently added flag must be given.
  Command& Required();
  // How the value of the most recently added flag is completed: by `complete`, or by
  // the shell's file names. A value flag with neither completes to nothing.
  Command& CompleteValues(CompleteFunc complete);
  Command& CompleteFiles();

  // Hides this command from help (it still runs when named).
  Command& HideCommand();
  // Positional arguments: none by default; with this, any number are passed to Run.
  Command& ArbitraryArgs(const std::string& name, const std::string& usage);
  // The words offered when its first positional argument is completed.
  Command& ValidArgs(std::vector<CompletionCandidate> words);
  // Every word after the command's name goes to Run as it is, unparsed: no flag, not
  // even --help, is recognised.
  Command& RawArgs();
  // The name the root's help shows for the program ("kubectl kestrel" when kubectl
  // runs it as a plugin); the root's own name by default.
  Command& SetDisplayName(std::string name);

  Command& SetRun(RunFunc run);
  // Where this command's parse and run errors are printed; by default the stream
  // Execute prints everything else to.
  Command& ErrorsTo(std::ostream& errors);
  Command* AddCommand(std::shared_ptr<Command> child);

  // Flag values by name (default when not given). Reading a flag the command does
  // not define is a defect of the program and stops it.
  const std::string& GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  std::int64_t GetInt64(std::string_view name) const;
  // Whether the flag was given on the command line.
  bool Changed(std::string_view name) const;

  const RunFunc& run() const { return run_; }
  std::ostream* errors() const { return errors_; }
  const std::vector<std::string>& args() const { return args_; }
  bool hidden() const { return get_group().empty(); }
  // Flags in definition order (help, completion).
  const std::vector<std::string>& flag_names() const { return flag_order_; }
  bool flag_hidden(const std::string& name) const;
  // The flag's one-letter name, or '\0' when it has none.
  char flag_shorthand(const std::string& name) const;
  // The flag whose one-letter name is `letter` ("" for none).
  std::string flag_of_shorthand(char letter) const;
  // The default of a flag as help shows it ("" for none); how its value completes.
  const std::string& flag_default(const std::string& name) const;
  const CompleteFunc* flag_completion(const std::string& name) const;
  bool flag_completes_files(const std::string& name) const;
  const std::string& args_name() const { return args_name_; }
  const std::vector<CompletionCandidate>& valid_args() const { return valid_args_; }
  bool raw_args() const { return raw_args_; }
  const std::string& display_name() const { return display_name_.empty() ? get_name() : display_name_; }

 private:
  using Value = std::variant<std::string, bool, std::int64_t>;
  const Value& Get(std::string_view name) const;

  std::map<std::string, Value, std::less<>> values_;
  std::vector<std::string> flag_order_;
  std::map<std::string, std::string, std::less<>> defaults_;
  std::map<std::string, char, std::less<>> shorthands_;
  std::map<std::string, CompleteFunc, std::less<>> completions_;
  std::set<std::string, std::less<>> file_flags_;
  std::string args_name_;
  std::vector<CompletionCandidate> valid_args_;
  bool raw_args_ = false;
  std::string display_name_;
  CLI::Option* last_ = nullptr;
  RunFunc run_;
  std::ostream* errors_ = nullptr;
  std::vector<std::string> args_;
};

// Parses `args` (program name excluded) against the tree under `root` and runs the
// selected command. Help requests print help on `out`. A parse or run error is printed
// as one line "Error: <message>" on `out`. Returns the process exit status.
int Execute(Command& root, const std::vector<std::string>& args, std::ostream& out);

// Whether kubectl started the program as a plugin, for the name help shows. kubectl
// tells a plugin nothing, so this reads what is left: kubectl runs a plugin by the path
// it found on PATH (`argv0`), and the shells that record the program they start in "_"
// (`underscore`, may be null) name kubectl there, not us.
bool StartedByKubectl(std::string_view argv0, const char* underscore);

}  // namespace cli
