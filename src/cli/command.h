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
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace cli {

class Command;
using RunFunc = std::function<platform::Result<>(Command& cmd, const std::vector<std::string>& args)>;

class Command : public CLI::App {
 public:
  // `use` is the command word (empty for the root); `short_desc` the one-line description.
  Command(std::string use, std::string short_desc);

  // Long flags only; an empty usage text leaves the flag undescribed.
  Command& StringFlag(const std::string& name, std::string def, const std::string& usage);
  Command& BoolFlag(const std::string& name, const std::string& usage);
  Command& Int64Flag(const std::string& name, std::int64_t def, const std::string& usage);
  // Hides the most recently added flag from help.
  Command& Hidden();
  // The most recently added flag must be given.
  Command& Required();

  // Hides this command from help (it still runs when named).
  Command& HideCommand();
  // Positional arguments: none by default; with this, any number are passed to Run.
  Command& ArbitraryArgs(const std::string& name, const std::string& usage);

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

 private:
  using Value = std::variant<std::string, bool, std::int64_t>;
  const Value& Get(std::string_view name) const;

  std::map<std::string, Value, std::less<>> values_;
  std::vector<std::string> flag_order_;
  CLI::Option* last_ = nullptr;
  RunFunc run_;
  std::ostream* errors_ = nullptr;
  std::vector<std::string> args_;
};

// Parses `args` (program name excluded) against the tree under `root` and runs the
// selected command. Help requests print help on `out`. A parse or run error is printed
// as one line "Error: <message>" on `out`. Returns the process exit status.
int Execute(Command& root, const std::vector<std::string>& args, std::ostream& out);

}  // namespace cli
