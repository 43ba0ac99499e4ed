#include "platform/spdy/spdy.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/base/format.h"
#include "platform/spdy/internal/spdy_dial.h"
#include "platform/spdy/internal/spdy_frame.h"

namespace platform::spdy {

namespace {

// A writer waits while this much is queued for the connection: the peer's windows
// are ignored, so this is the only bound on what a fast writer can pile up.
constexpr std::size_t kMaxQueuedBytes = 4u << 20;
// How long Close lets the I/O thread flush what is queued (GOAWAY, last data).
// What the I/O thread takes from the queue at a time.
constexpr std::size_t kWriteBatch = 256u << 10;
constexpr auto kCloseFlushTime = std::chrono::seconds(1);

class SocketTransportImpl final : public Transport {
 public:
  explicit SocketTransportImpl(net::Socket socket) : socket_(std::move(socket)) {
    (void)net::SetNonBlocking(socket_.Get());
  }
  net::Socket::Native Handle() const override { return socket_.Get(); }
  Result<std::size_t> Recv(std::span<char> buf) override { return net::Recv(socket_.Get(), buf); }
  Result<std::size_t> Send(std::span<const char> data) override { return net::Send(socket_.Get(), data); }

 private:
  net::Socket socket_;
};

// What Read returns after a local Close: an end (Is ErrEOF) that StreamSocket can
// tell from the peer's FIN, since no byte can cross such a stream either way.
const Error& ErrClosedHere() {
  static const Error err = Error::WithCondition("EOF", ErrEOF);
  return err;
}

}  // namespace

std::unique_ptr<Transport> SocketTransport(net::Socket socket) {
  return std::make_unique<SocketTransportImpl>(std::move(socket));
}

// ---- Shared state ----

struct Session::State {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<Transport> transport;  // used only by the I/O thread until it ends
  net::Socket wake, wake_up;             // a byte to wake_up wakes the I/O thread
  std::string initial;                   // bytes read past the upgrade answer
  std::string protocol;

  // Guarded by mu.
  frame::Writer writer;  // its compression context must see frames in sending order
  std::deque<std::string> outq;
  std::size_t queued_bytes = 0;
  std::map<uint32_t, std::shared_ptr<Stream::State>> streams;
  uint32_t next_stream_id = 1;
  uint32_t next_ping_id = 1;
  std::set<uint32_t> pings;  // sent, not yet answered
  bool stopping = false;
  std::optional<Error> ended;  // why the session is over

  std::thread io;
  std::mutex close_mu;
  bool closed = false;

  void WakeLocked() {
    // A full buffer means a wake-up is pending already.
    const char one = 1;
    (void)net::Send(wake_up.Get(), std::span(&one, 1));
  }
  void EnqueueLocked(std::string bytes) {
    queued_bytes += bytes.size();
    outq.push_back(std::move(bytes));
    WakeLocked();
  }
  void EndLocked(Error why);
  void Run();
  bool ReadAvailable(frame::Reader& reader);
  bool Dispatch(frame::Frame& f);
};

struct Stream::State {
  std::shared_ptr<Session::State> session;
  uint32_t id = 0;
  HeaderList headers;

  // Guarded by session->mu.
  bool replied = false;
  std::string rbuf;
  std::size_t rpos = 0;
  bool remote_fin = false;
  bool local_fin = false;
  bool closed = false;  // Close was called: readers see the end
  bool reset = false;   // Reset was called: readers see the error, whatever came before
  std::optional<Error> error;

  // Forgets the stream once neither side will send on it again.
  void MaybeRetireLocked() {
    if (local_fin && remote_fin) session->streams.erase(id);
  }
};

void Session::State::EndLocked(Error why) {
  if (ended) return;
  ended = why;
  for (auto& [id, st] : streams) {
    if (!st->error) st->error = why;
  }
  streams.clear();
  cv.notify_all();
}

// ---- The I/O thread ----

bool Session::State::Dispatch(frame::Frame& f) {
  std::lock_guard lock(mu);
  auto find = [&](uint32_t id) -> Stream::State* {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  };
  switch (f.type) {
    case frame::kData: {
      // Data for a stream we already forgot (reset by us, say) is dropped.
      Stream::State* st = find(f.stream_id);
      if (st == nullptr || st->remote_fin) break;
      if (st->rpos > 0 && st->rpos == st->rbuf.size()) {
        st->rbuf.clear();
        st->rpos = 0;
      }
      if (!st->closed) st->rbuf += f.data;
      if (f.flags & frame::kFlagFin) st->remote_fin = true;
      cv.notify_all();
      st->MaybeRetireLocked();
      break;
    }
    case frame::kSynReply:
    case frame::kHeaders: {
      Stream::State* st = find(f.stream_id);
      if (st == nullptr) break;
      if (f.type == frame::kSynReply) st->replied = true;
      if (f.flags & frame::kFlagFin) st->remote_fin = true;
      cv.notify_all();
      st->MaybeRetireLocked();
      break;
    }
    case frame::kSynStream:
      // Port-forwarding never has the server open streams.
      EnqueueLocked(frame::Writer::RstStream(f.stream_id, frame::kRefusedStream));
      break;
    case frame::kRstStream: {
      auto it = streams.find(f.stream_id);
      if (it == streams.end()) break;
      if (!it->second->error) {
        it->second->error = Errorf("spdy: stream %d reset by the peer: %s", f.stream_id, frame::StatusName(f.status));
      }
      streams.erase(it);
      cv.notify_all();
      break;
    }
    case frame::kPing:
      if (f.ping_id % 2 == 1) {
        pings.erase(f.ping_id);
        cv.notify_all();
      } else {
        EnqueueLocked(frame::Writer::Ping(f.ping_id));
      }
      break;
    case frame::kGoAway:
      EndLocked(Errorf("spdy: the peer ended the session (GOAWAY, %s)",
                       f.status == 0 ? std::string("OK") : frame::StatusName(f.status)));
      return false;
    default:
      // SETTINGS and WINDOW_UPDATE: the Kubernetes side keeps no windows, neither do we.
      break;
  }
  return true;
}

bool Session::State::ReadAvailable(frame::Reader& reader) {
  char buf[65536];
  for (;;) {
    // TLS may hold decrypted bytes the socket no longer shows: read until the
    // transport says it would block.
    Result<std::size_t> n = transport->Recv(buf);
    if (!n) {
      std::lock_guard lock(mu);
      EndLocked(Is(n.error(), ErrEOF) ? Error("spdy: connection closed by the peer")
                                      : Errorf("spdy: reading from the connection: %v", n.error()));
      return false;
    }
    if (*n == 0) return true;
    reader.Feed(std::string_view(buf, *n));
    frame::Frame f;
    for (;;) {
      frame::Reader::Result r = reader.Next(f);
      if (r == frame::Reader::Result::kNeedMore) break;
      if (r == frame::Reader::Result::kError) {
        std::lock_guard lock(mu);
        EndLocked(Error(reader.Error()));
        return false;
      }
      if (!Dispatch(f)) return false;
    }
  }
}

void Session::State::Run() {
  frame::Reader reader;
  std::string out;
  std::size_t out_pos = 0;
  bool alive = true;
  if (!initial.empty()) {
    reader.Feed(initial);
    initial.clear();
    frame::Frame f;
    for (;;) {
      frame::Reader::Result r = reader.Next(f);
      if (r == frame::Reader::Result::kNeedMore) break;
      if (r == frame::Reader::Result::kError) {
        std::lock_guard lock(mu);
        EndLocked(Error(reader.Error()));
        alive = false;
        break;
      }
      if (!Dispatch(f)) {
        alive = false;
        break;
      }
    }
  }
  std::optional<std::chrono::steady_clock::time_point> flush_deadline;
  while (alive) {
    {
      std::lock_guard lock(mu);
      if (out_pos == out.size()) {
        out.clear();
        out_pos = 0;
      } else if (out_pos >= kWriteBatch) {
        out.erase(0, out_pos);
        out_pos = 0;
      }
      // Take more only as the transport accepts it, so queued_bytes stays a true
      // measure of what is waiting and writers feel the back-pressure.
      while (!outq.empty() && out.size() - out_pos < kWriteBatch) {
        queued_bytes -= outq.front().size();
        out += outq.front();
        outq.pop_front();
      }
      cv.notify_all();  // writers waiting for room
      if (ended) break;
      if (stopping) {
        if (out_pos == out.size()) break;
        if (!flush_deadline) flush_deadline = std::chrono::steady_clock::now() + kCloseFlushTime;
      }
    }
    if (out_pos < out.size()) {
      Result<std::size_t> n = transport->Send(std::span<const char>(out.data() + out_pos, out.size() - out_pos));
      if (!n) {
        // A peer that sent its last frames and hung up makes the write fail; what
        // it sent is still waiting to be read, and a reader should get it.
        if (ReadAvailable(reader)) {
          std::lock_guard lock(mu);
          EndLocked(Errorf("spdy: writing to the connection: %v", n.error()));
        }
        break;
      }
      out_pos += *n;
    }
    // Closing and all sent: nothing worth waiting for.
    if (flush_deadline && out_pos == out.size()) continue;
    int timeout = -1;
    if (flush_deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*flush_deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    net::PollEntry waits[2] = {
        {transport->Handle(), net::kReadable | (out_pos < out.size() ? net::kWritable : 0U), 0},
        {wake.Get(), net::kReadable, 0},
    };
    Result<int> ready = net::Poll(waits, timeout);
    if (!ready) {
      std::lock_guard lock(mu);
      EndLocked(Errorf("spdy: poll: %v", ready.error()));
      break;
    }
    if (*ready == 0) continue;
    if (waits[1].got & net::kReadable) {
      char drained[64];
      for (Result<std::size_t> n = net::Recv(wake.Get(), drained); n && *n == sizeof drained;) {
        n = net::Recv(wake.Get(), drained);
      }
    }
    if (waits[0].got & net::kReadable) {
      if (!ReadAvailable(reader)) break;
    }
  }
  std::lock_guard lock(mu);
  EndLocked(Error("spdy: session closed"));
}

// ---- Session ----

Session::Session(std::shared_ptr<State> state) : state_(std::move(state)) {}

Session::~Session() {
  // Close cannot fail; it only ends the session.
  (void)Close();
}

std::shared_ptr<Session> Session::Start(std::unique_ptr<Transport> transport, std::string buffered) {
  auto state = std::make_shared<State>();
  state->transport = std::move(transport);
  state->initial = std::move(buffered);
  Result<std::pair<net::Socket, net::Socket>> wake = net::SocketPair();
  if (wake) {
    (void)net::SetNonBlocking(wake->first.Get());
    (void)net::SetNonBlocking(wake->second.Get());
    state->wake = std::move(wake->first);
    state->wake_up = std::move(wake->second);
  }
  if (!wake) {
    state->EndLocked(Errorf("spdy: wake-up pair: %v", wake.error()));
  } else {
    // The thread gets the bare pointer: Close joins it before the state can go.
    State* raw = state.get();
    state->io = std::thread([raw] { raw->Run(); });
  }
  return std::shared_ptr<Session>(new Session(std::move(state)));
}

Result<std::shared_ptr<Stream>> Session::CreateStream(const HeaderList& headers,
                                                      std::chrono::milliseconds reply_timeout) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.ended) return *s.ended;
  if (s.stopping) return Error("spdy: session closed");
  if (s.next_stream_id > 0x7fffffff) return Error("spdy: no stream ids left on this session");
  auto st = std::make_shared<Stream::State>();
  st->session = state_;
  st->id = s.next_stream_id;
  st->headers = headers;
  s.next_stream_id += 2;
  s.streams[st->id] = st;
  s.EnqueueLocked(s.writer.SynStream(st->id, headers));
  bool done = s.cv.wait_for(lock, reply_timeout, [&] { return st->replied || st->error.has_value(); });
  if (st->error) return *st->error;
  if (!done) {
    s.streams.erase(st->id);
    s.EnqueueLocked(frame::Writer::RstStream(st->id, frame::kCancel));
    return Errorf("spdy: timed out waiting for the reply to stream %d", st->id);
  }
  return std::shared_ptr<Stream>(new Stream(std::move(st)));
}

std::string Session::Protocol() const { return state_->protocol; }

Result<> Session::Ping(std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.ended) return *s.ended;
  uint32_t id = s.next_ping_id;
  s.next_ping_id += 2;
  s.pings.insert(id);
  s.EnqueueLocked(frame::Writer::Ping(id));
  s.cv.wait_for(lock, timeout, [&] { return !s.pings.contains(id) || s.ended.has_value(); });
  if (s.pings.erase(id) == 0) return {};
  if (s.ended) return *s.ended;
  return Error("spdy: no answer to PING");
}

Result<> Session::Close() {
  State& s = *state_;
  std::lock_guard close_lock(s.close_mu);
  if (s.closed) return {};
  s.closed = true;
  {
    std::lock_guard lock(s.mu);
    if (!s.ended) {
      s.stopping = true;
      // The last good id names streams the peer opened, and it never opens any.
      s.EnqueueLocked(frame::Writer::GoAway(0, 0));
    }
  }
  if (s.io.joinable()) {
    if (s.io.get_id() == std::this_thread::get_id()) {
      s.io.detach();
    } else {
      s.io.join();
    }
  }
  std::lock_guard lock(s.mu);
  s.EndLocked(Error("spdy: session closed"));
  s.transport.reset();
  return {};
}

Error Session::Wait() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.ended.has_value(); });
  return *s.ended;
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}
Stream::~Stream() = default;

uint32_t Stream::Id() const { return state_->id; }
const HeaderList& Stream::Headers() const { return state_->headers; }

Result<std::size_t> Stream::Read(std::span<char> buf) {
  Session::State& s = *state_->session;
  State& st = *state_;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return st.rpos < st.rbuf.size() || st.remote_fin || st.closed || st.error.has_value(); });
  if (st.rpos < st.rbuf.size()) {
    std::size_t n = std::min(buf.size(), st.rbuf.size() - st.rpos);
    std::memcpy(buf.data(), st.rbuf.data() + st.rpos, n);
    st.rpos += n;
    if (st.rpos == st.rbuf.size()) {
      st.rbuf.clear();
      st.rpos = 0;
    } else if (st.rpos > (1u << 20)) {
      st.rbuf.erase(0, st.rpos);
      st.rpos = 0;
    }
    return n;
  }
  if (st.reset) return *st.error;
  if (st.closed) return ErrClosedHere();
  if (st.remote_fin) return ErrEOF;
  return *st.error;
}

Result<> Stream::Write(std::string_view data) {
  Session::State& s = *state_->session;
  State& st = *state_;
  std::unique_lock lock(s.mu);
  while (!data.empty()) {
    if (st.error) return *st.error;
    if (st.local_fin) return Errorf("spdy: write on closed stream %d", st.id);
    if (s.ended) return *s.ended;
    if (s.queued_bytes >= kMaxQueuedBytes) {
      s.cv.wait(lock, [&] { return s.queued_bytes < kMaxQueuedBytes || st.error || st.local_fin || s.ended; });
      continue;
    }
    std::size_t n = std::min(data.size(), frame::kMaxDataChunk);
    s.EnqueueLocked(frame::Writer::Data(st.id, data.substr(0, n)));
    data.remove_prefix(n);
  }
  if (st.error) return *st.error;
  return {};
}

Result<> Stream::CloseWrite() {
  Session::State& s = *state_->session;
  State& st = *state_;
  std::lock_guard lock(s.mu);
  if (st.local_fin) return {};
  if (st.error) return *st.error;
  st.local_fin = true;
  s.EnqueueLocked(frame::Writer::Data(st.id, {}, frame::kFlagFin));
  st.MaybeRetireLocked();
  return {};
}

Result<> Stream::Reset() {
  Session::State& s = *state_->session;
  State& st = *state_;
  std::lock_guard lock(s.mu);
  if (st.error) return {};
  st.error = Errorf("spdy: stream %d was reset", st.id);
  st.reset = true;
  st.local_fin = true;
  st.rbuf.clear();
  st.rpos = 0;
  s.streams.erase(st.id);
  if (!s.ended) s.EnqueueLocked(frame::Writer::RstStream(st.id, frame::kCancel));
  s.cv.notify_all();
  return {};
}

Result<> Stream::Close() {
  Result<> r = CloseWrite();
  Session::State& s = *state_->session;
  std::lock_guard lock(s.mu);
  state_->closed = true;
  state_->rbuf.clear();
  state_->rpos = 0;
  s.cv.notify_all();
  return r;
}

// ---- Dial (the upgrade itself is in spdy_dial.cpp) ----

Result<std::shared_ptr<Session>> Session::Dial(const DialOptions& options) {
  Result<Upgraded> upgraded = DialUpgrade(options);
  if (!upgraded) return upgraded.error();
  std::shared_ptr<Session> session = Start(std::move(upgraded->transport), std::move(upgraded->buffered));
  session->state_->protocol = std::move(upgraded->protocol);
  return session;
}

// ---- StreamSocket ----

namespace {

// Carries bytes between one end of a socket pair and a stream, with a thread for each
// direction; the last of the two to finish closes the socket and runs on_close.
struct Pump {
  std::shared_ptr<Stream> stream;
  std::function<void()> on_close;
  net::Socket socket;
  net::Socket cancel, cancel_up;  // a byte to cancel_up: the stream can carry no more
  std::atomic<int> running{2};
  std::atomic<bool> caller_done{false};  // the caller shut its sending side
  std::atomic<bool> peer_done{false};    // the peer sent its FIN

  void Finish() {
    if (running.fetch_sub(1) != 1) return;
    socket.Close();
    if (on_close) on_close();
  }

  void Cancel() {
    const char b = 1;
    (void)net::Send(cancel_up.Get(), std::span(&b, 1));
  }

  // Caller's socket -> stream.
  void Up() {
    const net::Socket::Native fd = socket.Get();
    char buf[32768];
    for (;;) {
      net::PollEntry waits[2] = {{fd, net::kReadable, 0}, {cancel.Get(), net::kReadable, 0}};
      if (!net::Poll(waits, -1)) break;
      if (waits[1].got) break;
      Result<std::size_t> n = net::Recv(fd, buf);
      if (n && *n > 0) {
        if (!stream->Write(std::string_view(buf, *n))) {
          net::ShutdownBoth(fd);
          break;
        }
        continue;
      }
      if (n) continue;
      if (!Is(n.error(), ErrEOF)) {
        // The pump has nobody to report to; resetting tells the peer, and Reset cannot fail.
        (void)stream->Reset();
        break;
      }
      // The caller is done sending; wait until it closes its end or the stream ends.
      // A stream that can no longer take the FIN has failed already, and Down sees that.
      (void)stream->CloseWrite();
      caller_done = true;
      if (!peer_done) {
        net::PollEntry wait[2] = {{fd, 0, 0}, {cancel.Get(), net::kReadable, 0}};
        (void)net::Poll(wait, -1);
      }
      break;
    }
    // Wakes a reader of the stream still blocked on the other thread; the stream is
    // done with either way, so a failed FIN changes nothing.
    (void)stream->Close();
    Finish();
  }

  // Stream -> caller's socket.
  void Down() {
    const net::Socket::Native fd = socket.Get();
    char buf[32768];
    for (;;) {
      Result<std::size_t> n = stream->Read(buf);
      if (!n) {
        if (Is(n.error(), ErrEOF) && !Is(n.error(), ErrClosedHere())) {
          // The peer's FIN: the caller may go on sending, unless it is done too.
          net::ShutdownWrite(fd);
          peer_done = true;
          if (caller_done) Cancel();
        } else {
          net::ShutdownBoth(fd);
          Cancel();
        }
        break;
      }
      // A failed write means the caller closed its end: Up ends the stream. Not every
      // system tells a caller that closed its socket from one that only half closed
      // it, so Up is told.
      if (!net::SendAll(fd, std::span<const char>(buf, *n))) {
        Cancel();
        break;
      }
    }
    Finish();
  }
};

}  // namespace

Result<net::Socket> StreamSocket(std::shared_ptr<Stream> stream, std::function<void()> on_close) {
  Result<std::pair<net::Socket, net::Socket>> pair = net::SocketPair();
  if (!pair) return pair.error();
  Result<std::pair<net::Socket, net::Socket>> cancel = net::SocketPair();
  if (!cancel) return cancel.error();
  auto pump = std::make_shared<Pump>();
  pump->stream = std::move(stream);
  pump->on_close = std::move(on_close);
  pump->socket = std::move(pair->second);
  pump->cancel = std::move(cancel->first);
  pump->cancel_up = std::move(cancel->second);
  // Each thread keeps the pump, and through it the stream, alive until it ends.
  std::thread([pump] { pump->Up(); }).detach();
  std::thread([pump] { pump->Down(); }).detach();
  return std::move(pair->first);
}

}  // namespace platform::spdy
