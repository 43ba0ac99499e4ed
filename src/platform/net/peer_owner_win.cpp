#include "platform/net/internal/peer_owner.h"

#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/base/wide.h"

namespace platform::httpserver::detail {

namespace {

// The system's table of TCP sockets can be large on a busy host; this is far beyond that.
constexpr ULONG kMaxTcpTableBytes = 64u << 20;

// An address of a connection as the table lists it: IPv4 for an IPv4-mapped IPv6
// address (a dual-stack listener's view of an IPv4 peer, whose own socket is IPv4).
struct TcpEnd {
  int family = AF_UNSPEC;
  unsigned char addr[16] = {};
  u_short port = 0;  // network byte order
};

TcpEnd TcpEndOf(const sockaddr_storage& ss) {
  TcpEnd e;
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

bool IsLoopbackEnd(const TcpEnd& e) {
  if (e.family == AF_INET) return e.addr[0] == 127;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return e.family == AF_INET6 && std::memcmp(e.addr, kLoopback6, 16) == 0;
}

// The system's table of TCP sockets of one family, with each socket's process.
std::vector<unsigned char> TcpTable(int family) {
  std::vector<unsigned char> table;
  ULONG size = 0;
  // The table can grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD rc = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE,
                                         static_cast<ULONG>(family), TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR && !table.empty()) return table;
    if (rc != ERROR_INSUFFICIENT_BUFFER && rc != NO_ERROR) break;
    if (size == 0 || size > kMaxTcpTableBytes) break;
    size += size / 4 + 4096;
    table.assign(size, 0);
  }
  return {};
}

// The row of the socket whose local end is `theirs` and remote end `ours`.
std::optional<TcpRow> RowOf(const TcpEnd& theirs, const TcpEnd& ours) {
  const std::vector<unsigned char> raw = TcpTable(theirs.family);
  if (raw.empty()) return std::nullopt;
  const auto port_of = [](DWORD port) { return static_cast<u_short>(port & 0xFFFF); };
  if (theirs.family == AF_INET) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(raw.data());
    const std::size_t fits = (raw.size() - offsetof(MIB_TCPTABLE_OWNER_PID, table)) / sizeof(MIB_TCPROW_OWNER_PID);
    for (DWORD i = 0; i < table->dwNumEntries && i < fits; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (port_of(row.dwLocalPort) == theirs.port && port_of(row.dwRemotePort) == ours.port &&
          std::memcmp(&row.dwLocalAddr, theirs.addr, 4) == 0 && std::memcmp(&row.dwRemoteAddr, ours.addr, 4) == 0) {
        return TcpRow{row.dwState, row.dwOwningPid};
      }
    }
    return std::nullopt;
  }
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(raw.data());
  const std::size_t fits = (raw.size() - offsetof(MIB_TCP6TABLE_OWNER_PID, table)) / sizeof(MIB_TCP6ROW_OWNER_PID);
  for (DWORD i = 0; i < table->dwNumEntries && i < fits; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
    if (port_of(row.dwLocalPort) == theirs.port && port_of(row.dwRemotePort) == ours.port &&
        std::memcmp(row.ucLocalAddr, theirs.addr, 16) == 0 && std::memcmp(row.ucRemoteAddr, ours.addr, 16) == 0) {
      return TcpRow{row.dwState, row.dwOwningPid};
    }
  }
  return std::nullopt;
}

// The process holding the live socket whose local end is `theirs` and remote end `ours`.
std::optional<DWORD> LivePidOf(const TcpEnd& theirs, const TcpEnd& ours) {
  const std::optional<TcpRow> row = RowOf(theirs, ours);
  // The process of a socket its holder has closed is no longer the socket's; a live
  // socket always has one, so a row without is nobody's too.
  if (!row || row->state != MIB_TCP_STATE_ESTAB || row->pid == 0) return std::nullopt;
  return row->pid;
}

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// The user a process runs as (its token's user), as the token holds it.
std::vector<unsigned char> TokenUserOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  OwnedHandle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0 || size > 64 * 1024) return {};
  std::vector<unsigned char> user(size);
  if (!GetTokenInformation(token, TokenUser, user.data(), size, &size)) return {};
  return user;
}

PSID SidOf(std::vector<unsigned char>& token_user) {
  return reinterpret_cast<TOKEN_USER*>(token_user.data())->User.Sid;
}

// The ends of the connected socket as the table lists them: `theirs` the peer's.
bool EndsOf(SOCKET s, TcpEnd& theirs, TcpEnd& ours) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  theirs = TcpEndOf(ss);
  len = sizeof ss;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  ours = TcpEndOf(ss);
  return true;
}

}  // namespace

std::optional<TcpRow> PeerRowInTcpTable(net::Socket::Native socket) {
  TcpEnd theirs, ours;
  if (!EndsOf(static_cast<SOCKET>(socket), theirs, ours) || ours.family != theirs.family) return std::nullopt;
  return RowOf(theirs, ours);
}

PeerOwner OwnerOfPeer(net::Socket::Native socket) {
  PeerOwner peer;
  TcpEnd theirs, ours;
  if (!EndsOf(static_cast<SOCKET>(socket), theirs, ours)) {
    peer.loopback = true;  // gone already: nothing to serve, nobody to trust
    return peer;
  }
  if (!IsLoopbackEnd(theirs)) return peer;
  peer.loopback = true;
  if (ours.family != theirs.family) return peer;

  const std::optional<DWORD> pid = LivePidOf(theirs, ours);
  if (!pid) return peer;
  OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  if (!process) return peer;
  // While the handle is open the number cannot pass to another process: if the socket is
  // still that process's now, the user read below is the socket's owner.
  std::vector<unsigned char> user = TokenUserOf(process.get());
  if (user.empty() || LivePidOf(theirs, ours) != pid) return peer;
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(SidOf(user), &text)) return peer;
  const std::string sid = wide::ToUtf8(text);
  LocalFree(text);
  peer.account = Account{sid, "SID " + sid};
  // Only the person's own account: a service's (SYSTEM's) or an administrator's peer is
  // another user here, since no relay of theirs stands between the browser and us.
  std::vector<unsigned char> own = TokenUserOf(GetCurrentProcess());
  peer.trusted = !own.empty() && EqualSid(SidOf(user), SidOf(own));
  return peer;
}

}  // namespace platform::httpserver::detail
