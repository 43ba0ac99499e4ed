/*
 * Supplies the POSIX side of opening a URL: finding out which opener commands are on PATH, with
 * the WSL ones ahead of xdg-open, and running one command to completion. There is no separate
 * handler here, so the handler functions report its absence and the command list is all that gets
 * tried.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/base/browser.h"
#include "platform/base/executable.h"
#include "platform/base/format.h"
#include "platform/base/internal/browser_system.h"

extern char** environ;

namespace platform::browser {

// An empty WSL_DISTRO_NAME counts as unset and falls through to the file check, where mere
// existence is enough.
bool UnderWSL() {
  const char* distro = std::getenv("WSL_DISTRO_NAME");
  if (distro != nullptr && *distro != '\0') return true;
  struct stat st;
  return ::stat("/proc/sys/fs/binfmt_misc/WSLInterop", &st) == 0;
}

namespace detail {

const char kBrowserListSeparator = ':';

std::vector<std::vector<std::string>> SystemOpeners(const std::string& url) {
  std::vector<std::vector<std::string>> openers;
  if (UnderWSL()) {
    if (executable::LookPath("wslview")) {
      openers.push_back({"wslview", url});
    } else if (executable::LookPath("rundll32.exe")) {
      openers.push_back({"rundll32.exe", "url.dll,FileProtocolHandler", url});
    }
  }
  if (executable::LookPath("xdg-open")) openers.push_back({"xdg-open", url});
  return openers;
}

Result<> RunOpener(const std::vector<std::string>& command) {
  // The spawn call wants non-const char pointers, so they point into this copy. It must not be
  // changed or destroyed before the spawn.
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener reads end-of-file at once instead of consuming input meant for this process.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so rc is used here rather than errno.
  if (rc != 0) return Errorf("exec: %q: %v", command[0], ErrnoError(rc));
  int status = 0;
  // A signal arriving during the wait gives EINTR while the child still runs, so the wait is
  // repeated.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("%s: %v", command[0], ErrnoError(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // The exit status has meaning only after a normal exit, so death by signal is sorted out first.
  if (WIFSIGNALED(status)) return Errorf("%s: signal %d", command[0], WTERMSIG(status));
  return Errorf("%s: exit status %d", command[0], WEXITSTATUS(status));
}

// xdg-open is this system's handler, and it is a command.
bool HasSystemHandler() { return false; }
Result<> OpenWithSystemHandler(const std::string&) { return Error("no system URL handler"); }

}  // namespace detail
}  // namespace platform::browser
