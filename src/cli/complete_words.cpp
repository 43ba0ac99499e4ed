/*
 * Answers a shell's completion request: the words typed so far go in, candidates and a directive
 * come out. Complete walks the finished words to find the command and the flags already typed,
 * decides what kind of word the last one is, collects candidates for it, then filters and sorts
 * them. Flag values come from the function registered on the flag; the cluster and auth method
 * functions here have that form and read the local file the typed flags select. A file that cannot
 * be read yields no candidates, not an error. NewCmdComplete wraps all this in a hidden command.
 */
#include "cli/complete_words.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <set>

#include "clientconfig/load.h"
#include "gatehouse/config.h"
#include "platform/base/osfile.h"
#include "platform/kubeconfig/kubeconfig.h"

namespace cli {

namespace {

// Looks only at flags added through Command's own flag methods. The parser's built-in --help is
// not among them and gives null.
const CLI::Option* FindFlag(const Command& cmd, std::string_view name) {
  const auto& names = cmd.flag_names();
  if (std::find(names.begin(), names.end(), name) == names.end()) return nullptr;
  return cmd.get_option_no_throw("--" + std::string(name));
}

// An expected maximum of 0 marks a boolean flag. Null counts as taking no value, so an unknown
// flag does not swallow the word after it.
bool TakesValue(const CLI::Option* opt) { return opt != nullptr && opt->get_expected_max() != 0; }

const Command* FindCommand(const Command& parent, const std::string& word) {
  // The empty filter yields every subcommand defined, hidden ones included; the overload without
  // arguments would yield only those already parsed. The cast below relies on subcommands being
  // added as Command objects.
  for (const CLI::App* sub : parent.get_subcommands({})) {
    if (sub->get_name() == word) return static_cast<const Command*>(sub);
  }
  return nullptr;
}

// A registered function wins over file completion. The empty results carry the default directive,
// which also keeps the shell from offering file names.
Completion CompleteValue(const Command& cmd, std::string_view name, const TypedFlags& typed,
                         std::string_view to_complete) {
  if (!TakesValue(FindFlag(cmd, name))) return {};
  if (const CompleteFunc* complete = cmd.flag_completion(std::string(name))) return (*complete)(typed, to_complete);
  if (cmd.flag_completes_files(std::string(name))) return {{}, kCompDefault};
  return {};
}

Completion CompleteFlags(const Command& cmd, const TypedFlags& typed, std::string_view to_complete) {
  Completion c;
  for (const std::string& name : cmd.flag_names()) {
    // `typed` is keyed by long name, so a flag given by its letter is also left out here.
    if (cmd.flag_hidden(name) || typed.count(name) > 0) continue;
    c.candidates.push_back({"--" + name, cmd.get_option("--" + name)->get_description()});
    // A word of one dash is also where one-letter names are offered.
    if (const char shorthand = cmd.flag_shorthand(name); shorthand != '\0' && !to_complete.starts_with("--")) {
      c.candidates.push_back({std::string("-") + shorthand, cmd.get_option("--" + name)->get_description()});
    }
  }
  if (typed.count("help") == 0) {
    c.candidates.push_back({"--help", "help for " + cmd.get_name()});
    // A lone "-" is also where short names are offered.
    if (to_complete == "-") c.candidates.push_back({"-h", "help for " + cmd.get_name()});
  }
  return c;
}

// A candidate is put into the person's command line as typed text, so one that the
// shell would read as anything more than a word (a substitution, a second command) is
// left out.
bool SafeWord(std::string_view value) {
  if (value.empty()) return false;
  // The parameter is unsigned because isalnum is undefined for negative values. A space, quote,
  // "$" or ";" rejects the whole candidate; nothing is escaped.
  return std::all_of(value.begin(), value.end(), [](unsigned char ch) {
    return std::isalnum(ch) || std::string_view("-_.:@/+=,%^").find(static_cast<char>(ch)) != std::string_view::npos;
  });
}

// A description is shown, never run; it stays on its line.
std::string OneLineDescription(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    // Tab and newline matter most, since FormatCompletion uses them as separators. Without the
    // cast, bytes of UTF-8 text could compare as negative and be blanked.
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
  }
  return out;
}

// The text of a local regular file. A URL is not fetched (completion does not contact
// the network), and a pipe or device is not opened (it could keep the shell waiting).
std::optional<std::string> LocalFile(const std::string& path) {
  if (path.starts_with("http://") || path.starts_with("https://")) return std::nullopt;
  // With an error code, a missing or unreadable path gives false instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto data = platform::osfile::ReadFile(path, clientconfig::kMaxLoginConfigBytes);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// The login configuration the typed flags select, read as `login` reads it: a
// centralized configuration only when --login-config names it.
struct SelectedConfig {
  // At most one of the two is filled: a centralized configuration is returned before any cluster
  // is read.
  std::vector<clientconfig::v2alpha1::ClientConfig> clusters;
  std::optional<gatehouse::CentralizedLoginConfig> centralized;
};

std::optional<SelectedConfig> ReadSelectedConfig(const TypedFlags& typed) {
  auto given = typed.find("login-config");
  std::string path;
  // An empty value, as in "--login-config=", counts as not given and selects the default path.
  if (given != typed.end() && !given->second.empty()) {
    path = given->second;
  } else {
    auto def = clientconfig::BuildDefaultPath();
    if (!def) return std::nullopt;
    path = std::move(*def);
  }
  std::optional<std::string> text = LocalFile(path);
  if (!text) return std::nullopt;
  SelectedConfig selected;
  // A named file that is not a centralized configuration falls through and is read as a list of
  // cluster documents.
  if (given != typed.end() && !given->second.empty()) {
    auto centralized = gatehouse::ParseText(*text);
    if (centralized && centralized->Kind == "CentralizedLoginConfig") {
      selected.centralized = std::move(*centralized);
      return selected;
    }
  }
  // One document that cannot be read fails the whole configuration for `login`, so
  // it offers nothing here either.
  for (std::string_view document : clientconfig::SplitDocuments(*text)) {
    auto cluster = clientconfig::ReadCluster(document);
    if (!cluster) return std::nullopt;
    selected.clusters.push_back(std::move(*cluster));
  }
  return selected;
}

// A scalar's text; "" for anything else.
std::string ScalarText(const platform::yaml::Node* n) {
  if (n == nullptr || !n->IsScalar()) return {};
  auto text = n->AsText();
  return text ? *text : std::string();
}

// The first method set decides, in this order. With none set the description is empty, and
// FormatCompletion then prints the value alone.
std::string MethodKind(const clientconfig::v2alpha1::AuthMethod& m) {
  if (m.OIDCConfig) return "OIDC";
  if (m.LDAPConfig) return "LDAP";
  if (m.AWS) return "AWS";
  if (m.AzureAD) return "Azure AD";
  if (m.SamlConfig) return "SAML";
  if (m.HalyardConfig) return "Halyard";
  if (m.Basic) return "basic";
  return "";
}

}  // namespace

// The typed part of the word is ignored here because Complete filters by prefix afterwards.
Completion CompleteClusters(const TypedFlags& typed, std::string_view) {
  Completion c;
  // With --server the cluster comes from the server, not from a configuration.
  if (auto server = typed.find("server"); server != typed.end() && !server->second.empty()) return c;
  std::optional<SelectedConfig> config = ReadSelectedConfig(typed);
  if (!config) return c;
  if (config->centralized) {
    for (const auto& cluster : config->centralized->Spec.Cluster)
      c.candidates.push_back({cluster.Name, cluster.Server});
  }
  for (const auto& cc : config->clusters) c.candidates.push_back({cc.Spec.Name, cc.Spec.Server});
  return c;
}

Completion CompleteContextClusters(const TypedFlags& typed, std::string_view) {
  Completion c;
  auto given = typed.find("kubeconfig");
  // A missing flag and an empty one both pass an empty path.
  const std::string path = given == typed.end() ? std::string() : given->second;
  // Read as `status` reads it, without a lock: completion must never wait.
  auto kubeconfig = platform::kubeconfig::Config::Load(platform::kubeconfig::DefaultPathOptions(path));
  if (!kubeconfig) return c;
  std::set<std::string> seen;
  for (const std::string& name : kubeconfig->ContextNames()) {
    const platform::yaml::Node* context = kubeconfig->Context(name);
    const std::string cluster = context != nullptr ? ScalarText(context->Find("cluster")) : std::string();
    // Contexts often share a cluster, so each is offered once: contexts on c1, c1 and c2 give c1
    // and c2.
    if (cluster.empty() || !seen.insert(cluster).second) continue;
    const platform::yaml::Node* entry = kubeconfig->Cluster(cluster);
    // A cluster that a context names but the file does not define is still offered, without a
    // description.
    c.candidates.push_back({cluster, entry != nullptr ? ScalarText(entry->Find("server")) : std::string()});
  }
  return c;
}

Completion CompleteAuthMethods(const TypedFlags& typed, std::string_view) {
  Completion c;
  auto cluster = typed.find("cluster");
  // Methods belong to one cluster, so nothing is offered until --cluster has a value. A
  // centralized configuration leaves `clusters` empty and so offers none either.
  if (cluster == typed.end() || cluster->second.empty()) return c;
  std::optional<SelectedConfig> config = ReadSelectedConfig(typed);
  if (!config) return c;
  for (const auto& cc : config->clusters) {
    if (cc.Spec.Name != cluster->second) continue;
    if (cc.Spec.AuthMethods) {
      for (const auto& m : *cc.Spec.AuthMethods) c.candidates.push_back({m.Name, MethodKind(m)});
    }
    break;  // the first cluster of that name is the one `login` takes
  }
  return c;
}

// The last of `words` is the one being completed and may be empty; those before it are finished.
// For "login", "--cluster", "pr", where the flag takes a value, the first word sets `cmd`, the
// second sees that only "pr" is left and completes the flag's value from it.
Completion Complete(const Command& root, const std::vector<std::string>& words) {
  const std::string cur = words.empty() ? std::string() : words.back();
  const Command* cmd = &root;
  TypedFlags typed;
  bool flags_ended = false;
  std::size_t positionals = 0;
  Completion result;
  bool decided = false;
  // Written as i + 1 < size so that an empty list does not wrap around.
  for (std::size_t i = 0; i + 1 < words.size() && !decided; ++i) {
    const std::string& w = words[i];
    if (!flags_ended && w == "--") {
      flags_ended = true;
    } else if (!flags_ended && w.size() > 1 && w[0] == '-') {
      if (!w.starts_with("--")) {
        // A one-letter name: "-o json", "-ojson" or "-o=json".
        const std::string name = cmd->flag_of_shorthand(w[1]);
        // A letter that names no value flag is skipped without being recorded, and the next word
        // is still read on its own.
        if (name.empty() || !TakesValue(FindFlag(*cmd, name))) continue;
        if (w.size() > 2) {
          // "-o=json" drops three characters and "-ojson" two; both record "json".
          typed[name] = w.substr(w[2] == '=' ? 3 : 2);
        } else if (i + 2 == words.size()) {
          result = CompleteValue(*cmd, name, typed, cur);
          decided = true;
        } else {
          // Stepping over the value keeps it from being read as a command, a flag or a positional,
          // even when it starts with a dash.
          typed[name] = words[++i];
        }
        continue;
      }
      const std::size_t eq = w.find('=');
      // For "--user=bob", `eq` is 6, so 4 characters from position 2 give "user".
      const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (eq != std::string::npos) {
        typed[name] = w.substr(eq + 1);
      } else if (!TakesValue(FindFlag(*cmd, name))) {
        // Unknown flags and --help land here too; recording "help" is what stops CompleteFlags
        // from offering it again.
        typed[name] = "true";
      } else if (i + 2 == words.size()) {
        // The word being completed is this flag's value.
        result = CompleteValue(*cmd, name, typed, cur);
        decided = true;
      } else {
        typed[name] = words[++i];
      }
    } else if (cmd == &root) {
      // Commands are looked up one level below the root; later words count as positionals.
      cmd = FindCommand(root, w);
      if (cmd == nullptr) return {};
    } else {
      ++positionals;
    }
  }
  // Candidates are matched against the whole current word, except in the "--name=value" form,
  // where only the part after "=" counts.
  std::string prefix = cur;
  if (decided) {
    // The value was chosen above.
  } else if (cmd->raw_args()) {
    // Such a command receives its words unparsed, so nothing is known about what they mean.
    return {};
  } else if (!flags_ended && cur.starts_with("--") && cur.find('=') != std::string::npos) {
    const std::size_t eq = cur.find('=');
    prefix = cur.substr(eq + 1);
    result = CompleteValue(*cmd, cur.substr(2, eq - 2), typed, prefix);
  } else if (!flags_ended && cur.starts_with("-")) {
    result = CompleteFlags(*cmd, typed, cur);
  } else if (cmd == &root) {
    for (const CLI::App* sub : root.get_subcommands({})) {
      const auto* c = static_cast<const Command*>(sub);
      // Hidden commands are not offered, though FindCommand still accepts one typed in full.
      if (!c->hidden()) result.candidates.push_back({c->get_name(), c->get_description()});
    }
  } else if (positionals == 0) {
    result.candidates = cmd->valid_args();
  }
  // Every source of candidates passes through this filter, so completers may return their full
  // list. The directive stays as it was even when no candidate is left.
  std::erase_if(result.candidates,
                [&prefix](const CompletionCandidate& c) { return !c.value.starts_with(prefix) || !SafeWord(c.value); });
  std::sort(result.candidates.begin(), result.candidates.end(),
            [](const CompletionCandidate& a, const CompletionCandidate& b) { return a.value < b.value; });
  return result;
}

// One candidate per line, then the directive after a colon: "login" described as "Log in" gives
// "login", a tab, "Log in", and a last line ":4". Values are written as they are, since Complete
// has already dropped any with a tab or newline.
std::string FormatCompletion(const Completion& completion, bool descriptions) {
  std::string out;
  for (const CompletionCandidate& c : completion.candidates) {
    out += c.value;
    if (descriptions && !c.description.empty()) out += "\t" + OneLineDescription(c.description);
    out += "\n";
  }
  return out + ":" + std::to_string(completion.directive) + "\n";
}

std::shared_ptr<Command> NewCmdComplete(std::ostream& out, const Command& root, const std::string& name,
                                        bool descriptions) {
  auto cmd = std::make_shared<Command>(name, "Request shell completion choices for the specified command-line");
  // The arguments are somebody's unfinished command line; parsed normally, their flags would be
  // taken as this command's own and rejected.
  cmd->HideCommand().RawArgs();
  // `out` and `root` are captured by reference and must outlive the command. The run reports
  // success even when there are no candidates.
  cmd->SetRun([&out, &root, descriptions](Command&, const std::vector<std::string>& args) -> platform::Result<> {
    out << FormatCompletion(Complete(root, args), descriptions);
    out.flush();
    return {};
  });
  return cmd;
}

}  // namespace cli
