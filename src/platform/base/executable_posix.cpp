/*
 * Decides whether a path leads to the running program by comparing device and inode numbers with
 * those of /proc/self/exe, so spelling and links do not matter. RecordArgv0 has to run before
 * SelfPath, which hands the stored string and PATH to SelfPathFor. That derives a candidate, makes
 * it absolute and returns it only when the identities match, else it reads the target of
 * /proc/self/exe. LeadsToSelf applies the same test to a command, without touching the recorded
 * string.
 */
#include "platform/base/executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "platform/base/format.h"
#include "platform/base/vfs.h"

namespace platform::executable {

namespace {

constexpr const char* kSelf = "/proc/self/exe";

// Built on first use, and empty until RecordArgv0 fills it; SelfPathFor takes empty as nothing to
// look up.
std::string& RecordedArgv0() {
  static std::string argv0;
  return argv0;
}

// An inode number is unique only within one file system, so the device is compared as well.
struct FileID {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileID&) const = default;
};

// What the path leads to, links followed.
std::optional<FileID> IDOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileID{st.st_dev, st.st_ino};
}

// A failed stat on either side gives false, so a missing file never passes for this program.
bool IsSelf(const std::string& path) {
  const auto self = IDOf(kSelf);
  const auto other = IDOf(path);
  return self && other && *self == *other;
}

// readlink adds no terminating NUL, so the string is cut by the returned length.
Result<std::string> Resolved() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(kSelf, buf, sizeof buf - 1);
  if (n < 0) return PathError("readlink", kSelf, ErrnoError(errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

// Made absolute against the working directory and cleaned lexically, as a shell or Go's
// filepath.Abs would: a link anywhere in it stays a link.
std::optional<std::string> Absolute(std::string_view path) {
  if (path.starts_with('/')) return vfs::CleanPath(path);
  char cwd[PATH_MAX];
  // Fails, for one, when the working directory has been deleted; SelfPathFor then falls back to
  // Resolved().
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
  return vfs::CleanPath(std::string(cwd) + "/" + std::string(path));
}

std::string_view PathEnv() {
  const char* p = std::getenv("PATH");
  return p != nullptr ? p : "";
}

}  // namespace

// With "/a::/b" the candidates are "/a/NAME", "./NAME" and "/b/NAME", in that order. A missing
// colon marks the last element.
std::optional<std::string> LookPath(std::string_view name, std::string_view path_env) {
  while (true) {
    const auto colon = path_env.find(':');
    const std::string_view dir = path_env.substr(0, colon);
    // Built piece by piece: GCC 12 warns falsely (-Wrestrict) on assigning "." at -O3.
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += name;
    struct stat st;
    // The regular-file test is needed because a directory usually passes X_OK too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_env.remove_prefix(colon + 1);
  }
}

std::optional<std::string> LookPath(std::string_view name) { return LookPath(name, PathEnv()); }

std::vector<std::string> Arguments(int argc, char** argv) { return {argv, argv + argc}; }

void RecordArgv0(std::string_view argv0) { RecordedArgv0() = std::string(argv0); }

Result<std::string> SelfPath() { return SelfPathFor(RecordedArgv0(), PathEnv()); }

Result<std::string> SelfPathFor(std::string_view argv0, std::string_view path_env) {
  std::optional<std::string> started;
  if (argv0.find('/') != std::string_view::npos) {
    started = std::string(argv0);
  } else if (!argv0.empty()) {
    started = LookPath(argv0, path_env);
  }
  if (started) {
    // argv[0] is whatever the starting process chose to pass, so it counts only once it is shown
    // to lead here.
    if (auto absolute = Absolute(*started); absolute && IsSelf(*absolute)) return *absolute;
  }
  return Resolved();
}

bool LeadsToSelf(std::string_view command) {
  if (command.starts_with('/')) return IsSelf(std::string(command));
  // A relative path with a slash would mean different files in different working directories, so
  // it is refused without looking.
  if (command.empty() || command.find('/') != std::string_view::npos) return false;
  const auto found = LookPath(command, PathEnv());
  return found && IsSelf(*found);
}

}  // namespace platform::executable
