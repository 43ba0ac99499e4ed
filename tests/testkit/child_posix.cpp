#include "testkit/child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testkit {

pid_t ChildHolding(const std::function<bool()>& take) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    const char ok = take() ? '1' : '0';
    // A failed write leaves the parent's read empty, which it takes as a refusal.
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = '0';
  const bool answered = ::read(ready[0], &ok, 1) == 1;
  ::close(ready[0]);
  if (!answered || ok != '1') {
    KillAndReap(pid, SIGKILL);
    return -1;
  }
  return pid;
}

int KillAndReap(pid_t pid, int sig) {
  ::kill(pid, sig);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

}  // namespace testkit
