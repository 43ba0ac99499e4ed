#include "platform/net/internal/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/osfile.h"

namespace platform::httpserver::detail {

namespace {

// The kernel's socket table can be large on a busy host; this is far beyond that.
constexpr std::size_t kMaxSocketTableBytes = 64 << 20;

// An address of a connection as both lookups want it: IPv4 for an IPv4-mapped IPv6
// address (a dual-stack listener's view of an IPv4 peer, whose own socket is IPv4).
struct End {
  int family = AF_UNSPEC;
  unsigned char addr[16] = {};
  std::uint16_t port = 0;  // network byte order
};

End EndOf(const sockaddr_storage& ss) {
  End e;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    e.family = AF_INET;
    std::memcpy(e.addr, &in.sin_addr, 4);
    e.port = in.sin_port;
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    e.port = in6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      e.family = AF_INET;
      std::memcpy(e.addr, in6.sin6_addr.s6_addr + 12, 4);
    } else {
      e.family = AF_INET6;
      std::memcpy(e.addr, in6.sin6_addr.s6_addr, 16);
    }
  }
  return e;
}

bool IsLoopback(const End& e) {
  if (e.family == AF_INET) return e.addr[0] == 127;
  if (e.family != AF_INET6) return false;
  in6_addr a;
  std::memcpy(&a, e.addr, 16);
  return IN6_IS_ADDR_LOOPBACK(&a);
}

// A live socket is an open one that its holder has not closed: ESTABLISHED, with an inode.
std::optional<std::uint32_t> LiveOwner(unsigned state, std::uint64_t inode, std::uint32_t uid) {
  if (state != TCP_ESTABLISHED || inode == 0) return std::nullopt;
  return uid;
}

enum class Asked { kAnswered, kRefused };

// Asks the kernel's socket diagnostics for the one TCP socket whose local end is
// `theirs` and remote end `ours`. kRefused when netlink cannot be used here.
Asked AskNetlink(const End& theirs, const End& ours, std::optional<std::uint32_t>& owner) {
  owner.reset();
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return Asked::kRefused;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<std::uint8_t>(theirs.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;  // the answer tells the state
  msg.req.id.idiag_sport = theirs.port;
  msg.req.id.idiag_dport = ours.port;
  std::memcpy(msg.req.id.idiag_src, theirs.addr, sizeof theirs.addr);
  std::memcpy(msg.req.id.idiag_dst, ours.addr, sizeof ours.addr);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof msg)) {
    ::close(nl);
    return Asked::kRefused;
  }
  // One answer: the socket, or an error (ENOENT: no such socket, which is nobody's).
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  ::close(nl);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return Asked::kRefused;
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n))) return Asked::kRefused;
  if (h->nlmsg_type == NLMSG_ERROR) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Asked::kRefused;
    const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
    return err == ENOENT ? Asked::kAnswered : Asked::kRefused;
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return Asked::kRefused;
  }
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // The socket asked for, not a neighbour of it.
  if (m->id.idiag_sport != theirs.port || m->id.idiag_dport != ours.port ||
      std::memcmp(m->id.idiag_src, theirs.addr, theirs.family == AF_INET ? 4 : 16) != 0 ||
      std::memcmp(m->id.idiag_dst, ours.addr, ours.family == AF_INET ? 4 : 16) != 0) {
    return Asked::kAnswered;
  }
  owner = LiveOwner(m->idiag_state, m->idiag_inode, m->idiag_uid);
  return Asked::kAnswered;
}

// An address as the socket table prints it: each 32-bit word of the address as it lies
// in memory, in hexadecimal, then the port.
std::string TableKey(const End& e) {
  std::string key;
  char word[9];
  for (std::size_t i = 0; i < (e.family == AF_INET ? 4U : 16U); i += 4) {
    std::uint32_t w;
    std::memcpy(&w, e.addr + i, 4);
    std::snprintf(word, sizeof word, "%08X", w);
    key += word;
  }
  std::snprintf(word, sizeof word, ":%04X", static_cast<unsigned>(ntohs(e.port)));
  return key + word;
}

// A decimal or hexadecimal field of the socket table; nullopt when it is not one.
std::optional<std::uint64_t> Number(std::string_view field, int base) {
  if (field.empty() || field.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : field) {
    int digit = c >= '0' && c <= '9' ? c - '0' : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return n;
}

}  // namespace

std::optional<std::uint32_t> OwnerInSocketTable(std::string_view table, std::string_view local,
                                                std::string_view remote) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
  while (!table.empty()) {
    const auto eol = table.find('\n');
    const std::string_view line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view() : table.substr(eol + 1);
    std::string_view fields[10];
    std::size_t n = 0;
    for (std::size_t i = 0; i < line.size() && n < 10;) {
      while (i < line.size() && line[i] == ' ') ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) fields[n++] = line.substr(start, i - start);
    }
    if (n < 10 || fields[1] != local || fields[2] != remote) continue;
    const auto state = Number(fields[3], 16), uid = Number(fields[7], 10), inode = Number(fields[9], 10);
    if (!state || !uid || !inode) return std::nullopt;
    return LiveOwner(static_cast<unsigned>(*state), *inode, static_cast<std::uint32_t>(*uid));
  }
  return std::nullopt;
}

PeerOwner OwnerOfPeer(net::Socket::Native socket) {
  const int fd = static_cast<int>(socket);
  PeerOwner peer;
  sockaddr_storage theirs_ss{}, ours_ss{};
  socklen_t len = sizeof theirs_ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs_ss), &len) != 0) {
    peer.loopback = true;  // gone already: nothing to serve, nobody to trust
    return peer;
  }
  const End theirs = EndOf(theirs_ss);
  if (!IsLoopback(theirs)) return peer;
  peer.loopback = true;
  len = sizeof ours_ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours_ss), &len) != 0) return peer;
  const End ours = EndOf(ours_ss);
  if (ours.family != theirs.family) return peer;
  std::optional<std::uint32_t> uid;
  if (AskNetlink(theirs, ours, uid) != Asked::kAnswered) {
    auto table = osfile::ReadFile(theirs.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", kMaxSocketTableBytes);
    if (table) uid = OwnerInSocketTable(*table, TableKey(theirs), TableKey(ours));
  }
  if (uid) {
    peer.account = Account{std::to_string(*uid), "uid " + std::to_string(*uid)};
    // Root holds the relays that forward a browser's connections (WSL's, for one).
    peer.trusted = *uid == ::geteuid() || *uid == 0;
  }
  return peer;
}

}  // namespace platform::httpserver::detail
