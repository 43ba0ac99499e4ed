// The relay between curl and a connection the caller dialled (see internal/http_dial.h),
// over loopback TCP. Any local program may connect to a loopback port, so the relay
// serves one peer only: the socket we open for curl, bound before curl connects it to a
// port of ours that nobody else can then take (SO_EXCLUSIVEADDRUSE). curl is pointed at
// the relay with CONNECT_TO, so the URL's host still names the server for TLS.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "platform/base/format.h"
#include "platform/base/wide.h"
#include "platform/net/internal/http_dial.h"

namespace platform::http {

namespace {

Error SocketError(const char* what) {
  return Errorf("%s: %s", what, wide::SystemMessage(static_cast<unsigned long>(::WSAGetLastError())));
}

// A TCP socket on 127.0.0.1 at a port of the system's choosing, held exclusively.
SOCKET BoundLoopbackSocket(int& port) {
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  BOOL on = TRUE;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int saved = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(saved);
    return INVALID_SOCKET;
  }
  port = ntohs(addr.sin_port);
  return s;
}

class LoopbackBridge final : public DialBridge {
 public:
  explicit LoopbackBridge(SOCKET dialled) : dialled_(dialled) {}
  ~LoopbackBridge() override;
  LoopbackBridge(const LoopbackBridge&) = delete;
  LoopbackBridge& operator=(const LoopbackBridge&) = delete;

  Result<> Listen();

  void Apply(const libcurl::Api& api, CURL* h) override {
    api_ = &api;
    // Any host and port: the connection goes to the relay.
    connect_to_ = api.slist_append(connect_to_, ("::127.0.0.1:" + std::to_string(listen_port_)).c_str());
    api.easy_setopt(h, CURLOPT_CONNECT_TO, connect_to_);
    api.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &LoopbackBridge::OpenForCurl);
    api.easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
  }

 private:
  static curl_socket_t OpenForCurl(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto* b = static_cast<LoopbackBridge*>(self);
    if (purpose != CURLSOCKTYPE_IPCXN || address->family != AF_INET) return CURL_SOCKET_BAD;
    int port = 0;
    SOCKET s = BoundLoopbackSocket(port);
    if (s != INVALID_SOCKET) b->curl_port_.store(port);
    return s;
  }

  friend class DialBridge;
  void Pump();
  SOCKET AcceptCurl();
  void Relay(SOCKET peer);

  SOCKET dialled_;
  SOCKET listener_ = INVALID_SOCKET;
  int listen_port_ = 0;
  std::atomic<int> curl_port_{0};
  HANDLE stop_ = nullptr;
  const libcurl::Api* api_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  std::thread thread_;
};

Result<> LoopbackBridge::Listen() {
  stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop_ == nullptr) return Error(wide::SystemMessage(::GetLastError()));
  listener_ = BoundLoopbackSocket(listen_port_);
  if (listener_ == INVALID_SOCKET || ::listen(listener_, 4) != 0) return SocketError("listen on 127.0.0.1");
  return {};
}

LoopbackBridge::~LoopbackBridge() {
  if (thread_.joinable()) {
    ::SetEvent(stop_);
    thread_.join();
  }
  for (SOCKET s : {dialled_, listener_}) {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
  if (stop_ != nullptr) ::CloseHandle(stop_);
  if (connect_to_ != nullptr) api_->slist_free_all(connect_to_);
}

// The connection from curl's socket, or INVALID_SOCKET once the bridge is stopped.
// Anyone else's connection is closed unserved.
SOCKET LoopbackBridge::AcceptCurl() {
  WSAEVENT ready = ::WSACreateEvent();
  if (ready == WSA_INVALID_EVENT) return INVALID_SOCKET;
  SOCKET peer = INVALID_SOCKET;
  if (::WSAEventSelect(listener_, ready, FD_ACCEPT) == 0) {
    HANDLE waits[2] = {stop_, ready};
    while (peer == INVALID_SOCKET &&
           ::WSAWaitForMultipleEvents(2, waits, FALSE, WSA_INFINITE, FALSE) == WSA_WAIT_EVENT_0 + 1) {
      ::WSAResetEvent(ready);
      sockaddr_in from{};
      int len = sizeof from;
      SOCKET s = ::accept(listener_, reinterpret_cast<sockaddr*>(&from), &len);
      if (s == INVALID_SOCKET) continue;
      if (from.sin_family == AF_INET && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
          ntohs(from.sin_port) == curl_port_.load()) {
        peer = s;
      } else {
        ::closesocket(s);
      }
    }
  }
  ::WSACloseEvent(ready);
  return peer;
}

// Moves what is waiting from one socket to the other without blocking, keeping what the
// receiver would not take yet. False when either side is done.
struct Direction {
  Direction(SOCKET f, SOCKET t) : from(f), to(t) {}
  SOCKET from;
  SOCKET to;
  char buf[16384];
  int start = 0;
  int end = 0;

  bool Move() {
    for (;;) {
      if (start == end) {
        int n = ::recv(from, buf, sizeof buf, 0);
        if (n == SOCKET_ERROR) return ::WSAGetLastError() == WSAEWOULDBLOCK;
        if (n == 0) return false;
        start = 0;
        end = n;
      }
      int n = ::send(to, buf + start, end - start, 0);
      if (n == SOCKET_ERROR) return ::WSAGetLastError() == WSAEWOULDBLOCK;
      start += n;
    }
  }
};

void LoopbackBridge::Relay(SOCKET peer) {
  WSAEVENT events[2] = {::WSACreateEvent(), ::WSACreateEvent()};
  bool ok = events[0] != WSA_INVALID_EVENT && events[1] != WSA_INVALID_EVENT &&
            ::WSAEventSelect(peer, events[0], FD_READ | FD_WRITE | FD_CLOSE) == 0 &&
            ::WSAEventSelect(dialled_, events[1], FD_READ | FD_WRITE | FD_CLOSE) == 0;
  auto up = std::make_unique<Direction>(peer, dialled_);
  auto down = std::make_unique<Direction>(dialled_, peer);
  HANDLE waits[3] = {stop_, events[0], events[1]};
  while (ok && up->Move() && down->Move()) {
    DWORD w = ::WSAWaitForMultipleEvents(3, waits, FALSE, WSA_INFINITE, FALSE);
    if (w != WSA_WAIT_EVENT_0 + 1 && w != WSA_WAIT_EVENT_0 + 2) break;
    ::WSAResetEvent(events[0]);
    ::WSAResetEvent(events[1]);
  }
  for (WSAEVENT e : events) {
    if (e != WSA_INVALID_EVENT) ::WSACloseEvent(e);
  }
}

void LoopbackBridge::Pump() {
  SOCKET peer = AcceptCurl();
  if (peer == INVALID_SOCKET) return;
  Relay(peer);
  // Closing curl's side tells it the server is gone.
  ::closesocket(peer);
}

}  // namespace

Result<std::unique_ptr<DialBridge>> DialBridge::Start(int dialled) {
  auto b = std::make_unique<LoopbackBridge>(static_cast<SOCKET>(dialled));
  if (Result<> r = b->Listen(); !r) return r.error();
  try {
    b->thread_ = std::thread([raw = b.get()] { raw->Pump(); });
  } catch (const std::system_error& e) {
    return Errorf("could not start a connection thread: %s", e.what());
  }
  return std::unique_ptr<DialBridge>(std::move(b));
}

}  // namespace platform::http
