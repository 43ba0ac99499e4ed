// The relay between curl and a connection the caller dialled (see internal/http_dial.h).
#include "platform/net/internal/http_dial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/base/format.h"

namespace platform::http {

namespace {

// Carries bytes between curl and an already dialled socket by way of a Unix socket in a private
// directory. Start sets up the directory, the listener, the wake pipe and the thread; Apply points
// a curl handle at the socket's path; Pump, on the thread, accepts one connection and copies both
// ways until a side ends or the bridge is destroyed. The bridge owns the dialled descriptor from
// construction, so a failed Start closes it too.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class UnixBridge final : public DialBridge {
 public:
  explicit UnixBridge(int dialled) : dialled_(dialled) {}
  ~UnixBridge() override;
  UnixBridge(const UnixBridge&) = delete;
  UnixBridge& operator=(const UnixBridge&) = delete;

  void Apply(const libcurl::Api& api, CURL* h) override { api.easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, path_.c_str()); }

 private:
  friend class DialBridge;
  void Pump();

  int dialled_ = -1;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::string dir_;
  std::string path_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<DialBridge>> DialBridge::Start(int dialled) {
  // An early return destroys b, and the destructor undoes just the steps done so far, told by the
  // -1 and empty defaults.
  std::unique_ptr<UnixBridge> b(new UnixBridge(dialled));
  const char* tmp = std::getenv("TMPDIR");
  std::string dir_template = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kestrel-dial-XXXXXX";
  if (::mkdtemp(dir_template.data()) == nullptr) {
    return PathError("mkdtemp", dir_template, ErrnoError(errno));
  }
  b->dir_ = dir_template;
  b->path_ = b->dir_ + "/s";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminator must fit too: with Linux's 108-byte sun_path, 107 bytes is the longest path
  // accepted.
  if (b->path_.size() >= sizeof addr.sun_path) return Errorf("socket path %s is too long", b->path_);
  std::memcpy(addr.sun_path, b->path_.c_str(), b->path_.size() + 1);
  b->listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (b->listener_ < 0) return ErrnoError(errno);
  if (::bind(b->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(b->listener_, 1) != 0) {
    return PathError("listen", b->path_, ErrnoError(errno));
  }
  if (::pipe2(b->wake_, O_CLOEXEC) != 0) return ErrnoError(errno);
  try {
    // Started last because Pump uses listener_ and wake_ at once. Moving the unique_ptr leaves the
    // object in place, so raw stays valid.
    b->thread_ = std::thread([raw = b.get()] { raw->Pump(); });
  } catch (const std::system_error& e) {
    return Errorf("could not start a connection thread: %s", e.what());
  }
  return std::unique_ptr<DialBridge>(std::move(b));
}

UnixBridge::~UnixBridge() {
  if (thread_.joinable()) {
    // Pump never reads this byte, so the pipe stays readable for whichever poll comes next. The
    // join precedes the closes because Pump still uses the descriptors.
    char c = 0;
    ssize_t ignored = ::write(wake_[1], &c, 1);
    (void)ignored;
    thread_.join();
  }
  for (int fd : {dialled_, listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

void UnixBridge::Pump() {
  pollfd waiting[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (::poll(waiting, 2, -1) < 0 && errno == EINTR) {
  }
  if ((waiting[1].revents & POLLIN) != 0) return;
  int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) return;
  // Only this process's curl may use the connection.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != ::getpid()) {
    ::close(peer);
    return;
  }
  char buf[16384];
  bool open = true;
  while (open) {
    pollfd p[3] = {{peer, POLLIN, 0}, {dialled_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((p[2].revents & POLLIN) != 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      // Index 0 sends to dialled_, 1 to peer. End of stream on either side stops both directions,
      // and n is tested before the cast to unsigned.
      open = n > 0 && SendAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  // Closing curl's side tells it the server is gone.
  ::close(peer);
}

}  // namespace platform::http
