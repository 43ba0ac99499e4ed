// How the HTTP client's requests reach a connection its caller dialled (Transport::dial).
// Only platform code includes this.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform/base/error.h"

namespace platform::http {

// Carries bytes between curl's end of a private Unix socket and a dialled connection,
// for one connection, on a thread of its own. The socket lives in a directory only
// this user can enter, and accepts a single peer: this process.
//
// curl is not simply handed the dialled socket. libcurl documents that an open-socket
// callback may return a connected socket when the socket-option callback answers
// CURL_SOCKOPT_ALREADY_CONNECTED, but libcurl 7.88 (Debian 12's) calls connect() on it
// all the same, which fails with EISCONN; 8.0.0 mended that. The relay costs little
// beside the tunnel it usually feeds: 50 MiB each way as an HTTPS POST and its echo took
// 2.1 s (median of 10) through a port-forward tunnel against 1.7 s for the bare tunnel
// (bench/tunnel_transfer.sh), and on loopback, without a tunnel, 0.83 s with the relay
// against 0.67 s without.
class DialBridge {
 public:
  // Takes dialled, which it closes when it ends.
  static Result<std::unique_ptr<DialBridge>> Start(int dialled);
  ~DialBridge();
  DialBridge(const DialBridge&) = delete;
  DialBridge& operator=(const DialBridge&) = delete;

  // Where curl is to connect (CURLOPT_UNIX_SOCKET_PATH).
  const std::string& SocketPath() const { return path_; }

 private:
  explicit DialBridge(int dialled) : dialled_(dialled) {}
  void Pump();

  int dialled_ = -1;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::string dir_;
  std::string path_;
  std::thread thread_;
};

}  // namespace platform::http
