// The system's part of the callback server (httpserver.h): its listening sockets and the
// connections they take. The server's requests, slots and admission are the same on
// every system (httpserver.cpp).
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/net/socket.h"

namespace platform::httpserver::detail {

struct Listening {
  net::Socket socket;
  int port = 0;  // as bound
};

// A listening socket at `address` ("" for all interfaces, IPv6 and IPv4 together where
// the system allows) and `port` (decimal, "0" for one the system chooses), that no other
// user's socket can take the port over from. The error is what follows "listen tcp
// ADDRESS:PORT: " in the message; `family_missing` tells that the system lacks the
// address's family or the address itself (no IPv6, no ::1), which the caller may skip.
Result<Listening> OpenListener(const std::string& address, const std::string& port, bool& family_missing);

// The next connection waiting on `listener`, which Poll found readable; an invalid
// Socket when it went away or the process is short of resources for now (the caller
// tries again shortly); an error when accepting fails for good ("accept: ...").
Result<net::Socket> Accept(net::Socket::Native listener);

}  // namespace platform::httpserver::detail
