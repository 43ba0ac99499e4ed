/*
 * Checks how the owner of a loopback peer is found, first with real TCP connections inside this
 * process, then with hand-written rows of the kernel's socket table. Connection builds the real
 * ones in its constructor, listener first, then client, then the accepted end, and its destructor
 * closes whichever were opened. The live tests hand the accepted descriptor to OwnerOfPeer and
 * compare the account with geteuid, as the client socket belongs to this very process. The table
 * test needs no sockets: it passes text to OwnerInSocketTable with the two addresses to look for.
 */
#include "platform/net/internal/peer_owner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace platform::httpserver::detail {
namespace {

// A listener on `address` (an IPv6 one takes IPv4 too, as a dual-stack listener does),
// a connection to it from `from`, and the accepted end.
struct Connection {
  // -1 marks an end that was not opened. A failed bind, listen or connect makes the constructor
  // return early, so accepted stays -1, and the tests check that before they go on.
  int listener = -1, client = -1, accepted = -1;
  Connection(int family, const char* listen_on, const char* connect_to) {
    listener = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(ss);
      in.sin_family = AF_INET;
      ::inet_pton(AF_INET, listen_on, &in.sin_addr);
      len = sizeof in;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
      in6.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, listen_on, &in6.sin6_addr);
      // The option has to be off before bind; otherwise the IPv4 client below could be refused on
      // systems that default to IPv6 only.
      int v6only = 0;
      ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
      len = sizeof in6;
    }
    if (::bind(listener, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listener, 4) != 0) return;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len);
    // The address is bound with port 0, so the port is whatever getsockname reports. It stays in
    // network byte order and is copied as it is into the client's address.
    const std::uint16_t port =
        family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port : reinterpret_cast<sockaddr_in6&>(ss).sin6_port;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = port;
    ::inet_pton(AF_INET, connect_to, &to.sin_addr);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    accepted = ::accept(listener, nullptr, nullptr);
  }
  ~Connection() {
    for (int fd : {listener, client, accepted}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(OwnerOfPeer, TheLiveSocketsUserOnEitherKindOfListener) {
  for (const auto& [family, address] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::"}}) {
    Connection c(family, address, "127.0.0.1");
    ASSERT_GE(c.accepted, 0) << address;
    const PeerOwner owner = OwnerOfPeer(c.accepted);
    EXPECT_TRUE(owner.loopback) << address;
    ASSERT_TRUE(owner.account.has_value()) << address;
    EXPECT_EQ(owner.account->id, std::to_string(::geteuid())) << address;
    EXPECT_EQ(owner.account->shown, "uid " + std::to_string(::geteuid())) << address;
    EXPECT_TRUE(owner.trusted) << address;
  }
}

// A peer that sent its request and closed at once is still listed, with uid 0 and no
// inode: it must not pass for root, or for anyone.
TEST(OwnerOfPeer, ASocketItsOwnerClosedIsNobodys) {
  Connection c(AF_INET, "127.0.0.1", "127.0.0.1");
  ASSERT_GE(c.accepted, 0);
  const char req[] = "GET /callback?state=forged&code=x HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(c.client, req, sizeof req - 1, 0), static_cast<ssize_t>(sizeof req - 1));
  ::close(c.client);
  // Keeps the destructor from closing the same number again, which by then could belong to another
  // descriptor.
  c.client = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // its FIN has arrived
  const PeerOwner owner = OwnerOfPeer(c.accepted);
  EXPECT_TRUE(owner.loopback);
  EXPECT_FALSE(owner.account.has_value()) << owner.account->shown;
  EXPECT_FALSE(owner.trusted);
}

TEST(OwnerInSocketTable, OnlyALiveRowOfBothEndsCounts) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string local = "0100007F:D431", remote = "0100007F:1F90";
  struct Case {
    const char* row;
    // Uid 0 and no owner are different answers: the second row wants 0, the rows of closed sockets
    // want an empty optional.
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0", 1000},
      {"   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        0 77 1 0", 0},
      // Closed by its owner: FIN_WAIT2 and TIME_WAIT rows carry uid 0 and inode 0.
      {"   1: 0100007F:D431 0100007F:1F90 05 00000000:00000000 00:00000000 00000000     0        0 0 1 0", {}},
      {"   1: 0100007F:D431 0100007F:1F90 06 00000000:00000000 03:00000FA0 00000000     0        0 0 3 0", {}},
      // Open, but no longer ESTABLISHED; or no inode.
      {"   1: 0100007F:D431 0100007F:1F90 08 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0", {}},
      {"   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 0 1 0", {}},
      // The other end of the connection, or another connection.
      {"   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0", {}},
      {"   1: 0100007F:D432 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0", {}},
      {"   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  x        0 4242 1 0", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OwnerInSocketTable(header + c.row + "\n", local, remote), c.want) << c.row;
  }
}

}  // namespace
}  // namespace platform::httpserver::detail
