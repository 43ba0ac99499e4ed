/*
 * Operations returning a Result fail with one fixed error, SocketTransport and Session::Start
 * return null, and the getters give zero or empty values. No connection is touched, and no Stream
 * or Session is ever handed out.
 */
#include "platform/spdy.h"

// Placeholder bodies so callers link while the session is written.
namespace platform::spdy {

namespace {
Error NotYet() { return Error("spdy: not implemented yet"); }
}  // namespace

struct Stream::State {};
struct Session::State {};

std::unique_ptr<Transport> SocketTransport(int) { return nullptr; }
Stream::Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}
Stream::~Stream() = default;
uint32_t Stream::Id() const { return 0; }
const HeaderList& Stream::Headers() const {
  // Static because the caller gets a reference that must outlive the call.
  static const HeaderList none;
  return none;
}
Result<std::size_t> Stream::Read(std::span<char>) { return NotYet(); }
Result<> Stream::Write(std::string_view) { return NotYet(); }
Result<> Stream::CloseWrite() { return NotYet(); }
Result<> Stream::Reset() { return NotYet(); }
Result<> Stream::Close() { return NotYet(); }

Session::Session(std::shared_ptr<State> state) : state_(std::move(state)) {}
Session::~Session() = default;
Result<std::shared_ptr<Session>> Session::Dial(const DialOptions&) { return NotYet(); }
// Unlike Dial, this has no error to return, so callers must test the pointer.
std::shared_ptr<Session> Session::Start(std::unique_ptr<Transport>, std::string) { return nullptr; }
Result<std::shared_ptr<Stream>> Session::CreateStream(const HeaderList&, std::chrono::milliseconds) {
  return NotYet();
}
std::string Session::Protocol() const { return {}; }
Result<> Session::Ping(std::chrono::milliseconds) { return NotYet(); }
Result<> Session::Close() { return NotYet(); }
// Returns at once instead of blocking until a session ends.
Error Session::Wait() { return NotYet(); }

// The callback is dropped without being called, so cleanup after this error stays with the caller.
Result<int> StreamSocket(std::shared_ptr<Stream>, std::function<void()>) { return NotYet(); }

}  // namespace platform::spdy
