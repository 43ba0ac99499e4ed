// Shell completion scripts, generated from the command tree so they always match it.
// Hidden commands and flags are left out, as they are from help.
#include <sstream>

#include "cli/subcommands.h"
#include "platform/base/format.h"

namespace cli {

namespace {

// One flag for the fish and PowerShell writers; the name is stored without its dashes.
struct FlagSpec {
  std::string name;
  std::string usage;
  bool takes_value;
  // '\0' means no short form. The default lets an entry be built from the first three values
  // alone, as the help entry is.
  char shorthand = '\0';
};

// Copied from the tree for the fish and PowerShell scripts, whose lists are fixed at generation
// time.
struct CommandSpec {
  std::string word;
  std::string usage;
  std::vector<FlagSpec> flags;
  std::vector<std::string> args;  // words offered as positional arguments
};

// Feeds both the generated argument lists and ValidArgs below. The dispatch in NewCmdCompletion
// has its own literals, so the two must be changed together.
constexpr const char* kShells[] = {"bash", "zsh", "fish", "powershell"};

// Takes the direct subcommands of root, without hidden ones, in tree order. The order carries
// through to the generated scripts.
std::vector<CommandSpec> VisibleCommands(const Command& root) {
  std::vector<CommandSpec> specs;
  std::vector<std::string> words;
  // With an empty filter CLI11 returns every subcommand, not just those parsed in this run.
  for (const CLI::App* sub : root.get_subcommands({})) {
    // Relies on each subcommand having been created as a Command, since nothing checks the type.
    const auto* c = static_cast<const Command*>(sub);
    if (c->hidden()) continue;
    CommandSpec spec{c->get_name(), c->get_description(), {}, {}};
    for (const std::string& name : c->flag_names()) {
      if (c->flag_hidden(name)) continue;
      const CLI::Option* opt = c->get_option("--" + name);
      // A minimum of 1 makes a value flag; a minimum of 0, as for a switch or an optional value,
      // does not.
      spec.flags.push_back({name, opt->get_description(), opt->get_expected_min() > 0, c->flag_shorthand(name)});
    }
    spec.flags.push_back({"help", "help for " + c->get_name(), false});
    // Must come before the move below, which may leave spec.word empty.
    words.push_back(spec.word);
    specs.push_back(std::move(spec));
  }
  // Runs after the loop because the arguments of `help` are all the visible words, including those
  // that come later in the tree.
  for (CommandSpec& spec : specs) {
    if (spec.word == "completion") spec.args.assign(std::begin(kShells), std::end(kShells));
    if (spec.word == "help") spec.args = words;
  }
  return specs;
}

// A single item comes back without a separator, and no items give an empty string.
std::string Join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The bash and zsh scripts ask the program itself (`__complete`), so that flag values
// such as cluster names come from the files in effect when Tab is pressed.
std::string FunctionName(const std::string& prefix, const std::string& prog, const std::string& suffix) {
  // Turns dashes into underscores across the whole name: "_" with "my-tool" and no suffix gives
  // _my_tool.
  std::string fn = prefix + prog + suffix;
  for (char& ch : fn) ch = ch == '-' ? '_' : ch;
  return fn;
}

// Writes a function that sends the words up to the cursor to `__completeNoDesc` and turns the
// answer into COMPREPLY. It needs no command list, so commands and flags added later complete
// without generating the script again.
void Bash(std::ostream& out, const std::string& prog) {
  const std::string fn = FunctionName("__", prog, "_complete");
  // The pieces --cluster, = and pr are sent as --cluster=pr, but cur stays pr because bash
  // replaces just that piece. The answer is cut at its last colon, so colons inside candidates
  // survive. Of the directive's bits, 1 drops the answer, 2 adds no space after the word and 4
  // turns off the fallback to file names.
  out << "# bash completion for " << prog << "\n"
      << "# Load it in the current shell with: source <(" << prog << " completion bash)\n"
      << fn << "() {\n"
      << "    local words=() i w cur out directive line joined=0\n"
      << "    # bash splits \"--flag=value\" at \"=\"; the program reads them as one word.\n"
      << "    for (( i = 1; i <= COMP_CWORD; i++ )); do\n"
      << "        w=\"${COMP_WORDS[i]}\"\n"
      << "        if [[ \"$w\" == \"=\" && ${#words[@]} -gt 0 && \"${words[-1]}\" == --* && \"${words[-1]}\" != *=* "
         "]]; "
         "then\n"
      << "            words[-1]+=\"=\"\n"
      << "            joined=1\n"
      << "        elif (( joined )); then\n"
      << "            words[-1]+=\"$w\"\n"
      << "            joined=0\n"
      << "        else\n"
      << "            words+=(\"$w\")\n"
      << "        fi\n"
      << "    done\n"
      << "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
      << "    [[ \"$cur\" == \"=\" ]] && cur=\"\"\n"
      << "    out=$(\"${COMP_WORDS[0]}\" __completeNoDesc \"${words[@]}\" 2>/dev/null) || return 0\n"
      << "    directive=${out##*:}\n"
      << "    [[ \"$directive\" =~ ^[0-9]+$ ]] || return 0\n"
      << "    out=${out%:*}\n"
      << "    (( directive & 1 )) && return 0\n"
      << "    (( directive & 2 )) && compopt -o nospace\n"
      << "    (( directive & 4 )) && compopt +o default\n"
      << "    COMPREPLY=()\n"
      << "    while IFS= read -r line; do\n"
      << "        [[ -n \"$line\" && \"$line\" == \"$cur\"* ]] && COMPREPLY+=(\"$line\")\n"
      << "    done <<< \"$out\"\n"
      << "    return 0\n"
      << "}\n"
      << "complete -o default -F " << fn << " " << prog << "\n";
}

// Writes a function that asks `__complete`, whose lines may hold a description after a tab, and
// hands the result to `_describe`.
void Zsh(std::ostream& out, const std::string& prog) {
  const std::string fn = FunctionName("_", prog, "");
  // The quoted (@) slice keeps an empty last word, which tells the program that a new word begins.
  // For --cluster=pr, compset sets the part up to "=" aside so that candidates match pr alone.
  // With no candidates, file names are offered unless bit 4 is set.
  out << "#compdef " << prog << "\n"
      << "# zsh completion for " << prog << "\n"
      << "# Load it in the current shell with: source <(" << prog << " completion zsh)\n"
      << fn << "() {\n"
      << "  local -a candidates nospace\n"
      << "  local out directive line value desc\n"
      << "  out=$(\"${words[1]}\" __complete \"${(@)words[2,CURRENT]}\" 2>/dev/null) || return 1\n"
      << "  directive=${out##*:}\n"
      << "  [[ $directive == <-> ]] || return 1\n"
      << "  out=${out%:*}\n"
      << "  (( directive & 1 )) && return 1\n"
      << "  for line in \"${(@f)out}\"; do\n"
      << "    [[ -n $line ]] || continue\n"
      << "    value=${line%%$'\\t'*}\n"
      << "    desc=\"\"\n"
      << "    [[ $line == *$'\\t'* ]] && desc=${line#*$'\\t'}\n"
      << "    # _describe ends the value at the first unescaped colon.\n"
      << "    candidates+=(\"${value//:/\\\\:}${desc:+:$desc}\")\n"
      << "  done\n"
      << "  # A value typed after \"=\" is completed on its own.\n"
      << "  [[ ${words[CURRENT]} == --*=* ]] && compset -P '*='\n"
      << "  (( directive & 2 )) && nospace=(-S '')\n"
      << "  if (( ${#candidates} )); then\n"
      << "    _describe -t values 'completions' candidates \"${nospace[@]}\"\n"
      << "  elif (( !(directive & 4) )); then\n"
      << "    _files\n"
      << "  fi\n"
      << "}\n"
      << "if [ \"$funcstack[1]\" = \"" << fn << "\" ]; then\n"
      << "  " << fn << " \"$@\"\n"
      << "else\n"
      << "  compdef " << fn << " " << prog << "\n"
      << "fi\n";
}

// Escapes the two characters that fish treats specially between single quotes: a\b becomes 'a\\b'.
std::string FishQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Unlike the bash and zsh scripts, this one holds the commands and flags themselves, so it goes
// stale when they change.
void Fish(std::ostream& out, const std::string& prog, const std::vector<CommandSpec>& cmds) {
  std::vector<std::string> words;
  for (const auto& c : cmds) words.push_back(c.word);
  out << "# fish completion for " << prog << "\n"
      << "# Load it in the current shell with: " << prog << " completion fish | source\n"
      << "complete -c " << prog << " -e\n";
  // Each rule repeats the full word list in its condition, so command words stop being offered
  // once one of them is on the line.
  for (const auto& c : cmds) {
    out << "complete -c " << prog << " -f -n " << FishQuoted("not __fish_seen_subcommand_from " + Join(words, " "))
        << " -a " << c.word << " -d " << FishQuoted(c.usage) << "\n";
  }
  for (const auto& c : cmds) {
    // Limits the rules below to lines where this command has been typed.
    std::string cond = FishQuoted("__fish_seen_subcommand_from " + c.word);
    for (const auto& f : c.flags) {
      out << "complete -c " << prog << " -n " << cond << " -l " << f.name;
      // Written only when a short form exists, since -s must be followed by a character.
      if (f.shorthand != '\0') out << " -s " << f.shorthand;
      // A value flag requires a value and completes files; a switch leads to neither.
      out << (f.takes_value ? " -r -F" : " -f") << " -d " << FishQuoted(f.usage) << "\n";
    }
    // Without arguments no rule is written, so fish's own file completion is not turned off for
    // that command.
    if (!c.args.empty()) {
      out << "complete -c " << prog << " -f -n " << cond << " -a " << FishQuoted(Join(c.args, " ")) << "\n";
    }
  }
}

// The surrounding quotes are added here, so callers pass plain text; a quote inside is doubled.
std::string PwshQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Writes a lookup table keyed by command word. The table is fixed text, and the program is not run
// when Tab is pressed.
void PowerShell(std::ostream& out, const std::string& prog, const std::vector<CommandSpec>& cmds) {
  out << "# powershell completion for " << prog << "\n"
      << "# Load it in the current shell with: " << prog << " completion powershell | Out-String | Invoke-Expression\n"
      << "Register-ArgumentCompleter -Native -CommandName " << PwshQuoted(prog) << " -ScriptBlock {\n"
      << "    param($wordToComplete, $commandAst, $cursorPosition)\n"
      << "    $commands = [ordered]@{\n";
  for (const auto& c : cmds) {
    std::vector<std::string> items;
    for (const auto& f : c.flags) {
      items.push_back(PwshQuoted("--" + f.name));
      // The short form is a candidate of its own, right after its long form: '--output', '-o'.
      if (f.shorthand != '\0') items.push_back(PwshQuoted(std::string("-") + f.shorthand));
    }
    for (const auto& a : c.args) items.push_back(PwshQuoted(a));
    out << "        " << PwshQuoted(c.word) << " = @(" << Join(items, ", ") << ")\n";
  }
  // The program's name is skipped before the search for a command, so it cannot be mistaken for
  // one. Candidates are then filtered by the typed prefix with -like, which ignores case.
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

// out and root are held by reference until the handler runs and must live that long. Reading root
// late also picks up commands registered after this one.
std::shared_ptr<Command> NewCmdCompletion(std::ostream& out, const Command& root) {
  auto cmd = std::make_shared<Command>("completion", "Generate the autocompletion script for the specified shell");
  cmd->ArbitraryArgs("shell", "One of bash, zsh, fish or powershell");
  std::vector<CompletionCandidate> shells;
  for (const char* shell : kShells) shells.push_back({shell, ""});
  // Makes the shell names known to the command itself, in addition to the copies VisibleCommands
  // puts into the fish and PowerShell scripts.
  cmd->ValidArgs(std::move(shells));
  cmd->SetRun([&out, &root](Command&, const std::vector<std::string>& args) -> platform::Result<> {
    // Checked before args[0] is read, so a missing argument gives an error and not an access past
    // the end.
    if (args.size() != 1) {
      return platform::Errorf("accepts 1 arg(s), received %d", args.size());
    }
    const std::string& shell = args[0];
    std::vector<CommandSpec> cmds = VisibleCommands(root);
    const std::string& prog = root.get_name();
    // Collects the text so that out receives one complete script, or nothing when the shell is
    // unknown.
    std::ostringstream script;
    if (shell == "bash")
      Bash(script, prog);
    else if (shell == "zsh")
      Zsh(script, prog);
    else if (shell == "fish")
      Fish(script, prog, cmds);
    else if (shell == "powershell")
      PowerShell(script, prog, cmds);
    else
      return platform::Errorf("invalid argument %q for %q", shell, "completion");
    out << script.str();
    return {};
  });
  return cmd;
}

}  // namespace cli
