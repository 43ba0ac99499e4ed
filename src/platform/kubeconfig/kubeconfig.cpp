/*
 * Finds the files of a kubeconfig search, locks them, parses them and reads or changes named
 * entries across them. PathOptions settles the list of files, and Locks, RefreshLock and Config
 * all start from it. Config keeps one File per path: lookups take the first match in list order,
 * while setters change documents in memory and mark their files dirty for Write. Config takes no
 * locks itself, so a caller that changes entries must hold Locks from before Load until after
 * Write.
 */
#include "platform/kubeconfig/kubeconfig.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/base/format.h"
#include "platform/base/home.h"
#include "platform/base/osfile.h"

namespace platform::kubeconfig {

namespace {

bool FileExists(const std::string& path) { return osfile::Stat(path).has_value(); }

// The skeleton kubectl itself writes for a new file, keys in its order.
yaml::Node NewDocument() {
  return yaml::Node::Mapping({
      {"apiVersion", yaml::Node::Text("v1")},
      {"clusters", yaml::Node::Sequence()},
      {"contexts", yaml::Node::Sequence()},
      {"current-context", yaml::Node::Text("")},
      {"kind", yaml::Node::Text("Config")},
      {"preferences", yaml::Node::Mapping()},
      {"users", yaml::Node::Sequence()},
  });
}

// An entry without a readable scalar name yields "", which Names leaves out.
std::string NameOf(const yaml::Node& item) {
  const yaml::Node* name = item.Find("name");
  if (name == nullptr || !name->IsScalar()) return {};
  auto text = name->AsText();
  return text ? *text : std::string();
}

}  // namespace

// The sources are alternatives and are not merged: an explicit file hides KUBECONFIG, which hides
// the global file. The list is never empty, and the front() calls in this code rely on that.
std::vector<std::string> PathOptions::Precedence() const {
  if (!explicit_file.empty()) return {explicit_file};
  if (!env_files.empty()) return env_files;
  return {global_file};
}

// The first file that exists, else the first of the list: for a and b with only b on disk this is
// b, with neither it is a.
std::string PathOptions::DefaultFilename() const {
  if (!explicit_file.empty()) return explicit_file;
  const auto files = Precedence();
  for (const auto& f : files) {
    if (FileExists(f)) return f;
  }
  return files.front();
}

PathOptions DefaultPathOptions(std::string_view explicit_file) {
  PathOptions opts;
  opts.explicit_file = std::string(explicit_file);
  if (const char* env = std::getenv("KUBECONFIG"); env != nullptr) {
    std::string_view rest(env);
    while (true) {
      // Empty parts and repeats are dropped, keeping the first position: with ":" as separator,
      // "a::b:a" gives a and b.
      const auto sep = rest.find(home::PathListSeparator());
      std::string part(rest.substr(0, sep));
      if (!part.empty() && std::find(opts.env_files.begin(), opts.env_files.end(), part) == opts.env_files.end()) {
        opts.env_files.push_back(std::move(part));
      }
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
  }
  opts.global_file = home::KubeHome().value_or("") + "/.kube/config";
  return opts;
}

namespace {

// The real paths of the search's files, sorted and without repeats.
Result<std::vector<std::string>> RealPaths(const PathOptions& opts) {
  std::vector<std::string> paths;
  for (const auto& path : opts.Precedence()) {
    auto real = filelock::RealPath(path);
    if (!real) return real.error();
    paths.push_back(std::move(*real));
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

}  // namespace

Result<Locks> Locks::Acquire(const PathOptions& opts, std::chrono::milliseconds wait) {
  Locks locks;
  // By real path, sorted and without repeats: two names of one file share one lock,
  // and two writers whose searches list the same files in different orders take the
  // locks in the same order and cannot deadlock.
  auto paths = RealPaths(opts);
  if (!paths) return paths.error();
  // One deadline covers all files: with a wait of 5 s, if the first lock takes 3 s, the second has
  // 2 s left.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (const auto& path : *paths) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Time already used up counts as zero, which still allows one attempt at a free lock.
    auto lock = filelock::CompanionLock::Acquire(path, std::max(left, std::chrono::milliseconds(0)));
    // Returning here destroys `locks` and so releases those already taken; a caller gets all of
    // them or none.
    if (!lock) return lock.error();
    locks.held_.push_back(std::move(*lock));
  }
  return locks;
}

Result<CacheDirectory> CacheDir() {
  auto dir = home::KubeHome();
  if (!dir) return dir.error();
  return CacheDirectory{*dir + "/.kube/cache/kestrel", *dir};
}

// Processes whose searches reach the same real files get the same lock file, in whatever order
// they list them. It lies in the cache directory, apart from the companion locks, so holding it
// does not keep others from taking Locks.
Result<RefreshLock> RefreshLock::Acquire(const PathOptions& opts, std::chrono::milliseconds wait) {
  auto paths = RealPaths(opts);
  if (!paths) return paths.error();
  auto dir = CacheDir();
  if (!dir) return Errorf("no place for the refresh lock: %v", dir.error());
  if (auto made = filelock::MkdirPrivate(dir->path, dir->home); !made) return made.error();
  // FNV-1a of the paths: a collision only makes two files share one lock.
  std::uint64_t hash = 14695981039346656037ULL;
  for (const auto& path : *paths) {
    // The newline marks where a path ends; without it the lists {/a, /b} and {/a/b} would hash
    // alike.
    for (const unsigned char c : path + '\n') hash = (hash ^ c) * 1099511628211ULL;
  }
  // The longest name is 9 + 16 + 5 = 30 characters and a NUL, which fits.
  char name[40];
  std::snprintf(name, sizeof name, "/refresh-%016llx.lock", static_cast<unsigned long long>(hash));
  auto held = filelock::AdvisoryLock::Lock(dir->path + name, filelock::AdvisoryLock::Mode::kExclusive, wait);
  if (!held) return held.error();
  return RefreshLock(std::move(*held));
}

// The locks go when this returns, so the result is a snapshot for reading: writing it back could
// undo a change made by another process since.
Result<Config> LoadLocked(const PathOptions& opts) {
  auto locks = Locks::Acquire(opts);
  if (!locks) return locks.error();
  return Config::Load(opts);
}

Result<Config> Config::Load(const PathOptions& opts) {
  Config cfg;
  cfg.opts_ = opts;
  for (const auto& path : opts.Precedence()) {
    File file;
    file.path = path;
    // Never a FIFO or a device (a planted one would hang or flood us), never through a
    // link another user planted in a shared directory.
    auto read = osfile::ReadRegularFile(path, kMaxFileBytes);
    if (!read) {
      // A missing file is no error. It still gets its File below, so a setter can fill it later.
      if (!Is(read.error(), ErrNotExist)) return read.error();
    } else {
      file.exists = true;
      auto doc = yaml::Parse(read->data);
      if (!doc) return Errorf("error loading config file \"%s\": %v", path, doc.error());
      // A null document, which is what an empty YAML file holds, is accepted; the setters replace
      // it with NewDocument.
      if (!doc->IsNull() && !doc->IsMapping()) {
        return Errorf("error loading config file \"%s\": not a kubeconfig mapping", path);
      }
      file.doc = std::move(*doc);
    }
    cfg.files_.push_back(std::move(file));
  }
  return cfg;
}

// The first entry of that name decides, even when it has no `body_key`: later files are not asked.
// The pointer leads into this Config's own documents, so do not keep it across a setter call.
const yaml::Node* Config::Find(std::string_view list, std::string_view body_key, std::string_view name) const {
  for (const auto& f : files_) {
    const yaml::Node* items = f.doc.Find(list);
    if (items == nullptr) continue;
    for (const auto& item : items->items()) {
      if (NameOf(item) == name) return item.Find(body_key);
    }
  }
  return nullptr;
}

const yaml::Node* Config::Cluster(std::string_view name) const { return Find("clusters", "cluster", name); }
const yaml::Node* Config::User(std::string_view name) const { return Find("users", "user", name); }
const yaml::Node* Config::Context(std::string_view name) const { return Find("contexts", "context", name); }

// Names come in file order, each at its first appearance, which is also the entry that Find
// returns.
std::vector<std::string> Config::Names(std::string_view list) const {
  std::vector<std::string> names;
  for (const auto& f : files_) {
    const yaml::Node* items = f.doc.Find(list);
    if (items == nullptr) continue;
    for (const auto& item : items->items()) {
      std::string name = NameOf(item);
      if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  }
  return names;
}

std::vector<std::string> Config::ContextNames() const { return Names("contexts"); }
std::vector<std::string> Config::UserNames() const { return Names("users"); }

std::string Config::CurrentContext() const {
  for (const auto& f : files_) {
    const yaml::Node* cur = f.doc.Find("current-context");
    if (cur == nullptr || !cur->IsScalar()) continue;
    // An empty value counts as unset, so the "" that NewDocument writes does not hide a context
    // set in a later file.
    if (auto text = cur->AsText(); text && !text->empty()) return *text;
  }
  return {};
}

// For a user found nowhere, this is the file where SetUser would add the entry.
std::string Config::FileOfUser(std::string_view name) const {
  for (const auto& f : files_) {
    const yaml::Node* items = f.doc.Find("users");
    if (items == nullptr) continue;
    for (const auto& item : items->items()) {
      if (NameOf(item) == name) return f.path;
    }
  }
  return opts_.DefaultFilename();
}

// Matches by path. DefaultFilename picks from the same Precedence list that Load filled files_
// from, so files_ has an element to return.
Config::File& Config::DefaultFile() {
  const std::string target = opts_.DefaultFilename();
  for (auto& f : files_) {
    if (f.path == target) return f;
  }
  return files_.front();
}

// Changes the first entry of that name in the file where it stands, and only its `body_key`, so
// other keys of the item survive. A name found nowhere is appended to the default file.
void Config::Set(std::string_view list, std::string_view body_key, std::string_view name, yaml::Node body) {
  for (auto& f : files_) {
    yaml::Node* items = f.doc.Find(list);
    if (items == nullptr || !items->IsSequence()) continue;
    for (auto& item : items->items()) {
      if (!item.IsMapping() || NameOf(item) != name) continue;
      yaml::Node* old = item.Find(body_key);
      // An equal body leaves the file unmarked, so Write does not rewrite it for nothing.
      if (old != nullptr && *old == body) return;
      item.Set(body_key, std::move(body));
      f.dirty = true;
      return;
    }
  }
  File& f = DefaultFile();
  if (f.doc.IsNull()) f.doc = NewDocument();
  yaml::Node* items = f.doc.Find(list);
  if (items == nullptr || !items->IsSequence()) {
    // An absent or null list (kubectl writes "users: null") becomes a real one.
    items = &f.doc.Set(list, yaml::Node::Sequence());
  }
  items->Append(
      yaml::Node::Mapping({{"name", yaml::Node::Text(std::string(name))}, {std::string(body_key), std::move(body)}}));
  f.dirty = true;
}

void Config::SetCluster(std::string_view name, yaml::Node body) { Set("clusters", "cluster", name, std::move(body)); }
void Config::SetUser(std::string_view name, yaml::Node body) { Set("users", "user", name, std::move(body)); }
void Config::SetContext(std::string_view name, yaml::Node body) { Set("contexts", "context", name, std::move(body)); }

void Config::SetCurrentContext(std::string_view name) {
  // Compares with the value in effect across all files; if it is the same, no file becomes dirty.
  if (CurrentContext() == name) return;
  // Where a current context is already set, else the first existing file, else the
  // file that new entries go to: the place kubectl itself would write it.
  File* target = nullptr;
  // CurrentContext reports the first non-empty value, so that is the one to change: a name put
  // into a later file would stay hidden behind it.
  for (auto& f : files_) {
    const yaml::Node* cur = f.doc.Find("current-context");
    if (cur != nullptr && cur->IsScalar() && cur->AsText().value_or("") != "") {
      target = &f;
      break;
    }
  }
  if (target == nullptr) {
    for (auto& f : files_) {
      if (f.exists) {
        target = &f;
        break;
      }
    }
  }
  if (target == nullptr) target = &DefaultFile();
  if (target->doc.IsNull()) target->doc = NewDocument();
  target->doc.Set("current-context", yaml::Node::Text(std::string(name)));
  target->dirty = true;
}

// Files are replaced one by one, without a rollback: if the second of three fails, the first is
// already new and the third keeps its old content. Each document is turned into text before its
// file is touched, so a failure to emit leaves that file as it was.
Result<> Config::Write() const {
  for (const auto& f : files_) {
    if (!f.dirty) continue;
    auto text = yaml::Emit(f.doc);
    if (!text) return text.error();
    if (auto w = filelock::Replace(f.path, *text, osfile::Access::kPrivate); !w) return w;
  }
  return {};
}

}  // namespace platform::kubeconfig
