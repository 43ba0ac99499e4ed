#include "platform/base/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/base/executable.h"
#include "platform/base/format.h"

extern char** environ;

namespace platform::browser {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::vector<std::string> Words(std::string_view command) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < command.size() && command[end] != ' ' && command[end] != '\t') ++end;
    if (end > i) words.emplace_back(command.substr(i, end - i));
    i = end;
  }
  return words;
}

// One command of BROWSER, with the URL in place of every "%s" or, without one, after it.
std::vector<std::string> BrowserCommand(std::string_view command, const std::string& url) {
  std::vector<std::string> argv = Words(command);
  bool placed = false;
  for (std::string& word : argv) {
    for (std::size_t at = word.find("%s"); at != std::string::npos; at = word.find("%s", at + url.size())) {
      word.replace(at, 2, url);
      placed = true;
    }
  }
  if (!placed) argv.push_back(url);
  return argv;
}

Result<> Run(const std::vector<std::string>& command) {
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Errorf("exec: %q: %v", command[0], ErrnoError(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("%s: %v", command[0], ErrnoError(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) return Errorf("%s: signal %d", command[0], WTERMSIG(status));
  return Errorf("%s: exit status %d", command[0], WEXITSTATUS(status));
}

}  // namespace

bool UnderWSL() {
  if (!Env("WSL_DISTRO_NAME").empty()) return true;
  struct stat st;
  return ::stat("/proc/sys/fs/binfmt_misc/WSLInterop", &st) == 0;
}

std::vector<std::vector<std::string>> Openers(const std::string& url) {
  std::vector<std::vector<std::string>> openers;
  const std::string browser = Env("BROWSER");
  for (std::size_t start = 0; start <= browser.size();) {
    std::size_t end = browser.find(':', start);
    if (end == std::string::npos) end = browser.size();
    const std::string_view command = std::string_view(browser).substr(start, end - start);
    if (!Words(command).empty()) openers.push_back(BrowserCommand(command, url));
    start = end + 1;
  }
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

Result<> OpenURL(const std::string& url) {
  const std::vector<std::vector<std::string>> openers = Openers(url);
  if (openers.empty())
    return Error("no browser opener: BROWSER names no command, and neither a WSL opener nor xdg-open is on PATH");
  std::string failures;
  for (const auto& opener : openers) {
    Result<> opened = Run(opener);
    if (opened) return {};
    failures += (failures.empty() ? "" : "; ") + opened.error().Message();
  }
  return Error(failures);
}

}  // namespace platform::browser
