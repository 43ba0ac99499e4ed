// Who holds the other end of a TCP connection accepted on this machine: the user that
// owns the peer's socket, told by the system, for the loopback callback servers that
// serve only the person who started the login.
//
// Trust is decided on the live socket. A socket whose owner has already closed it
// (FIN_WAIT, TIME_WAIT) may still be listed by the system, but with no owner, which must
// not pass for anyone's; such a socket, or one in any state but ESTABLISHED, is
// nobody's. Each system's backend finds the one socket of the connection's four
// addresses in the system's socket table (peer_owner_linux.cpp, peer_owner_win.cpp).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/socket.h"

namespace platform::httpserver::detail {

// A user account as the system names it: a uid, a security identifier.
struct Account {
  std::string id;     // the system's name for it, unique on this machine ("1000", "S-1-5-21-...")
  std::string shown;  // how the log names it ("uid 1000")
  bool operator==(const Account& other) const { return id == other.id; }
  auto operator<=>(const Account& other) const { return id <=> other.id; }
};

struct PeerOwner {
  // The peer is on this machine (a loopback address): its owner can be asked for.
  bool loopback = false;
  // The user holding the peer's live socket; nullopt when nobody does (it was closed
  // already) or it cannot be told.
  std::optional<Account> account;
  // The account may use this process's callbacks: it is this process's own user (on
  // POSIX systems root too, for the relays that forward a browser's connections).
  bool trusted = false;
};

// The owner of the peer of the connected socket.
PeerOwner OwnerOfPeer(net::Socket::Native socket);

// Linux: the owner (a uid) of the live socket in a /proc/net/tcp or tcp6 table whose
// local end is `local` and remote end `remote` (both as the table prints them,
// "0100007F:1F90").
std::optional<std::uint32_t> OwnerInSocketTable(std::string_view table, std::string_view local,
                                                std::string_view remote);

// Windows: the row of the system's TCP table (GetExtendedTcpTable) that lists the peer's
// socket of the connected socket: its state (MIB_TCP_STATE_*) and process.
struct TcpRow {
  unsigned long state = 0;
  unsigned long pid = 0;
};
std::optional<TcpRow> PeerRowInTcpTable(net::Socket::Native socket);

}  // namespace platform::httpserver::detail
