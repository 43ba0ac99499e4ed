// Who holds the other end of a TCP connection accepted on this machine: the user that
// owns the peer's socket, told by the kernel, for the loopback callback servers that
// serve only the person who started the login.
//
// Trust is decided on the live socket. A socket whose owner has already closed it
// (FIN_WAIT, TIME_WAIT) is still listed by the kernel, but with no inode and with uid 0,
// which would pass for root; such a row, or a socket in any state but ESTABLISHED, is
// nobody's. The kernel's socket diagnostics (netlink) find the one socket of the
// connection's four addresses; where netlink is refused (some sandboxes), the socket
// table under /proc is read instead, with the same rules.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace platform::httpserver::detail {

struct PeerOwner {
  // The peer is on this machine (a loopback address): its owner can be asked for.
  bool loopback = false;
  // The user holding the peer's live socket; nullopt when nobody does (it was closed
  // already) or it cannot be told.
  std::optional<uid_t> uid;
};

// The owner of the peer of the connected socket `fd`.
PeerOwner OwnerOfPeer(int fd);

// The owner of the live socket in a /proc/net/tcp or tcp6 table whose local end is
// `local` and remote end `remote` (both as the table prints them, "0100007F:1F90").
std::optional<uid_t> OwnerInSocketTable(std::string_view table, std::string_view local, std::string_view remote);

}  // namespace platform::httpserver::detail
