/*
 * Starts, polls and kills a peer with POSIX process calls; process_ is -1 whenever there is no
 * child left to reap.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "testkit/child.h"
#include "testkit/peer_process.h"

extern char** environ;

namespace testkit {

bool PeerProcess::Start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns an error number, not -1.
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  process_ = pid;
  return true;
}

// A peer that ended is reaped here, and not killed later.
bool PeerProcess::Running() {
  int status = 0;
  if (::waitpid(static_cast<pid_t>(process_), &status, WNOHANG) != process_) return true;
  process_ = -1;
  return false;
}

void PeerProcess::Kill() {
  // After Running has reaped the peer this is skipped, since its pid may belong to another process
  // by then.
  if (process_ > 0) KillAndReap(static_cast<pid_t>(process_), SIGKILL);
  process_ = -1;
}

}  // namespace testkit
