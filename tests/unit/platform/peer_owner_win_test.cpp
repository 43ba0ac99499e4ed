// The loopback server's Windows parts: whose a peer's socket is, the listener, and the
// socket pair that stands for socketpair.
#include "platform/net/internal/peer_owner.h"

#include <gtest/gtest.h>

#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/net/httpserver.h"
#include "platform/net/internal/winsock.h"
#include "platform/net/socket.h"

namespace platform::httpserver::detail {
namespace {

using net::Socket;

Socket TcpSocket(int family) {
  net::detail::StartWinsock();
  return Socket(static_cast<Socket::Native>(::socket(family, SOCK_STREAM, IPPROTO_TCP)));
}

SOCKET Raw(const Socket& s) { return static_cast<SOCKET>(s.Get()); }

// Connects a new socket to 127.0.0.1:port.
Socket ConnectTo(int port) {
  Socket client = TcpSocket(AF_INET);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(Raw(client), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return Socket();
  return client;
}

// A listener on `address` (IPv6 "::" takes IPv4 too), a connection to it from
// 127.0.0.1, and the accepted end.
struct Connection {
  Socket listener, client, accepted;
  Connection(int family, const char* address) {
    listener = TcpSocket(family);
    sockaddr_storage ss{};
    int len = sizeof ss;
    ss.ss_family = static_cast<ADDRESS_FAMILY>(family);
    void* addr = family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in&>(ss).sin_addr)
                                   : static_cast<void*>(&reinterpret_cast<sockaddr_in6&>(ss).sin6_addr);
    ::inet_pton(family, address, addr);
    if (family == AF_INET6) {
      DWORD v6only = 0;
      ::setsockopt(Raw(listener), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
    }
    if (::bind(Raw(listener), reinterpret_cast<sockaddr*>(&ss),
               family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) != 0 ||
        ::listen(Raw(listener), 4) != 0 || ::getsockname(Raw(listener), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return;
    }
    const u_short port =
        family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port : reinterpret_cast<sockaddr_in6&>(ss).sin6_port;
    client = ConnectTo(ntohs(port));
    if (client.Valid()) accepted = Socket(static_cast<Socket::Native>(::accept(Raw(listener), nullptr, nullptr)));
  }
};

// Reads until the peer's end (or an error), at most 5 s of waiting for each read.
std::string ReadAll(const Socket& s) {
  std::string got;
  char buf[4096];
  for (;;) {
    net::PollEntry wait{s.Get(), net::kReadable, 0};
    if (net::Poll(std::span(&wait, 1), 5000).value_or(0) != 1) return got + "<timed out>";
    Result<std::size_t> n = net::Recv(s.Get(), buf);
    if (!n) return got;
    got.append(buf, *n);
  }
}

// The peer's row once the close of its end has reached the table, which happens when
// its FIN arrives: waited for, up to five seconds.
std::optional<TcpRow> RowOnceClosed(net::Socket::Native accepted) {
  std::optional<TcpRow> row;
  for (int i = 0; i < 500; ++i) {
    row = PeerRowInTcpTable(accepted);
    if (!row || row->state != static_cast<unsigned long>(MIB_TCP_STATE_ESTAB)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return row;
}

// The system's table lists the peer's socket by its four addresses: ESTABLISHED while it
// is open, something else once its holder closed it.
TEST(PeerRowInTcpTable, ThePeersSocketLiveThenClosed) {
  Connection c(AF_INET, "127.0.0.1");
  ASSERT_TRUE(c.accepted.Valid());
  std::optional<TcpRow> row = PeerRowInTcpTable(c.accepted.Get());
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->state, static_cast<unsigned long>(MIB_TCP_STATE_ESTAB));
  c.client.Close();
  row = RowOnceClosed(c.accepted.Get());
  if (row) {
    EXPECT_NE(row->state, static_cast<unsigned long>(MIB_TCP_STATE_ESTAB));
  }
}

TEST(OwnerOfPeer, AConnectionFromThisProcessIsOursOnEitherKindOfListener) {
  for (const auto& [family, address] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::"}}) {
    Connection c(family, address);
    ASSERT_TRUE(c.accepted.Valid()) << address;
    const PeerOwner owner = OwnerOfPeer(c.accepted.Get());
    EXPECT_TRUE(owner.loopback) << address;
    ASSERT_TRUE(owner.account.has_value()) << address;
    EXPECT_TRUE(owner.account->id.starts_with("S-1-")) << owner.account->id;
    EXPECT_EQ(owner.account->shown, "SID " + owner.account->id);
    EXPECT_TRUE(owner.trusted) << address;
  }
}

// A peer that sent its request and closed at once is listed still, with no process:
// it must not pass for anyone.
TEST(OwnerOfPeer, ASocketItsOwnerClosedIsNobodys) {
  Connection c(AF_INET, "127.0.0.1");
  ASSERT_TRUE(c.accepted.Valid());
  const char req[] = "GET /callback?state=forged&code=x HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(net::SendAll(c.client.Get(), std::string_view(req, sizeof req - 1)));
  c.client.Close();
  RowOnceClosed(c.accepted.Get());
  const PeerOwner owner = OwnerOfPeer(c.accepted.Get());
  EXPECT_TRUE(owner.loopback);
  EXPECT_FALSE(owner.account.has_value()) << owner.account->shown;
  EXPECT_FALSE(owner.trusted);
}

TEST(CallbackServer, AnswersAConnectionOfThisUser) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/", [](const Request&) { return Text(200, "hello"); }));
  Result<std::unique_ptr<LoopbackServer>> server = LoopbackServer::Start(std::move(mux), nullptr);
  ASSERT_TRUE(server) << server.error().Message();
  Socket client = ConnectTo((*server)->Port());
  ASSERT_TRUE(client.Valid());
  ASSERT_TRUE(net::SendAll(client.Get(), std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  const std::string answer = ReadAll(client);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;
}

// No other socket binds over the callback's port, though it asks to share addresses.
TEST(CallbackServer, KeepsItsPortToItself) {
  ServeMux mux;
  Server server(std::move(mux));
  ASSERT_TRUE(server.Listen({"127.0.0.1"}, "0"));
  Socket other = TcpSocket(AF_INET);
  BOOL on = TRUE;
  ::setsockopt(Raw(other), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<u_short>(server.Port()));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(Raw(other), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  server.Shutdown();
}

// A connection that reaches the pair's listener before our own end does is closed
// unserved, and the pair still joins our two ends.
TEST(LoopbackPair, RefusesAStranger) {
  Socket stranger;
  Result<std::pair<Socket, Socket>> pair = net::detail::LoopbackPair([&](int port) { stranger = ConnectTo(port); });
  ASSERT_TRUE(pair) << pair.error().Message();
  ASSERT_TRUE(stranger.Valid());
  EXPECT_EQ(ReadAll(stranger), "");  // closed by the pair, never answered

  ASSERT_TRUE(net::SendAll(pair->first.Get(), std::string_view("ping")));
  net::ShutdownWrite(pair->first.Get());
  EXPECT_EQ(ReadAll(pair->second), "ping");
  ASSERT_TRUE(net::SendAll(pair->second.Get(), std::string_view("pong")));
  net::ShutdownWrite(pair->second.Get());
  EXPECT_EQ(ReadAll(pair->first), "pong");
}

}  // namespace
}  // namespace platform::httpserver::detail
