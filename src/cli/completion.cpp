// Shell completion scripts, generated from the command tree so they always match it.
// Hidden commands and flags are left out, as they are from help.
#include <sstream>

#include "cli/commands.h"
#include "platform/format.h"

namespace cli {

namespace {

// One flag as the script writers need it. The name has no leading dashes; the writers add "--", or
// "-l" for fish.
struct FlagSpec {
  std::string name;
  std::string usage;
  // True when the option needs at least one value, so a flag whose value may be left out counts as
  // a switch. The bash, zsh and fish scripts offer file names after flags that have it set.
  bool takes_value;
};

// A copy of what the scripts need from one visible command, so the writers below never touch the
// command tree.
struct CommandSpec {
  std::string word;
  std::string usage;
  std::vector<FlagSpec> flags;
  std::vector<std::string> args;  // words offered as positional arguments
};

// Offered as the arguments of `completion`. The branches in newCmdCompletion compare against their
// own literals, so a shell added here needs a branch there too.
constexpr const char* kShells[] = {"bash", "zsh", "fish", "powershell"};

// Collects the subcommands directly under root, in the order the tree returns them; commands
// nested deeper are not visited.
std::vector<CommandSpec> VisibleCommands(const Command& root) {
  std::vector<CommandSpec> specs;
  std::vector<std::string> words;
  // The empty filter asks CLI11 for all subcommands; without an argument the call would return
  // just those parsed on this command line.
  for (const CLI::App* sub : root.get_subcommands({})) {
    // The cast is unchecked: a subcommand added as a plain CLI::App would make the calls below
    // undefined.
    const auto* c = static_cast<const Command*>(sub);
    if (c->hidden()) continue;
    CommandSpec spec{c->get_name(), c->get_description(), {}, {}};
    for (const std::string& name : c->flag_names()) {
      if (c->flag_hidden(name)) continue;
      // CLI11 throws when no option has this name, so the names in flag_names() must be registered
      // long names.
      const CLI::Option* opt = c->get_option("--" + name);
      spec.flags.push_back({name, opt->get_description(), opt->get_expected_min() > 0});
    }
    // Every command gets this entry, so a flag list is never empty and each `_arguments` call in
    // the zsh script has at least one spec.
    spec.flags.push_back({"help", "help for " + c->get_name(), false});
    // The word is copied here because the next line moves spec away.
    words.push_back(spec.word);
    specs.push_back(std::move(spec));
  }
  // A second pass, since `help` offers the full word list, which is complete only once the loop
  // above has ended.
  for (CommandSpec& spec : specs) {
    if (spec.word == "completion") spec.args.assign(std::begin(kShells), std::end(kShells));
    if (spec.word == "help") spec.args = words;
  }
  return specs;
}

// Puts sep between items, not after the last: {"a", "b"} with ", " gives "a, b", and an empty list
// gives an empty string.
std::string Join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Inside single quotes of POSIX shells a quote is closed, escaped and reopened.
std::string ShellSingleQuoted(const std::string& s) {
  // The text it's becomes 'it'\''s', which the shell reads back as one word.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Writes a function that takes the first word without a leading dash as the command, then picks
// that command's flags and arguments from a case statement. The lists are fixed in the script, so
// it must be generated again when the commands change.
void Bash(std::ostream& out, const std::string& prog, const std::vector<CommandSpec>& cmds) {
  std::vector<std::string> words;
  for (const auto& c : cmds) words.push_back(c.word);
  std::string fn = "__" + prog + "_complete";
  // Dashes become underscores in the function name alone: "my-tool" gives __my_tool_complete,
  // while the final `complete` line still registers my-tool.
  for (char& ch : fn) ch = ch == '-' ? '_' : ch;
  out << "# bash completion for " << prog << "\n"
      << "# Load it in the current shell with: source <(" << prog << " completion bash)\n"
      << fn << "() {\n"
      << "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\" cmd=\"\" i\n"
      << "    (( COMP_CWORD > 0 )) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      << "    for (( i = 1; i < COMP_CWORD; i++ )); do\n"
      << "        case \"${COMP_WORDS[i]}\" in -*) ;; *) cmd=\"${COMP_WORDS[i]}\"; break ;; esac\n"
      << "    done\n"
      << "    local flags=\"--help\" value_flags=\"\" args=" << ShellSingleQuoted(Join(words, " ")) << "\n"
      << "    case \"$cmd\" in\n";
  // One case arm per command. When no arm matches, the values set before the case stay: --help and
  // the command words.
  for (const auto& c : cmds) {
    std::vector<std::string> flags, value_flags;
    for (const auto& f : c.flags) {
      flags.push_back("--" + f.name);
      // A flag listed here also stays in flags, so its own name is still completed before its
      // value is asked for.
      if (f.takes_value) value_flags.push_back("--" + f.name);
    }
    out << "        " << c.word << ") flags=" << ShellSingleQuoted(Join(flags, " "))
        << " value_flags=" << ShellSingleQuoted(Join(value_flags, " "))
        << " args=" << ShellSingleQuoted(Join(c.args, " ")) << " ;;\n";
  }
  // The spaces around both sides make whole words match, so --out is not found inside --output.
  // The test for an empty prev is needed because with no value flags both sides would be two
  // spaces and match. File names for a flag's value come before flags and arguments.
  out << "    esac\n"
      << "    if [[ -n \"$prev\" && \" $value_flags \" == *\" $prev \"* ]]; then\n"
      << "        COMPREPLY=( $(compgen -f -- \"$cur\") )\n"
      << "        return 0\n"
      << "    fi\n"
      << "    if [[ \"$cur\" == -* ]]; then\n"
      << "        COMPREPLY=( $(compgen -W \"$flags\" -- \"$cur\") )\n"
      << "    else\n"
      << "        COMPREPLY=( $(compgen -W \"$args\" -- \"$cur\") )\n"
      << "    fi\n"
      << "    return 0\n"
      << "}\n"
      << "complete -o default -F " << fn << " " << prog << "\n";
}

// zsh option specs put the description in brackets; these characters would end it.
std::string ZshEscape(const std::string& s) {
  // The colon is escaped too, as `_describe` splits a word from its description there. The result
  // goes between single quotes written by the caller, so a quote is closed, escaped and reopened.
  std::string out;
  for (char c : s) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    if (c == '\'') {
      out += "'\\''";
      // Skips the append below, which would add the quote a second time.
      continue;
    }
    out += c;
  }
  return out;
}

// Writes a function that describes the commands while the second word is being typed, and
// afterwards chooses an `_arguments` call by that word.
void Zsh(std::ostream& out, const std::string& prog, const std::vector<CommandSpec>& cmds) {
  std::string fn = "_" + prog;
  for (char& ch : fn) ch = ch == '-' ? '_' : ch;
  out << "#compdef " << prog << "\n"
      << "# zsh completion for " << prog << "\n"
      << "# Load it in the current shell with: source <(" << prog << " completion zsh)\n"
      << fn << "() {\n"
      << "  local -a commands\n"
      << "  commands=(\n";
  // The colon between the two halves is the one left unescaped, so `_describe` splits there even
  // if the usage contains colons.
  for (const auto& c : cmds) out << "    '" << ZshEscape(c.word) << ":" << ZshEscape(c.usage) << "'\n";
  out << "  )\n"
      << "  if (( CURRENT == 2 )); then\n"
      << "    _describe -t commands 'command' commands\n"
      << "    return\n"
      << "  fi\n"
      << "  case \"$words[2]\" in\n";
  // Each arm is a single `_arguments` call spread over lines. Every spec starts with its own
  // backslash and line break, so the last one leaves no dangling continuation.
  for (const auto& c : cmds) {
    out << "    " << c.word << ")\n      _arguments";
    for (const auto& f : c.flags) {
      // A value flag becomes '--output[usage]:value:_files', which completes files after it; a
      // switch ends at the closing bracket.
      out << " \\\n        '--" << f.name << "[" << ZshEscape(f.usage) << "]" << (f.takes_value ? ":value:_files" : "")
          << "'";
    }
    // The leading star lets the words be offered at every positional place, not just the first.
    if (!c.args.empty()) out << " \\\n        '*:argument:(" << Join(c.args, " ") << ")'";
    out << "\n      ;;\n";
  }
  // If the file is autoloaded under the function's name, it is already running as that function
  // and calls it at once; if it is sourced, it registers the function with compdef.
  out << "  esac\n"
      << "}\n"
      << "if [ \"$funcstack[1]\" = \"" << fn << "\" ]; then\n"
      << "  " << fn << " \"$@\"\n"
      << "else\n"
      << "  compdef " << fn << " " << prog << "\n"
      << "fi\n";
}

// Inside fish's single quotes a backslash escapes a quote or another backslash, so it's becomes
// 'it\'s'.
std::string FishQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Writes separate `complete` rules instead of a function. The first one erases earlier rules for
// the program, so loading the script again does not pile up duplicates.
void Fish(std::ostream& out, const std::string& prog, const std::vector<CommandSpec>& cmds) {
  std::vector<std::string> words;
  for (const auto& c : cmds) words.push_back(c.word);
  out << "# fish completion for " << prog << "\n"
      << "# Load it in the current shell with: " << prog << " completion fish | source\n"
      << "complete -c " << prog << " -e\n";
  // A command word is offered only while none of the commands has been typed; -f keeps file names
  // out of that list.
  for (const auto& c : cmds) {
    out << "complete -c " << prog << " -f -n " << FishQuoted("not __fish_seen_subcommand_from " + Join(words, " "))
        << " -a " << c.word << " -d " << FishQuoted(c.usage) << "\n";
  }
  for (const auto& c : cmds) {
    // Quoted as a whole because -n takes the condition as one argument.
    std::string cond = FishQuoted("__fish_seen_subcommand_from " + c.word);
    for (const auto& f : c.flags) {
      // -r says the flag needs a value and -F allows file names for it even where other rules
      // forbid them.
      out << "complete -c " << prog << " -n " << cond << " -l " << f.name << (f.takes_value ? " -r -F" : " -f")
          << " -d " << FishQuoted(f.usage) << "\n";
    }
    if (!c.args.empty()) {
      out << "complete -c " << prog << " -f -n " << cond << " -a " << FishQuoted(Join(c.args, " ")) << "\n";
    }
  }
}

// PowerShell doubles a quote inside single quotes and takes everything else literally: it's
// becomes 'it''s'.
std::string PwshQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Writes a table from command word to candidates, with a block that looks it up. Descriptions and
// takes_value are not used here.
void PowerShell(std::ostream& out, const std::string& prog, const std::vector<CommandSpec>& cmds) {
  out << "# powershell completion for " << prog << "\n"
      << "# Load it in the current shell with: " << prog << " completion powershell | Out-String | Invoke-Expression\n"
      << "Register-ArgumentCompleter -Native -CommandName " << PwshQuoted(prog) << " -ScriptBlock {\n"
      << "    param($wordToComplete, $commandAst, $cursorPosition)\n"
      << "    $commands = [ordered]@{\n";
  for (const auto& c : cmds) {
    // Flags and arguments share one list, flags first; the typed prefix decides which of them
    // remain.
    std::vector<std::string> items;
    for (const auto& f : c.flags) items.push_back(PwshQuoted("--" + f.name));
    for (const auto& a : c.args) items.push_back(PwshQuoted(a));
    out << "        " << PwshQuoted(c.word) << " = @(" << Join(items, ", ") << ")\n";
  }
  // The first typed word that is a key of the table selects the command. Without one, the keys
  // themselves are offered, in the order they were written.
  out << "    }\n"
      << "    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })\n"
      << "    $cmd = $words | Where-Object { $commands.Contains($_) } | Select-Object -First 1\n"
      << "    if ($cmd) { $candidates = $commands[$cmd] } else { $candidates = $commands.Keys }\n"
      << "    $candidates | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n"
      << "        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n"
      << "    }\n"
      << "}\n";
}

}  // namespace

// The handler keeps references to out and root, so both must outlive the command. The tree is read
// when the handler runs, so commands added to root after this one are still included.
std::shared_ptr<Command> newCmdCompletion(std::ostream& out, const Command& root) {
  auto cmd = std::make_shared<Command>("completion", "Generate the autocompletion script for the specified shell");
  cmd->ArbitraryArgs("shell", "One of bash, zsh, fish or powershell");
  cmd->SetRun([&out, &root](Command&, const std::vector<std::string>& args) -> platform::Result<> {
    if (args.size() != 1) {
      return platform::Errorf("accepts 1 arg(s), received %d", args.size());
    }
    const std::string& shell = args[0];
    std::vector<CommandSpec> cmds = VisibleCommands(root);
    const std::string& prog = root.get_name();
    std::ostringstream script;
    if (shell == "bash")
      Bash(script, prog, cmds);
    else if (shell == "zsh")
      Zsh(script, prog, cmds);
    else if (shell == "fish")
      Fish(script, prog, cmds);
    else if (shell == "powershell")
      PowerShell(script, prog, cmds);
    else
      return platform::Errorf("invalid argument %q for %q", shell, "completion");
    // The script is built in full first, so an unknown shell name leaves out untouched.
    out << script.str();
    return {};
  });
  return cmd;
}

}  // namespace cli
