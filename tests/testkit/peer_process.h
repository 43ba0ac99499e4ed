// Test peers that run as programs of their own (Python or Node servers), for tests in
// this process that talk to them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// Starts `argv` (looked up on PATH) with this process's environment and waits for the
// peer to write its port to `port_file`, as every peer does once it listens; a peer
// that does not come up within 20 seconds fails the test. The peer is killed and
// reaped when the object ends.
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& argv, const std::string& port_file);
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess();

  int port() const { return port_; }

 private:
  // The system's side (peer_process_posix.cpp, peer_process_win.cpp): start the
  // program, tell whether it still runs, and kill it and wait for its end.
  bool Start(const std::vector<std::string>& argv);
  bool Running();
  void Kill();

  std::intptr_t process_ = -1;  // a pid, or a process handle on Windows
  int port_ = 0;
};

// The path of a file of the source tree, e.g. "tests/integration/peerlib.py".
std::string SourcePath(const std::string& relative);

}  // namespace testkit
