// The kubeconfig as kubectl sees it: the files of the standard search merged into one
// view, entries changed in that view, and each change written back into the file that
// holds the entry. Everything not changed in a file (unknown keys, extensions,
// preferences, other entries, their order) is kept.
//
// Use: lock, load, change, write, in that order, with the lock alive throughout, so
// two processes that change different entries of one file never lose each other's work.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/filelock.h"
#include "platform/yaml/yaml.h"

namespace platform::kubeconfig {

// The largest kubeconfig file read: tens of thousands of entries.
inline constexpr std::size_t kMaxFileBytes = 64 << 20;

// Where the configuration comes from: the explicit file when set (the only one then),
// else the files of KUBECONFIG, else the global file.
struct PathOptions {
  std::string explicit_file;
  std::vector<std::string> env_files;
  std::string global_file;

  std::vector<std::string> Precedence() const;
  // Where new entries go: the explicit file, else the first file of the search that
  // exists, else the first of the search.
  std::string DefaultFilename() const;
};

// KUBECONFIG split on the system's list separator (':'; ';' on Windows; empty elements
// and repeats dropped) and .kube/config in kubectl's home (home::KubeHome);
// with `explicit_file` set, that file alone.
PathOptions DefaultPathOptions(std::string_view explicit_file = {});

// Locks for every file of the search (filelock::CompanionLock), held until destroyed;
// all of them are taken within `wait`.
class Locks {
 public:
  static Result<Locks> Acquire(const PathOptions& opts, std::chrono::milliseconds wait = std::chrono::seconds(5));

 private:
  std::vector<filelock::CompanionLock> held_;
};

// Load, under Locks held for the read alone: a view that no writer of ours or kubectl's
// is halfway through.
Result<class Config> LoadLocked(const PathOptions& opts);

// ~/.kube/cache/kestrel: where this program keeps what it caches between runs (refresh
// locks, sessions, discovery documents), beside kubectl's own cache. Every directory on
// the way from the home (~/.kube, ~/.kube/cache) is checked as the last one is before
// anything is written there (filelock::MkdirPrivate below `home`): another user who made
// one of them, in a home that a group may write, could swap everything below it.
struct CacheDirectory {
  std::string path;
  std::string home;
};
Result<CacheDirectory> CacheDir();

// A lock of ours on the files of the search, for a change that spans network round
// trips (a token refresh): runs of ours that take it one after the other each see what
// the one before wrote. kubectl knows nothing of it, so holding it never makes a kubectl
// command fail or wait; Locks are still taken, briefly, around each read and the write.
// It lives under ~/.kube/cache/kestrel/ (0700), named for the files' real paths, and
// never beside the kubeconfig, where only kubectl's own lock file may appear.
class RefreshLock {
 public:
  static Result<RefreshLock> Acquire(const PathOptions& opts, std::chrono::milliseconds wait);

 private:
  explicit RefreshLock(filelock::AdvisoryLock held) : held_(std::move(held)) {}
  filelock::AdvisoryLock held_;
};

// The merged configuration: the first file that has an entry of a name wins, the
// first file that sets the current context wins.
class Config {
 public:
  // A file that does not exist counts as empty; an unreadable or malformed one fails.
  static Result<Config> Load(const PathOptions& opts);

  // Entry bodies by name (the value under "cluster", "user" or "context"); nullptr
  // when no file has the entry.
  const yaml::Node* Cluster(std::string_view name) const;
  const yaml::Node* User(std::string_view name) const;
  const yaml::Node* Context(std::string_view name) const;
  std::string CurrentContext() const;
  // The names of every context or user of the search, each once, in file order.
  std::vector<std::string> ContextNames() const;
  std::vector<std::string> UserNames() const;
  // The file that holds the user entry, or the one a new entry would go to.
  std::string FileOfUser(std::string_view name) const;

  // Replace the whole body of the entry in the file that holds it, or add the entry
  // to the default file.
  void SetCluster(std::string_view name, yaml::Node body);
  void SetUser(std::string_view name, yaml::Node body);
  void SetContext(std::string_view name, yaml::Node body);
  void SetCurrentContext(std::string_view name);

  // Writes every file that changed, each replaced whole and atomically; new files get
  // mode 0600. Call with the Locks of the same options held.
  Result<> Write() const;

 private:
  struct File {
    std::string path;
    bool exists = false;
    bool dirty = false;
    yaml::Node doc;
  };
  const yaml::Node* Find(std::string_view list, std::string_view body_key, std::string_view name) const;
  std::vector<std::string> Names(std::string_view list) const;
  void Set(std::string_view list, std::string_view body_key, std::string_view name, yaml::Node body);
  File& DefaultFile();

  PathOptions opts_;
  std::vector<File> files_;
};

}  // namespace platform::kubeconfig
