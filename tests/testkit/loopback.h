// Plain TCP sockets on 127.0.0.1 for the kit's own peers and for tests that hand a raw
// connection to the code under test, the same on each system (a descriptor, or a
// Winsock SOCKET).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace testkit {

using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// A TCP connection to 127.0.0.1:port, or kNoSocket.
Socket ConnectLoopback(int port);
// A socket listening on 127.0.0.1 at a port of the system's choosing (`port`), or
// kNoSocket.
Socket ListenLoopback(int& port);
// The next connection a listening socket has, or kNoSocket.
Socket Accept(Socket listener);
// Waits up to `timeout_ms` for the sockets; bit i of the result is set when sockets[i]
// has data, its end or an error to read.
unsigned WaitReadable(std::span<const Socket> sockets, int timeout_ms);
// What has arrived (at most `size` bytes): 0 at the peer's end, below 0 on an error.
long Receive(Socket s, char* buf, std::size_t size);
// Sends all of `data`; false when the connection fails first.
bool SendAll(Socket s, std::string_view data);
void CloseSocket(Socket s);

}  // namespace testkit
