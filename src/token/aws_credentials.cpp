/*
 * Finds AWS credentials by asking a fixed series of sources and stopping at the first that
 * answers. ResolveCredentials builds one Chain for each call, and Chain::Resolve drives the
 * search: a source that is not configured lets it go on and leaves a note, while one that fails
 * ends it. The two AWS files are loaded after the environment keys and before anything that looks
 * at a profile. Role profiles recurse through their source profiles until some credentials can
 * sign, then every role is traded at STS on the way back. If nothing answers, the notes collected
 * in tried_ become the error text.
 */
#include "token/aws_credentials.h"

#include <cctype>
#include <cstdlib>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/base/home.h"
#include "platform/base/ini.h"
#include "platform/base/osfile.h"
#include "platform/base/process.h"
#include "platform/base/strings.h"
#include "platform/net/http.h"
#include "platform/net/url.h"
#include "platform/yaml/json.h"
#include "token/aws_sso.h"

namespace token {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::ToLower;
using platform::TrimSpace;
using Creds = platform::sigv4::Credentials;
// A source that is not configured gives nullopt; one that is configured and fails, an error.
using Found = Result<std::optional<Creds>>;
namespace http = platform::http;

namespace {

// Sent as the Version parameter of both STS actions.
constexpr std::string_view kSTSVersion = "2011-06-15";
// Limit of 1 MiB (1,048,576 bytes) on the body of each response requested in this code.
constexpr size_t kMaxResponseBytes = 1 << 20;

// A missing key and a key with an empty value look alike here; callers that must tell them apart
// use contains().
std::string Get(const platform::ini::Section& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

// The text of the first <tag>...</tag> of an STS response, entities decoded.
std::optional<std::string> XmlText(std::string_view doc, std::string_view tag) {
  // The search is plain text matching, not XML parsing: a tag with attributes is not found, and
  // nesting is ignored. A missing tag, an unclosed one and an entity that cannot be decoded all
  // give nullopt.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const size_t start = doc.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t from = start + open.size();
  const size_t end = doc.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view raw = doc.substr(from, end - from);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out.push_back(raw[i]);
      continue;
    }
    // An entity runs from "&" to the next ";". Without the ";" the whole text is refused rather
    // than returned half decoded.
    const size_t semi = raw.find(';', i);
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view ent = raw.substr(i + 1, semi - i - 1);
    if (ent == "amp")
      out.push_back('&');
    else if (ent == "lt")
      out.push_back('<');
    else if (ent == "gt")
      out.push_back('>');
    else if (ent == "quot")
      out.push_back('"');
    else if (ent == "apos")
      out.push_back('\'');
    else if (ent.size() > 1 && ent[0] == '#') {
      // Numeric references come in two forms: "&#65;" and "&#x41;" both give code point 65, "A".
      const bool hex = ent[1] == 'x' || ent[1] == 'X';
      const std::string digits(ent.substr(hex ? 2 : 1));
      char* endp = nullptr;
      const unsigned long cp = std::strtoul(digits.c_str(), &endp, hex ? 16 : 10);
      // strtoul stops at the first character it cannot use, so endp must stand at the end of the
      // digits. 0x10FFFF is the last Unicode code point; the UTF-8 branches below rely on that
      // bound.
      if (digits.empty() || *endp != '\0' || cp > 0x10FFFF) return std::nullopt;
      if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        // Two UTF-8 bytes: U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        // Three UTF-8 bytes, the upper 4 bits first and then 6 and 6: U+20AC gives E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        // Four UTF-8 bytes, with 3, 6, 6 and 6 bits: U+1F600 gives F0 9F 98 80.
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
    } else {
      return std::nullopt;
    }
    // Leaves i on the ";", and the loop's own increment steps past it.
    i = semi;
  }
  return out;
}

// Splits a credential_process command line as a POSIX shell splits words, without
// running a shell: quotes and backslashes group, nothing is expanded.
Result<std::vector<std::string>> SplitCommand(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  // Kept apart from cur being empty, so that a quoted empty string counts as a word: a '' b gives
  // three words, the middle one empty.
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (in_word) words.push_back(std::move(cur));
      // cur may have just been moved from; clear() puts it back into a known state before the next
      // word.
      cur.clear();
      in_word = false;
    } else if (c == '\'') {
      // Between single quotes every character is literal, a backslash too, so the next quote is
      // always the closing one.
      const size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return Error("unterminated single quote");
      cur.append(line.substr(i + 1, end - i - 1));
      i = end;
      // A quoted part does not end the word: a'b c'd is the single word "ab cd".
      in_word = true;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        // Inside double quotes a backslash is dropped only before a backslash, a double quote, a
        // dollar sign, a backquote or a newline. Before anything else it stays, so "C:\dir" keeps
        // its backslash. The skip also keeps an escaped quote from ending the loop.
        if (line[j] == '\\' && j + 1 < line.size() &&
            std::string_view("\\\"$`\n").find(line[j + 1]) != std::string_view::npos)
          ++j;
        cur.push_back(line[j]);
      }
      // The loop ran off the end of the line without meeting the closing quote.
      if (j >= line.size()) return Error("unterminated double quote");
      i = j;
      in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      cur.push_back(line[++i]);
      in_word = true;
    } else {
      cur.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  // Callers may use the first word as the program name, since success means at least one word.
  if (words.empty()) return Error("empty command");
  return words;
}

// Keys of a JSON credentials document (container, instance metadata, process).
Result<Creds> CredsFromJSON(const std::string& body, const char* token_key) {
  // The JSON library's own message quotes the input, which holds secrets: say only what
  // is wrong.
  const nlohmann::json doc = platform::ParseJSON(body).value_or(nlohmann::json());
  // Text that fails to parse was replaced by a JSON null above, so it ends here together with
  // arrays and plain values.
  if (!doc.is_object()) return Error("response is not a JSON object");
  // A value of another type counts as absent. Without the is_string() test, get<std::string>()
  // would throw on a number or null.
  auto text = [&](const char* key) -> std::string {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // token_key varies with the source: "SessionToken" for a process, "Token" for the container and
  // instance endpoints. A missing session token is accepted and stays empty, unlike the two keys
  // checked below.
  Creds c{text("AccessKeyId"), text("SecretAccessKey"), text(token_key)};
  if (c.AccessKeyID.empty()) return Error("no AccessKeyId in the response");
  if (c.SecretAccessKey.empty()) return Error("no SecretAccessKey in the response");
  return c;
}

// Decides whether FromContainer may use plain http. The host must come without port or brackets,
// because the IPv6 names are compared bare. No name is looked up: apart from the listed names,
// only a literal IPv4 address can match.
bool IsLoopbackOrContainerHost(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "169.254.170.2" || host == "169.254.170.23" ||
      host == "fd00:ec2::23") {
    return true;
  }
  // 127.0.0.0/8 written as a dotted quad.
  int parts = 0;
  size_t i = 0;
  std::string first;
  // The bound is <= so that a trailing dot still yields a last, empty part, which is refused:
  // "127.0.0." fails on its fourth part. An empty host fails the same way.
  while (i <= host.size()) {
    size_t dot = host.find('.', i);
    if (dot == std::string::npos) dot = host.size();
    std::string part = host.substr(i, dot - i);
    // At most three characters, then digits only: this keeps std::stoi below from throwing or
    // overflowing.
    if (part.empty() || part.size() > 3) return false;
    for (char c : part)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    if (std::stoi(part) > 255) return false;
    if (parts == 0) first = part;
    ++parts;
    i = dot + 1;
  }
  // Short forms are refused: "127.1" has two parts. The first part is compared as text.
  return parts == 4 && first == "127";
}

// One search for credentials, meant for a single Resolve(): tried_ is not cleared, so a second run
// would add its notes to those of the first. Sources return Found, and those that need a profile
// take its name, so the same methods serve the active profile and a source profile.
class Chain {
 public:
  explicit Chain(const AWSSession& session) : s_(session) {
    // AWS_PROFILE wins over AWS_DEFAULT_PROFILE, and an empty variable counts as unset. Naming a
    // profile, even "default", makes its absence an error in Resolve().
    const std::string p = Env("AWS_PROFILE");
    const std::string dp = Env("AWS_DEFAULT_PROFILE");
    profile_ = !p.empty() ? p : !dp.empty() ? dp : "default";
    explicit_profile_ = !p.empty() || !dp.empty();
  }

  // Tries the sources in order of precedence. The test "!f || *f" is true for a failure and for
  // credentials found, and Take() turns either into the result; only nullopt reaches the next
  // source. Moving a line changes which credentials win.
  Result<Creds> Resolve() {
    // Comes before the files are read, so an unreadable or malformed AWS file does not matter when
    // the environment holds keys.
    if (Found f = FromEnvironment(); !f || *f) return Take(f, "environment variables");
    if (Result<> loaded = LoadFiles(); !loaded) return loaded.error();
    // Only a profile the user named must exist. Without one, a machine that has no AWS files can
    // still reach the container and metadata sources.
    if (explicit_profile_ && !Merged(profile_)) {
      return Errorf("the config profile (%s) could not be found", profile_);
    }
    if (Found f = FromAssumeRoleProfile(profile_); !f || *f)
      return Take(f, Sprintf("assume role (profile %s)", profile_));
    // The active profile lets the environment variables override its web identity settings.
    if (Found f = FromWebIdentity(profile_, true); !f || *f) return Take(f, "web identity");
    if (Found f = FromSSO(profile_); !f || *f) return Take(f, "sso");
    // The credentials file names its sections by the bare profile name, while the config file
    // lookup further down goes through ConfigSection(). Keys in the credentials file win over
    // credential_process, which in turn wins over keys in the config file.
    if (Found f = FromProfileKeys(creds_file_, creds_path_, profile_, "shared credentials file"); !f || *f) {
      return Take(f, "shared credentials file");
    }
    if (Found f = FromProcess(profile_); !f || *f) return Take(f, "credential_process");
    if (Found f = FromProfileKeys(config_file_, config_path_, ConfigSection(profile_), "config file"); !f || *f) {
      return Take(f, "config file");
    }
    if (Found f = FromContainer(); !f || *f) return Take(f, "container credentials");
    if (Found f = FromInstanceMetadata(); !f || *f) return Take(f, "instance metadata");
    // Joins the notes with "; " in the order in which the sources were tried.
    std::string list;
    for (const std::string& t : tried_) list += (list.empty() ? "" : "; ") + t;
    return Errorf("no AWS credentials found (tried %s)", list);
  }

 private:
  // Must not be called with nullopt: f is either an error, which gets the source's name in front,
  // or holds credentials. The first * below opens the Result, the second the optional.
  static Result<Creds> Take(const Found& f, const std::string& source) {
    if (!f) return Errorf("%s: %v", source, f.error());
    return **f;
  }

  // An unset variable and an empty one both give "", and the callers treat them alike.
  std::string Env(const std::string& name) const { return s_.env(name).value_or(""); }
  void Note(std::string why) { tried_.push_back(std::move(why)); }

  // Only "~" itself and a leading "~/" are expanded; "~other/x" stays as it is. substr(1) keeps
  // the slash, so "~/.aws/config" becomes the home directory followed by "/.aws/config".
  std::string ExpandHome(std::string path) const {
    if (path == "~" || path.starts_with("~/")) path = platform::home::UserHome(s_.env) + path.substr(1);
    return path;
  }

  // Fills the two paths and the two parsed files. It must run before Merged(), ConfigProfile() or
  // ConfigSection(), which would otherwise find no profile at all.
  Result<> LoadFiles() {
    if (loaded_) return {};
    loaded_ = true;
    config_path_ = ExpandHome(Env("AWS_CONFIG_FILE").empty() ? "~/.aws/config" : Env("AWS_CONFIG_FILE"));
    creds_path_ = ExpandHome(Env("AWS_SHARED_CREDENTIALS_FILE").empty() ? "~/.aws/credentials"
                                                                        : Env("AWS_SHARED_CREDENTIALS_FILE"));
    for (auto [path, file] : {std::pair{&config_path_, &config_file_}, std::pair{&creds_path_, &creds_file_}}) {
      Result<std::string> text = platform::osfile::ReadFile(*path, kMaxAWSFileBytes);
      if (!text) {
        // A missing file is normal and leaves its File empty. Other read failures stop the search,
        // so that a file that exists but cannot be read is not passed over silently.
        if (platform::Is(text.error(), platform::ErrNotExist)) continue;
        return Errorf("unable to read %s: %v", *path, text.error());
      }
      Result<platform::ini::File> parsed = platform::ini::Parse(*text);
      if (!parsed) return Errorf("unable to parse %s: %v", *path, parsed.error());
      *file = std::move(*parsed);
    }
    return {};
  }

  // The config file names profiles "[profile x]", except the default one.
  const platform::ini::Section* ConfigProfile(const std::string& name) const {
    // For the default profile, "[profile default]" wins over "[default]" when both exist.
    if (const auto* s = config_file_.Find("profile " + name)) return s;
    if (name == "default") return config_file_.Find("default");
    return nullptr;
  }
  // Gives the section name as text, for the lookup and for the notes, by the same preference as
  // ConfigProfile(): "dev" gives "profile dev", and "default" gives "default" unless a "[profile
  // default]" section exists.
  std::string ConfigSection(const std::string& name) const {
    if (config_file_.Find("profile " + name) != nullptr || name != "default") return "profile " + name;
    return "default";
  }

  // A profile as both files describe it, the credentials file winning.
  std::optional<platform::ini::Section> Merged(const std::string& name) const {
    const auto* conf = ConfigProfile(name);
    const auto* cred = creds_file_.Find(name);
    // nullopt means that neither file has the profile. A section without keys still counts as
    // existing and gives an empty map.
    if (conf == nullptr && cred == nullptr) return std::nullopt;
    platform::ini::Section merged = conf != nullptr ? *conf : platform::ini::Section{};
    if (cred != nullptr) {
      // Merged key by key: a profile can take its region from the config file and its keys from
      // the credentials file. The result is a copy, so the loaded files stay unchanged.
      for (const auto& [k, v] : *cred) merged[k] = v;
    }
    return merged;
  }

  // Without an access key ID the section has no keys, even if a secret is there; an ID without a
  // secret is an error, so a half-written profile does not silently fall through to another
  // source.
  static Found KeysOf(const platform::ini::Section& s) {
    const std::string id = Get(s, "aws_access_key_id");
    if (id.empty()) return std::nullopt;
    const std::string secret = Get(s, "aws_secret_access_key");
    if (secret.empty()) return Error("partial credentials: aws_secret_access_key is missing");
    std::string token = Get(s, "aws_session_token");
    // aws_security_token is read only when aws_session_token is missing or empty.
    if (token.empty()) token = Get(s, "aws_security_token");
    return Creds{id, secret, token};
  }

  // The same rules as KeysOf(), applied to variables: no ID passes, an ID without a secret is an
  // error. Also used for credential_source = Environment.
  Found FromEnvironment() {
    const std::string id = Env("AWS_ACCESS_KEY_ID");
    if (id.empty()) {
      Note("environment variables: AWS_ACCESS_KEY_ID not set");
      return std::nullopt;
    }
    const std::string secret = Env("AWS_SECRET_ACCESS_KEY");
    if (secret.empty()) return Error("partial credentials: AWS_SECRET_ACCESS_KEY is not set");
    std::string token = Env("AWS_SESSION_TOKEN");
    if (token.empty()) token = Env("AWS_SECURITY_TOKEN");
    return Creds{id, secret, token};
  }

  // Looks at one file alone, not at the merged profile, because the two files have different
  // places in Resolve(). An ID here whose secret stands in the other file is therefore a partial
  // credentials error.
  Found FromProfileKeys(const platform::ini::File& file, const std::string& path, const std::string& section,
                        const char* what) {
    const auto* s = file.Find(section);
    if (s == nullptr) {
      Note(Sprintf("%s %s: no section [%s]", what, path, section));
      return std::nullopt;
    }
    Found f = KeysOf(*s);
    // The note is for the case of no keys only; an error passes through and is reported by the
    // caller.
    if (f && !*f) Note(Sprintf("%s %s: no aws_access_key_id in [%s]", what, path, section));
    return f;
  }

  // A profile with both role_arn and web_identity_token_file belongs to FromWebIdentity(), so it
  // must not be taken here, where it would be asked for a source_profile.
  static bool IsRoleProfile(const platform::ini::Section& p) {
    return p.contains("role_arn") && !p.contains("web_identity_token_file");
  }

  Found FromAssumeRoleProfile(const std::string& name) {
    std::optional<platform::ini::Section> p = Merged(name);
    if (!p || !IsRoleProfile(*p)) {
      Note(Sprintf("assume role: profile %s has no role_arn", name));
      return std::nullopt;
    }
    // One set for the whole recursion below, shared by reference, so that a loop of any length is
    // noticed.
    std::set<std::string> visited;
    Result<Creds> c = AssumeRoleOf(name, *p, visited);
    if (!c) return c.error();
    return *c;
  }

  // Finds the credentials that sign the AssumeRole request of profile name. It and AssumeRoleOf()
  // call each other: if A has source B and B has source C, the keys of C sign for B's role, and
  // the credentials of B's role sign for A's.
  Result<Creds> SourceCredentials(const std::string& name, const platform::ini::Section& p,
                                  std::set<std::string>& visited) {
    const std::string source = Get(p, "source_profile");
    const std::string cred_source = Get(p, "credential_source");
    if (!source.empty() && !cred_source.empty()) {
      return Errorf("profile %s has both source_profile and credential_source", name);
    }
    if (!cred_source.empty()) {
      // These sources are called directly, outside their usual order. The profile asked for this
      // one source, so the nullopt that would merely move Resolve() on becomes an error below.
      Found f = cred_source == "Environment"           ? FromEnvironment()
                : cred_source == "Ec2InstanceMetadata" ? FromInstanceMetadata()
                : cred_source == "EcsContainer"        ? FromContainer()
                                                       : Found(Errorf("unsupported credential_source %q", cred_source));
      if (!f) return f.error();
      if (!*f) return Errorf("credential_source %s of profile %s gave no credentials", cred_source, name);
      return **f;
    }
    if (source.empty()) return Errorf("profile %s has role_arn but neither source_profile nor credential_source", name);
    std::optional<platform::ini::Section> sp = Merged(source);
    if (!sp) return Errorf("source profile %s of profile %s could not be found", source, name);
    // Works on the merged profile, so here an ID from one file and a secret from the other do make
    // a pair.
    Found keys = KeysOf(*sp);
    if (!keys) return Errorf("source profile %s: %v", source, keys.error());
    // A profile may name itself as source to sign with its own keys.
    if (source == name) {
      // Handled before the recursion: going through AssumeRoleOf() with the same name would be
      // reported as a loop.
      if (!*keys) return Errorf("profile %s is its own source_profile but has no keys", name);
      return **keys;
    }
    // Keys written in the source profile win over its role; the role is assumed only when it has
    // none.
    if (!*keys && IsRoleProfile(*sp)) return AssumeRoleOf(source, *sp, visited);
    if (*keys) return **keys;
    // In order, and each only when the one before gave nothing: a credential_process
    // must not run when another source already answered.
    for (auto from : {&Chain::FromSourceWebIdentity, &Chain::FromSSO, &Chain::FromProcess}) {
      Found f = (this->*from)(source);
      if (!f) return Errorf("source profile %s: %v", source, f.error());
      if (*f) return **f;
    }
    return Errorf("source profile %s has no credentials", source);
  }

  Result<Creds> AssumeRoleOf(const std::string& name, const platform::ini::Section& p, std::set<std::string>& visited) {
    // insert() reports false for a name already seen: with A to B and back to A, the second visit
    // to A stops here instead of recursing forever.
    if (!visited.insert(name).second) return Errorf("profile %s is part of a source_profile loop", name);
    // Checked before the source is resolved, so that no process is run and no request sent for a
    // role that cannot be assumed anyway.
    if (!Get(p, "mfa_serial").empty()) {
      return Errorf("profile %s needs an MFA token code (mfa_serial), which a token run cannot ask for", name);
    }
    // Recursion happens here: any roles further down the chain are assumed before this request is
    // built.
    Result<Creds> source = SourceCredentials(name, p, visited);
    if (!source) return source.error();
    platform::url::Values form;
    form.Set("Action", "AssumeRole");
    form.Set("Version", std::string(kSTSVersion));
    form.Set("RoleArn", Get(p, "role_arn"));
    form.Set("RoleSessionName", SessionName(Get(p, "role_session_name")));
    if (const std::string ext = Get(p, "external_id"); !ext.empty()) form.Set("ExternalId", ext);
    // Only the form is checked: digits and nothing else. The permitted range is left to STS, and
    // without the setting the parameter is not sent.
    if (const std::string d = Get(p, "duration_seconds"); !d.empty()) {
      for (char c : d) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
          return Errorf("profile %s: invalid duration_seconds %q", name, d);
      }
      form.Set("DurationSeconds", d);
    }
    return CallSTS("AssumeRole", form, &*source);
  }

  // use_env is true for the active profile and false for a source profile, whose settings must not
  // be replaced by variables meant for the active one.
  Found FromWebIdentity(const std::string& name, bool use_env) {
    std::optional<platform::ini::Section> p = Merged(name);
    // Each setting is chosen on its own, so the token file can come from the environment and the
    // role from the profile.
    auto setting = [&](const char* env, const char* key) {
      if (use_env && !Env(env).empty()) return Env(env);
      return p ? Get(*p, key) : std::string();
    };
    const std::string token_file = ExpandHome(setting("AWS_WEB_IDENTITY_TOKEN_FILE", "web_identity_token_file"));
    if (token_file.empty()) {
      Note("web identity: no AWS_WEB_IDENTITY_TOKEN_FILE or web_identity_token_file");
      return std::nullopt;
    }
    const std::string role = setting("AWS_ROLE_ARN", "role_arn");
    // A token file without a role is a half-finished setup and fails, while having no token file
    // simply passes to the next source.
    if (role.empty()) return Error("a web identity token file is set but no role ARN (AWS_ROLE_ARN or role_arn)");
    Result<std::string> token = platform::osfile::ReadFile(token_file, kMaxAWSFileBytes);
    if (!token) return Errorf("unable to read web identity token file: %v", token.error());
    platform::url::Values form;
    form.Set("Action", "AssumeRoleWithWebIdentity");
    form.Set("Version", std::string(kSTSVersion));
    form.Set("RoleArn", role);
    form.Set("RoleSessionName", SessionName(setting("AWS_ROLE_SESSION_NAME", "role_session_name")));
    // Trimmed because token files often end in a newline, which would otherwise be sent as part of
    // the token.
    form.Set("WebIdentityToken", std::string(TrimSpace(*token)));
    // No signer: AssumeRoleWithWebIdentity is an unsigned STS call, and the token itself proves
    // the identity.
    Result<Creds> c = CallSTS("AssumeRoleWithWebIdentity", form, nullptr);
    if (!c) return c.error();
    return *c;
  }

  // Gives FromWebIdentity() the one-argument shape that the loop in SourceCredentials() needs for
  // its member pointers.
  Found FromSourceWebIdentity(const std::string& name) { return FromWebIdentity(name, false); }

  // A profile signs in through IAM Identity Center when it names an account or a role
  // for it; the start URL and region come from the [sso-session NAME] section it names
  // or, in the legacy form, from the profile itself. Values given in both must agree.
  Found FromSSO(const std::string& name) {
    std::optional<platform::ini::Section> p = Merged(name);
    // Either key alone is enough to choose SSO. A profile with only one of them then fails below
    // for the missing one instead of being skipped.
    if (!p || (!p->contains("sso_account_id") && !p->contains("sso_role_name"))) {
      Note(Sprintf("sso: profile %s has no sso_account_id or sso_role_name", name));
      return std::nullopt;
    }
    platform::ini::Section resolved = *p;
    std::vector<std::string> required = {"sso_role_name", "sso_account_id", "sso_start_url", "sso_region"};
    const std::string session_name = Get(*p, "sso_session");
    // Once a profile names a session, the section must exist; there is no falling back to the
    // profile's own start URL. Sessions are looked up in the config file only.
    if (p->contains("sso_session")) {
      const platform::ini::Section* session = config_file_.Find("sso-session " + session_name);
      if (session == nullptr)
        return Errorf("profile %s names sso-session %q, which does not exist", name, session_name);
      // Every key of the session section is compared, not just the SSO ones, so any other setting
      // given in both places with different values is an error too.
      for (const auto& [key, value] : *session) {
        auto mine = resolved.find(key);
        if (mine != resolved.end() && mine->second != value) {
          return Errorf("the value of %s differs between profile %s (%s) and sso-session %s (%s)", key, name,
                        mine->second, session_name, value);
        }
        resolved[key] = value;
      }
    }
    // Collects all the missing keys, so that one error names the lot.
    std::string missing;
    for (const std::string& key : required) {
      if (!resolved.contains(key)) missing += (missing.empty() ? "" : ", ") + key;
    }
    if (!missing.empty()) {
      return Errorf("profile %s is configured to use SSO but is missing required configuration: %s", name, missing);
    }
    Result<Creds> c =
        SSORoleCredentials(SSOProfile{name, session_name, Get(resolved, "sso_start_url"), Get(resolved, "sso_region"),
                                      Get(resolved, "sso_account_id"), Get(resolved, "sso_role_name")},
                           s_);
    if (!c) return c.error();
    return *c;
  }

  static std::string SessionName(const std::string& configured) {
    // Without a configured name the Unix time in seconds makes one, such as
    // "kestrel-session-1700000000". Two calls within the same second get the same name.
    if (!configured.empty()) return configured;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return "kestrel-session-" + std::to_string(now.count());
  }

  // Posts one STS action and reads the credentials from the XML answer. signer is null for an
  // unsigned call; otherwise it is only read during the call, so a pointer to the caller's local
  // is enough.
  Result<Creds> CallSTS(const std::string& action, const platform::url::Values& form, const Creds* signer) {
    const std::string endpoint = STSEndpoint(s_);
    Result<platform::url::URL> u = platform::url::Parse(endpoint);
    if (!u || u->host.empty()) return Errorf("invalid STS endpoint %q", endpoint);
    http::Request req;
    req.method = "POST";
    req.url = u->String();
    req.body = form.Encode();
    req.max_body_bytes = kMaxResponseBytes;
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    // The signature covers the method, host, path, query, body and Content-Type, so sr must repeat
    // exactly what req sends. Change one of them after this block and STS will refuse the request.
    if (signer != nullptr) {
      platform::sigv4::Request sr;
      sr.method = "POST";
      sr.scheme = u->scheme;
      sr.host = u->host;
      // An empty path is signed as "/", which is what an HTTP request sends in that case.
      sr.path = u->path.empty() ? "/" : u->path;
      sr.headers = {{"Content-Type", req.headers.Get("Content-Type")}};
      sr.body = req.body;
      const platform::url::Values query = u->Query();
      for (const auto& [k, vs] : query.Map()) {
        // A parameter given more than once in a configured endpoint is signed once for each value.
        for (const std::string& v : vs) sr.query.emplace_back(k, v);
      }
      Result<platform::sigv4::Fields> added =
          platform::sigv4::Sign(sr, *signer, {s_.region, "sts"}, std::chrono::system_clock::now());
      if (!added) return Errorf("%s: unable to sign the request: %v", action, added.error());
      // Adds the headers produced by signing to the request; without them it would go out
      // unsigned.
      for (const auto& [k, v] : *added) req.headers.Set(k, v);
    }
    Result<http::Response> resp = http::DefaultClient().Do(req);
    if (!resp) return Errorf("%s: %v", action, resp.error());
    if (resp->status_code != 200) {
      // STS describes failures in XML with Code and Message. An answer without a readable Code,
      // for example a proxy's HTML page, is reported by its status alone.
      const std::string code = XmlText(resp->body, "Code").value_or("");
      const std::string message = XmlText(resp->body, "Message").value_or("");
      if (code.empty()) return Errorf("%s: STS answered %s", action, resp->status);
      return Errorf("%s: %s: %s (status %d)", action, platform::Excerpt(code), platform::Excerpt(message),
                    resp->status_code);
    }
    Creds c{XmlText(resp->body, "AccessKeyId").value_or(""), XmlText(resp->body, "SecretAccessKey").value_or(""),
            XmlText(resp->body, "SessionToken").value_or("")};
    // Missing or undecodable elements became empty strings above. The session token is not
    // checked.
    if (c.AccessKeyID.empty() || c.SecretAccessKey.empty())
      return Errorf("%s: no credentials in the STS response", action);
    return c;
  }

  // Runs the profile's credential_process and reads the JSON it prints. Merged() supplies the
  // command, so either file may define it.
  Found FromProcess(const std::string& name) {
    std::optional<platform::ini::Section> p = Merged(name);
    const std::string command = p ? Get(*p, "credential_process") : "";
    if (command.empty()) {
      Note(Sprintf("credential_process: none in profile %s", name));
      return std::nullopt;
    }
    // The words go to Run() as an argument list, so pipes, variables and "~" in the command have
    // no effect.
    Result<std::vector<std::string>> argv = SplitCommand(command);
    if (!argv) return Errorf("invalid credential_process: %v", argv.error());
    Result<platform::process::Completed> done = platform::process::Run(*argv);
    if (!done) return done.error();
    if (!done->Success()) {
      std::string why(TrimSpace(done->stderr_text));
      // Keeps the error readable when the program writes a lot: at most 300 bytes of its stderr
      // are quoted.
      if (why.size() > 300) why = why.substr(0, 300) + "...";
      return Errorf("%s %s%s", (*argv)[0], done->StatusText(), why.empty() ? "" : ": " + why);
    }
    const nlohmann::json doc = platform::ParseJSON(done->stdout_text).value_or(nlohmann::json());
    if (!doc.is_object()) return Error("output is not a JSON object");
    auto version = doc.find("Version");
    // The order of the tests matters: get<int>() would throw on a value that is not a number. The
    // string "1" is refused, only the integer 1 passes.
    if (version == doc.end() || !version->is_number_integer() || version->get<int>() != 1) {
      return Error("unsupported Version in the output (want 1)");
    }
    // Checks passed on doc concern Version only; the keys are read from the same text by the
    // shared parser.
    Result<Creds> c = CredsFromJSON(done->stdout_text, "SessionToken");
    if (!c) return c.error();
    return *c;
  }

  // The relative URI wins when both variables are set. Neither set means this is no container, and
  // the search goes on; from there on every failure is an error, since the environment promised
  // credentials.
  Found FromContainer() {
    const std::string rel = Env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
    const std::string full = Env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    std::string target;
    if (!rel.empty()) {
      // The value is appended straight after the host, so without the slash it would change the
      // host instead of naming a path.
      if (rel.front() != '/') return Error("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI must start with /");
      target = "http://169.254.170.2" + rel;
    } else if (!full.empty()) {
      Result<platform::url::URL> u = platform::url::Parse(full);
      if (!u || u->host.empty()) return Error("AWS_CONTAINER_CREDENTIALS_FULL_URI is not a valid URL");
      // Plain http is only trusted on the machine itself or the container agent's own
      // addresses: anywhere else the credentials would cross a network unprotected.
      if (u->scheme != "https" && !(u->scheme == "http" && IsLoopbackOrContainerHost(u->Hostname()))) {
        return Errorf(
            "unsupported host %q in AWS_CONTAINER_CREDENTIALS_FULL_URI: plain http is allowed only "
            "to loopback and container agent addresses",
            u->Hostname());
      }
      target = full;
    } else {
      Note("container credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and _FULL_URI not set");
      return std::nullopt;
    }
    std::string auth = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    // The file wins over the variable and is read anew on each call, so a replaced token is picked
    // up.
    if (const std::string file = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
      Result<std::string> t = platform::osfile::ReadFile(file, kMaxAWSFileBytes);
      if (!t) return Errorf("unable to read the authorization token file: %v", t.error());
      auth = TrimSpace(*t);
    }
    // A line break inside the value would end the Authorization header early and start another
    // one. Breaks around a token read from a file are already trimmed.
    if (auth.find_first_of("\r\n") != std::string::npos) return Error("the authorization token has a line break");
    http::Request req;
    req.url = target;
    req.headers.Set("Accept", "application/json");
    if (!auth.empty()) req.headers.Set("Authorization", auth);
    req.max_body_bytes = kMaxResponseBytes;
    req.timeout = std::chrono::seconds(2);
    Result<http::Response> resp = DirectClient().Do(req);
    if (!resp) return resp.error();
    if (resp->status_code != 200) return Errorf("the credentials endpoint answered %s", resp->status);
    Result<Creds> c = CredsFromJSON(resp->body, "Token");
    if (!c) return c.error();
    return *c;
  }

  // Instance metadata failures are not errors: on a workstation there is no metadata
  // service, and the search must end with the list of what was tried.
  Found FromInstanceMetadata() {
    // Only "true", in any letter case, switches the source off; "1" does not.
    if (ToLower(Env("AWS_EC2_METADATA_DISABLED")) == "true") {
      Note("instance metadata: disabled by AWS_EC2_METADATA_DISABLED");
      return std::nullopt;
    }
    std::string base = Env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (base.empty()) {
      // The mode variable matters only when no endpoint is configured, and anything other than
      // "ipv6" means IPv4.
      base = ToLower(Env("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE")) == "ipv6" ? "http://[fd00:ec2::254]"
                                                                              : "http://169.254.169.254";
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Ends the source with a note and nullopt instead of an error; every failure below goes
    // through it. base is final by now, so the note shows the address that was really asked.
    auto miss = [&](const std::string& why) -> Found {
      Note("instance metadata " + base + ": " + why);
      return std::nullopt;
    };
    std::chrono::milliseconds timeout = std::chrono::seconds(1);
    if (const std::string t = Env("AWS_METADATA_SERVICE_TIMEOUT"); !t.empty()) {
      char* end = nullptr;
      const double secs = std::strtod(t.c_str(), &end);
      // The whole text must be a number above 0 and below 3600: "1.5" gives 1500 ms, while "abc",
      // "2s" or "0" keep the default of one second. NaN fails both comparisons.
      if (end != t.c_str() && *end == '\0' && secs > 0 && secs < 3600) {
        timeout = std::chrono::milliseconds(static_cast<long>(secs * 1000));
      }
    }
    // One metadata request. PUT is used only to obtain a session token, hence the lifetime header:
    // 21600 seconds, or 6 hours. An empty token sends no token header, which is the older
    // protocol.
    auto call = [&](std::string method, const std::string& path, const std::string& token) {
      http::Request req;
      req.method = std::move(method);
      req.url = base + path;
      req.timeout = timeout;
      req.max_body_bytes = kMaxResponseBytes;
      if (req.method == "PUT") req.headers.Set("X-aws-ec2-metadata-token-ttl-seconds", "21600");
      if (!token.empty()) req.headers.Set("X-aws-ec2-metadata-token", token);
      return DirectClient().Do(req);
    };

    // The token comes first because the two GET requests need it. Where no metadata service
    // exists, the search usually ends here, after at most one timeout.
    Result<http::Response> tok = call("PUT", "/latest/api/token", "");
    if (!tok) return miss(tok.error().Message());
    std::string token;
    if (tok->status_code == 200) {
      token = TrimSpace(tok->body);
    } else if (tok->status_code == 403 || tok->status_code == 404 || tok->status_code == 405) {
      // A service without session tokens: the older protocol, unless it is switched off.
      if (ToLower(Env("AWS_EC2_METADATA_V1_DISABLED")) == "true") {
        return miss("no session token (" + tok->status + ") and AWS_EC2_METADATA_V1_DISABLED is set");
      }
    } else {
      return miss("session token request answered " + tok->status);
    }
    const std::string roles_path = "/latest/meta-data/iam/security-credentials/";
    Result<http::Response> roles = call("GET", roles_path, token);
    if (!roles) return miss(roles.error().Message());
    if (roles->status_code != 200) return miss("no instance profile (" + roles->status + ")");
    // The answer lists role names one to a line, and the first is used: "app\nother" gives "app".
    // Without a newline find() gives npos and substr() keeps the whole body.
    const std::string role(TrimSpace(roles->body.substr(0, roles->body.find('\n'))));
    if (role.empty()) return miss("no instance profile role");
    // Escaped so that the role name stays one path segment whatever characters it holds.
    Result<http::Response> creds = call("GET", roles_path + platform::url::PathEscape(role), token);
    if (!creds) return miss(creds.error().Message());
    if (creds->status_code != 200) return miss("role credentials answered " + creds->status);
    Result<Creds> c = CredsFromJSON(creds->body, "Token");
    if (!c) return miss(c.error().Message());
    return *c;
  }

  // Metadata endpoints are link-local or loopback: never through a proxy.
  static const http::Client& DirectClient() {
    // Built at the first use and shared by all later calls; C++ initializes a local static once,
    // even with several threads.
    static const http::Client client{http::Transport{}};
    return client;
  }

  static std::string Sprintf(std::string_view format, const auto&... args) {
    return platform::Sprintf(format, args...);
  }

  // A reference, not a copy: the session must outlive the Chain.
  const AWSSession& s_;
  std::string profile_;
  // True when a variable named the profile, false when "default" was assumed.
  bool explicit_profile_ = false;
  bool loaded_ = false;
  std::string config_path_, creds_path_;
  // Empty until LoadFiles() has run, and still empty afterwards for a file that does not exist.
  platform::ini::File config_file_, creds_file_;
  // One reason for each source that had nothing to offer, shown only when the whole search fails.
  std::vector<std::string> tried_;
};

}  // namespace

// A configured endpoint is used as it stands. Otherwise the regional one is built, and regions
// starting with "cn-" get the China suffix: "cn-north-1" ends in ".amazonaws.com.cn", "eu-west-1"
// in ".amazonaws.com".
std::string STSEndpoint(const AWSSession& session) {
  if (std::optional<std::string> configured = ConfiguredEndpoint(session, "STS")) return *configured;
  const bool china = session.region.starts_with("cn-");
  return "https://sts." + session.region + (china ? ".amazonaws.com.cn" : ".amazonaws.com");
}

// Nothing is kept between calls: each one reads the environment and files again and may run a
// process or contact a service, so a caller that needs the credentials repeatedly should hold on
// to them.
Result<Creds> ResolveCredentials(const AWSSession& session) {
  Chain chain(session);
  return chain.Resolve();
}

}  // namespace token
