/*
 * Starts a program with posix_spawnp, collects its output through two pipes and turns its wait
 * status into a Completed. Run closes its own write ends after the spawn, Drain reads until both
 * pipes end, and only then is the child reaped. Fd and Actions release their resources on every
 * return path.
 */
#include "platform/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/base/format.h"

extern char** environ;

namespace platform::process {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    // The -1 makes a second Close harmless and tells Drain that this pipe is finished.
    fd = -1;
  }
};

struct Actions {
  posix_spawn_file_actions_t actions;
  Actions() { posix_spawn_file_actions_init(&actions); }
  ~Actions() { posix_spawn_file_actions_destroy(&actions); }
};

// Reads both pipes until both are closed; reading them together keeps a program that
// fills one pipe while we wait on the other from blocking forever.
void Drain(Fd& out, Fd& err, std::string& out_text, std::string& err_text) {
  char buf[65536];
  while (out.fd >= 0 || err.fd >= 0) {
    // poll ignores a negative descriptor and leaves its revents 0, so a closed pipe drops out
    // while the other is still read.
    pollfd fds[2] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up alone gives read() == 0, which
      // closes the pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& fd = i == 0 ? out : err;
      std::string& text = i == 0 ? out_text : err_text;
      ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got > 0) {
        text.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fd.Close();
      }
    }
  }
}

}  // namespace

std::string Completed::StatusText() const {
  if (signal != 0) {
    const char* name = ::strsignal(signal);
    return Sprintf("signal: %s", name != nullptr ? name : std::to_string(signal).c_str());
  }
  return Sprintf("exit status %d", exit_code);
}

Result<Completed> Run(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("exec: no command");
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Errorf("exec: %v", ErrnoError(errno));
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Errorf("exec: %v", ErrnoError(errno));
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  Actions fa;
  posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copy, so the child keeps its standard streams while the
  // O_CLOEXEC originals close at exec.
  posix_spawn_file_actions_adddup2(&fa.actions, out_w.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa.actions, err_w.fd, STDERR_FILENO);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end in a null pointer; the others point into argv's strings, which
  // outlive the spawn.
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa.actions, nullptr, args.data(), environ);
  if (rc != 0) {
    if (rc == ENOENT && argv[0].find('/') == std::string::npos) {
      return Errorf("exec: %q: executable file not found in $PATH", argv[0]);
    }
    return Errorf("fork/exec %s: %v", argv[0], ErrnoError(rc));
  }
  // While the parent holds a write end, the pipe never reports end of file and Drain would not
  // return.
  out_w.Close();
  err_w.Close();

  Completed done;
  Drain(out_r, err_r, done.stdout_text, done.stderr_text);
  int status = 0;
  // Waiting comes after draining, since a child blocked on a full pipe would never exit.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("wait: %v", ErrnoError(errno));
  }
  // A program ended by SIGKILL gives exit_code -1 and signal 9; one that returns 3 gives exit_code
  // 3 and signal 0.
  if (WIFSIGNALED(status)) {
    done.exit_code = -1;
    done.signal = WTERMSIG(status);
  } else {
    done.exit_code = WEXITSTATUS(status);
  }
  return done;
}

}  // namespace platform::process
