// How the HTTP client's requests reach a connection its caller dialled (Transport::dial).
// Only platform code includes this.
#pragma once

#include <memory>

#include "platform/base/error.h"
#include "platform/net/internal/libcurl.h"

namespace platform::http {

// Carries bytes between curl's end of a private socket and a dialled connection, for
// one connection, on a thread of its own. The socket accepts a single peer: this
// process's curl (http_dial_posix.cpp: a Unix socket in a directory only this user can
// enter, its peer's process checked; http_dial_win.cpp: a loopback TCP port, its peer's
// address the one our own socket for curl holds).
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
  virtual ~DialBridge() = default;

  // Points the easy handle's connection at the bridge; for one transfer.
  virtual void Apply(const libcurl::Api& api, CURL* h) = 0;
};

}  // namespace platform::http
