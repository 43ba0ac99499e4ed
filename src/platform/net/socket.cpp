/*
 * Sends a whole buffer over a socket by calling Send until nothing is left, giving up at the first
 * error or zero-byte send.
 */
#include "platform/net/socket.h"

namespace platform::net {

bool SendAll(Socket::Native socket, std::span<const char> data) {
  while (!data.empty()) {
    Result<std::size_t> n = Send(socket, data);
    if (!n || *n == 0) return false;
    data = data.subspan(*n);
  }
  return true;
}

}  // namespace platform::net
