// What the Windows backends of platform/net share about Winsock. Only *_win.cpp files
// include this.
#pragma once

#include <functional>
#include <utility>

#include "platform/base/error.h"
#include "platform/net/socket.h"

namespace platform::net::detail {

// Winsock must be started once in a process before its first socket; later calls do
// nothing. Never stopped: the process's end releases it.
void StartWinsock();

// The error of the calling thread's last failed Winsock call, in the system's words.
Error LastSocketError();

// Windows has no socketpair: a listener on 127.0.0.1 at a port the system chooses takes
// the connection of our own other end and is closed at once. Any other connection that
// reaches the listener meanwhile (another program that found the port) is closed unserved:
// the end we keep is the one whose peer is the address and port our end connected from.
// `before_connect` (for tests) runs with the listener's port before our end connects.
Result<std::pair<Socket, Socket>> LoopbackPair(const std::function<void(int port)>& before_connect);

}  // namespace platform::net::detail
