/*
 * Tests the SPDY/3 code in two layers. The frame tests feed bytes from Writer, or bytes built by
 * hand with Control, Be32 and Compress, to a Reader and compare the decoded frames or the error
 * text. The session tests join a real Session to a ScriptedPeer over a socket pair, so the test
 * decides frame by frame what the other side answers. Calls that wait for the peer, such as
 * CreateStream with a reply due, run in std::async while the test thread plays the peer; the
 * peer's step must come before the future's get, or both would wait.
 */
#include "platform/spdy/spdy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/net/socket.h"
#include "platform/spdy/internal/spdy_frame.h"
#include "testkit/matchers.h"

// The expected frames name only the fields their type has; g++ 12 warns about the
// others although they have default values.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace platform::spdy {
namespace {

using ::testing::AllOf;
using ::testing::Not;
using testkit::FailsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;

using namespace std::chrono_literals;
using frame::Frame;
using frame::Reader;
using frame::Writer;

// A header block compressed as a peer would, from raw (uncompressed) bytes; with a
// fresh context per call, so only one such block may go to a reader.
std::string Compress(const std::string& raw) {
  z_stream zs{};
  EXPECT_EQ(deflateInit(&zs, Z_DEFAULT_COMPRESSION), Z_OK);
  // The preset dictionary has to be set before the first deflate call. zlib then notes its
  // checksum in the stream, and an inflater needs the same dictionary to go on.
  std::string_view dict = frame::Dictionary();
  deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
  // deflateBound reckons with a finished stream; the extra 64 bytes leave room for the flush
  // marker, so one deflate call is enough. The unused tail is cut off afterwards.
  std::string out(deflateBound(&zs, raw.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // A sync flush brings out the whole input on a byte boundary without ending the stream, which is
  // how a block looks inside a context that lives on.
  EXPECT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
  out.erase(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Be32(uint32_t v) {
  // Each cast keeps the low eight bits, so 3 becomes 00 00 00 03. The braces make a string of
  // exactly four characters, zero bytes included.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A control frame with a hand-made body.
std::string Control(uint16_t type, const std::string& body, uint8_t flags = 0, uint16_t version = 3) {
  std::string out;
  // The top bit marks a control frame and the other 15 bits hold the version, so version 3 starts
  // with 80 03.
  out += static_cast<char>(0x80 | (version >> 8));
  out += static_cast<char>(version);
  out += static_cast<char>(type >> 8);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  // The length field has 24 bits and follows the flags: a body of 5 bytes gives 00 00 05. A body
  // of 16 MiB or more would not fit.
  out += static_cast<char>(body.size() >> 16);
  out += static_cast<char>(body.size() >> 8);
  out += static_cast<char>(body.size());
  return out + body;
}

// ---- Frame codec ----

TEST(SpdyFrame, RoundTripThroughOneCompressionContext) {
  // One writer and one reader serve the whole test, because each compressed header block builds on
  // the blocks before it.
  Writer w;
  Reader r;
  struct Case {
    std::string bytes;
    Frame want;
  };
  // Names go in with mixed case and must come out in lower case; values stay as they are.
  const HeaderList mixed = {{"Port", "8443"}, {"StreamType", "error"}, {"requestID", "1"}};
  const HeaderList lower = {{"port", "8443"}, {"streamtype", "error"}, {"requestid", "1"}};
  // A braced list is evaluated from left to right, so the writer compresses the blocks in list
  // order. The bytes must reach the reader in that same order, or its decompression context would
  // no longer match.
  std::vector<Case> cases = {
      {w.SynStream(1, mixed, frame::kFlagFin, 3),
       Frame{.type = frame::kSynStream, .flags = frame::kFlagFin, .stream_id = 1, .priority = 3, .headers = lower}},
      {w.SynStream(3, {{"port", "8443"}, {"streamtype", "data"}}),
       Frame{.type = frame::kSynStream, .stream_id = 3, .headers = {{"port", "8443"}, {"streamtype", "data"}}}},
      {w.SynReply(3, {{":status", "200"}}),
       Frame{.type = frame::kSynReply, .stream_id = 3, .headers = {{":status", "200"}}}},
      {w.Headers(5, {}, frame::kFlagFin), Frame{.type = frame::kHeaders, .flags = frame::kFlagFin, .stream_id = 5}},
      {Writer::Data(7, "hello", frame::kFlagFin), Frame{.flags = frame::kFlagFin, .stream_id = 7, .data = "hello"}},
      {Writer::Data(0x7fffffff, ""), Frame{.stream_id = 0x7fffffff}},
      {Writer::RstStream(9, frame::kRefusedStream), Frame{.type = frame::kRstStream, .stream_id = 9, .status = 3}},
      {Writer::Settings({{1, 4, 100}, {0, 7, 65536}}),
       Frame{.type = frame::kSettings, .settings = {{1, 4, 100}, {0, 7, 65536}}}},
      {Writer::Ping(0xfffffffe), Frame{.type = frame::kPing, .ping_id = 0xfffffffe}},
      {Writer::GoAway(11, 2), Frame{.type = frame::kGoAway, .status = 2, .last_good_id = 11}},
      {Writer::WindowUpdate(0, 1000), Frame{.type = frame::kWindowUpdate, .delta = 1000}},
      {Control(0x0f, "ignored"), Frame{.type = 0x0f, .known = false}},
  };
  // Fed one byte at a time, so every frame also crosses read boundaries.
  std::string all;
  for (const Case& c : cases) all += c.bytes;
  std::vector<Frame> got;
  for (char byte : all) {
    r.Feed(std::string_view(&byte, 1));
    Frame f;
    Reader::Result res;
    while ((res = r.Next(f)) == Reader::Result::kFrame) got.push_back(f);
    // After the loop the reader may only be waiting for more bytes. An error stops the test here,
    // at the byte that caused it.
    ASSERT_EQ(res, Reader::Result::kNeedMore) << r.Error();
  }
  // Must hold before the loop below, which uses one index for both lists.
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Frame& g = got[i];
    const Frame& want = cases[i].want;
    EXPECT_EQ(g.type, want.type);
    EXPECT_EQ(g.flags, want.flags);
    EXPECT_EQ(g.stream_id, want.stream_id);
    EXPECT_EQ(g.priority, want.priority);
    EXPECT_EQ(g.status, want.status);
    EXPECT_EQ(g.ping_id, want.ping_id);
    EXPECT_EQ(g.last_good_id, want.last_good_id);
    EXPECT_EQ(g.delta, want.delta);
    EXPECT_EQ(g.headers, want.headers);
    // For the frame of unknown type this also checks that its body, "ignored", is not handed on as
    // data.
    EXPECT_EQ(g.data, want.data);
    // An unknown control type is no error: it is delivered with known set to false, and the frames
    // around it still decode.
    EXPECT_EQ(g.known, want.known);
    ASSERT_EQ(g.settings.size(), want.settings.size());
    for (std::size_t j = 0; j < g.settings.size(); ++j) {
      EXPECT_EQ(g.settings[j].flags, want.settings[j].flags);
      EXPECT_EQ(g.settings[j].id, want.settings[j].id);
      EXPECT_EQ(g.settings[j].value, want.settings[j].value);
    }
  }
}

TEST(SpdyFrame, EmptySynReplyBlockLeavesTheContextAlone) {
  // What a kubelet sends: a SYN_REPLY with no header block at all, between frames
  // whose blocks share one compression context.
  Writer w;
  Reader r;
  r.Feed(w.SynReply(1, {{"a", "1"}}));
  // The body is the four-byte stream id and nothing more, so there is no compressed data for the
  // reader to inflate.
  r.Feed(Control(frame::kSynReply, Be32(3)));
  r.Feed(w.SynReply(5, {{"b", "2"}}));
  Frame f;
  ASSERT_EQ(r.Next(f), Reader::Result::kFrame) << r.Error();
  EXPECT_EQ(f.headers, (HeaderList{{"a", "1"}}));
  ASSERT_EQ(r.Next(f), Reader::Result::kFrame) << r.Error();
  EXPECT_EQ(f.stream_id, 3u);
  EXPECT_TRUE(f.headers.empty());
  ASSERT_EQ(r.Next(f), Reader::Result::kFrame) << r.Error();
  // This block was compressed right after the first one. It decodes only if the empty reply
  // between them left the reader's context untouched.
  EXPECT_EQ(f.headers, (HeaderList{{"b", "2"}}));
}

TEST(SpdyFrame, BadFramesAreRejected) {
  // Puts a header block into a SYN_REPLY on stream 1, so that the errors below come from the block
  // and not from the frame around it.
  auto reply = [](const std::string& block) { return Control(frame::kSynReply, Be32(1) + block); };
  auto pair = [](const std::string& n, const std::string& v) {
    // Length, name, length, value: pair("a", "b") is 4 + 1 + 4 + 1 = 10 bytes, the 10 in the
    // expected text for the count beyond the block.
    return Be32(static_cast<uint32_t>(n.size())) + n + Be32(static_cast<uint32_t>(v.size())) + v;
  };
  // 17 MiB of one header value compresses to a few KiB.
  const std::string bomb = Be32(1) + Be32(1) + "x" + Be32(17u << 20) + std::string(17u << 20, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Some lengths are picked to catch overflow. A SETTINGS entry takes 8 bytes, so 0x20000000
  // entries come to 2^32 bytes, which is 0 in 32-bit arithmetic, while the frame has room for one
  // entry. The value length 0xffffffff would likewise wrap if added to an offset in 32 bits;
  // substr(0, 5) keeps the name of that pair and drops its own value length to make place for it.
  std::vector<Case> cases = {
      {"old version", Control(frame::kPing, Be32(1), 0, 2), "unsupported SPDY version 2"},
      {"DATA on stream 0", Writer::Data(0, "x"), "DATA frame on stream 0"},
      {"SYN_STREAM on stream 0", Writer().SynStream(0, {}), "SYN_STREAM frame on stream 0"},
      {"SYN_REPLY on stream 0", Control(frame::kSynReply, Be32(0)), "SYN_REPLY frame on stream 0"},
      {"RST_STREAM on stream 0", Writer::RstStream(0, 1), "RST_STREAM frame on stream 0"},
      {"short SYN_STREAM", Control(frame::kSynStream, Be32(1)), "SYN_STREAM frame has a bad length of 4"},
      {"short SYN_REPLY", Control(frame::kSynReply, "\x01"), "SYN_REPLY frame has a bad length of 1"},
      {"long RST_STREAM", Control(frame::kRstStream, Be32(1) + Be32(1) + Be32(1)),
       "RST_STREAM frame has a bad length of 12"},
      {"long PING", Control(frame::kPing, Be32(1) + Be32(1)), "PING frame has a bad length of 8"},
      {"short GOAWAY", Control(frame::kGoAway, Be32(1)), "GOAWAY frame has a bad length of 4"},
      {"short WINDOW_UPDATE", Control(frame::kWindowUpdate, Be32(1)), "WINDOW_UPDATE frame has a bad length of 4"},
      {"SETTINGS count beyond the frame", Control(frame::kSettings, Be32(0x20000000) + Be32(1) + Be32(2)),
       "SETTINGS frame has a bad length of 12"},
      {"SETTINGS with spare bytes", Control(frame::kSettings, Be32(0) + "x"), "SETTINGS frame has a bad length of 5"},
      {"block that is not zlib", reply("\x01\x02\x03\x04"),
       "SYN_REPLY: header block does not decompress: incorrect header check"},
      {"count beyond the block", reply(Compress(Be32(0x10000000) + pair("a", "b"))),
       "SYN_REPLY: header block claims 268435456 pairs in 10 bytes"},
      {"name beyond the block", reply(Compress(Be32(1) + Be32(100) + "ab" + Be32(0))),
       "SYN_REPLY: header name length exceeds the header block"},
      {"value beyond the block", reply(Compress(Be32(1) + pair("a", "").substr(0, 5) + Be32(0xffffffff) + "abcd")),
       "SYN_REPLY: header value length exceeds the header block"},
      {"empty name", reply(Compress(Be32(1) + pair("", "v"))), "SYN_REPLY: header block has an empty name"},
      {"bytes after the pairs", reply(Compress(Be32(1) + pair("a", "b") + "zz")),
       "SYN_REPLY: header block has 2 bytes after its last pair"},
      {"block too short for its count", reply(Compress("\x00\x00")),
       "SYN_REPLY: header block is too short for its pair count"},
      {"block over 16 MiB inflated", reply(Compress(bomb)),
       "SYN_REPLY: header block is larger than 16777216 bytes when decompressed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reader for each case: a failed one takes nothing more, and each hand-made block starts
    // a compression context of its own.
    Reader r;
    r.Feed(c.bytes);
    Frame f;
    ASSERT_EQ(r.Next(f), Reader::Result::kError);
    EXPECT_EQ(r.Error(), std::string("spdy: ") + c.error);
    // A failed reader stays failed, whatever comes next.
    r.Feed(Writer::Ping(1));
    EXPECT_EQ(r.Next(f), Reader::Result::kError);
  }
}

// ---- Session, against a peer scripted frame by frame ----

// The server end of a socket pair, speaking frames through the codec.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(net::Socket socket) : socket_(std::move(socket)) {}
  void Hangup() { socket_.Close(); }
  // ASSERT_TRUE returns from this function alone, so the calling test runs on after a failed send,
  // though it is marked as failed.
  void Send(const std::string& bytes) { ASSERT_TRUE(net::SendAll(socket_.Get(), bytes)); }
  // The next frame the session sent, or a failed assertion after 5 s.
  Frame Next() {
    Frame f;
    for (;;) {
      // Frames already buffered are taken first. One Recv can bring several frames or part of one,
      // so the socket is read only when the reader has no whole frame left.
      Reader::Result res = reader_.Next(f);
      if (res == Reader::Result::kFrame) return f;
      EXPECT_NE(res, Reader::Result::kError) << reader_.Error();
      if (res == Reader::Result::kError) return f;
      net::PollEntry wait{socket_.Get(), net::kReadable, 0};
      // value_or(0) treats a failed poll like a timeout: both end in the failure below instead of
      // an endless loop.
      if (net::Poll(std::span(&wait, 1), 5000).value_or(0) != 1) {
        ADD_FAILURE() << "no frame from the session";
        return f;
      }
      char buf[65536];
      Result<std::size_t> n = net::Recv(socket_.Get(), buf);
      if (!n || *n == 0) {
        ADD_FAILURE() << "session closed the connection";
        return f;
      }
      reader_.Feed(std::string_view(buf, *n));
    }
  }
  // Skips frames until one of `type` arrives.
  Frame NextOf(uint16_t type) {
    // The bound stops a session that keeps sending other frames. The failure check inside ends the
    // search after a failed Next, which would otherwise wait its 5 s again and again.
    for (int i = 0; i < 1000; ++i) {
      Frame f = Next();
      if (f.type == type || ::testing::Test::HasFailure()) return f;
    }
    ADD_FAILURE() << "no frame of type " << type;
    return {};
  }
  // Answers the next SYN_STREAM as a kubelet does, and returns its id.
  uint32_t AcceptStream() {
    Frame f = NextOf(frame::kSynStream);
    // The reply carries no header block, so it does not depend on the state of any compression
    // context.
    Send(Control(frame::kSynReply, Be32(f.stream_id)));
    return f.stream_id;
  }
  Writer writer;

 private:
  net::Socket socket_;
  Reader reader_;
};

// Members are destroyed in reverse order: the peer's socket closes before the test lets go of its
// session reference.
struct Pair {
  std::shared_ptr<Session> session;
  std::unique_ptr<ScriptedPeer> peer;
};

Pair Connect() {
  Result<std::pair<net::Socket, net::Socket>> ends = net::SocketPair();
  EXPECT_TRUE(ends) << ends.error().Message();
  // From here the session's transport owns the first end and the scripted peer the second, so
  // dropping either closes its socket.
  return {Session::Start(SocketTransport(std::move(ends->first))),
          std::make_unique<ScriptedPeer>(std::move(ends->second))};
}

// What a socket delivers until its end; `clean` says the end was the peer's FIN.
std::string ReadToEnd(net::Socket::Native socket, bool* clean = nullptr) {
  std::string got;
  char buf[64];
  for (;;) {
    Result<std::size_t> n = net::Recv(socket, buf);
    if (!n) {
      // The end of the stream comes from Recv as the error ErrEOF; a reset or another failure ends
      // the loop too but sets the flag to false. The bytes read so far are returned either way.
      if (clean != nullptr) *clean = Is(n.error(), ErrEOF);
      return got;
    }
    got.append(buf, *n);
  }
}

std::string ReadAll(Stream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    Result<std::size_t> n = s.Read(buf);
    if (!n) {
      // Another error than the end of the stream fails the test, so the callers need to compare
      // just the bytes.
      EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Message();
      return out;
    }
    out.append(buf, *n);
  }
}

TEST(SpdySession, StreamsCarryDataBothWaysWithLowerCaseHeadersAndOddIds) {
  Pair p = Connect();
  // CreateStream does not return before the reply, so it runs on a thread of its own while this
  // one reads the SYN_STREAM and answers it.
  auto created = std::async(std::launch::async, [&] {
    return p.session->CreateStream({{"Port", "8443"}, {"streamType", "data"}, {"requestID", "1"}});
  });
  Frame syn = p.peer->NextOf(frame::kSynStream);
  EXPECT_EQ(syn.stream_id, 1u);
  EXPECT_EQ(syn.headers, (HeaderList{{"port", "8443"}, {"streamtype", "data"}, {"requestid", "1"}}));
  p.peer->Send(Control(frame::kSynReply, Be32(1)));
  Result<std::shared_ptr<Stream>> s = created.get();
  ASSERT_THAT(s, Succeeds());
  EXPECT_EQ((*s)->Id(), 1u);
  // The stream keeps the caller's spelling; the lower case seen above applies to the frame on the
  // wire.
  EXPECT_EQ((*s)->Headers()[0].first, "Port");

  ASSERT_TRUE((*s)->Write("ping?"));
  Frame data = p.peer->NextOf(frame::kData);
  EXPECT_EQ(data.stream_id, 1u);
  EXPECT_EQ(data.data, "ping?");
  ASSERT_TRUE((*s)->CloseWrite());
  Frame fin = p.peer->NextOf(frame::kData);
  EXPECT_EQ(fin.flags & frame::kFlagFin, frame::kFlagFin);
  // CloseWrite ended our direction, so a write must fail, yet the peer's data is still read below.
  EXPECT_FALSE((*s)->Write("late"));

  // Windows are ignored both ways: a WINDOW_UPDATE and SETTINGS change nothing.
  p.peer->Send(Writer::WindowUpdate(1, 10) + Writer::Settings({{0, 7, 1}}));
  // Two frames, with the end marked on the second: ReadAll joins them and stops at that mark.
  p.peer->Send(Writer::Data(1, "pong") + Writer::Data(1, "!", frame::kFlagFin));
  EXPECT_EQ(ReadAll(**s), "pong!");

  auto second = std::async(std::launch::async, [&] { return p.session->CreateStream({}); });
  // Streams opened from this side take odd ids in rising order, so the one after 1 is 3.
  EXPECT_EQ(p.peer->AcceptStream(), 3u);
  ASSERT_TRUE(second.get());
}

TEST(SpdySession, AnswersPingsAndGetsItsOwnAnswered) {
  Pair p = Connect();
  // An even id belongs to the peer's own pings, which the session must send back unchanged. Its
  // own pings are odd, so an odd id coming in is an answer.
  p.peer->Send(Writer::Ping(2));
  Frame pong = p.peer->NextOf(frame::kPing);
  EXPECT_EQ(pong.ping_id, 2u);

  auto ping = std::async(std::launch::async, [&] { return p.session->Ping(5s); });
  Frame ours = p.peer->NextOf(frame::kPing);
  EXPECT_EQ(ours.ping_id % 2, 1u);
  p.peer->Send(Writer::Ping(ours.ping_id));
  EXPECT_TRUE(ping.get());

  // Unanswered: a timeout, or the session's end when that comes first.
  Result<> lost = p.session->Ping(50ms);
  EXPECT_THAT(lost, FailsWithMessage("spdy: no answer to PING"));
  auto ended = std::async(std::launch::async, [&] { return p.session->Ping(5s); });
  // The first PING read here is the one that timed out, still unread in the socket; the second
  // belongs to the call now waiting. Hanging up after both makes sure that this call is under way.
  p.peer->NextOf(frame::kPing);
  p.peer->NextOf(frame::kPing);
  p.peer->Hangup();
  Result<> r = ended.get();
  EXPECT_THAT(r, FailsWithMessage("spdy: connection closed by the peer"));
}

TEST(SpdySession, PeerResetsAndSessionEndings) {
  // A refused stream, a reset after data, GOAWAY and a bad frame: each reaches the
  // blocked reader with an error that says what happened, after the data that came.
  {
    Pair p = Connect();
    auto created = std::async(std::launch::async, [&] { return p.session->CreateStream({}); });
    Frame syn = p.peer->NextOf(frame::kSynStream);
    p.peer->Send(Writer::RstStream(syn.stream_id, frame::kRefusedStream));
    Result<std::shared_ptr<Stream>> s = created.get();
    EXPECT_THAT(s, FailsWithMessage("spdy: stream 1 reset by the peer: REFUSED_STREAM"));
  }
  struct Case {
    const char* name;
    // Builds the bytes that end things, given the stream's id, as the id is not known until the
    // stream has been opened.
    std::function<std::string(uint32_t)> ending;
    const char* error;
    // A reset ends one stream and leaves the session running; the other endings stop the whole
    // session, and its later calls report the same error.
    bool session_ends;
  };
  std::vector<Case> cases = {
      {"RST_STREAM", [](uint32_t id) { return Writer::RstStream(id, frame::kInternalError); },
       "spdy: stream 1 reset by the peer: INTERNAL_ERROR", false},
      {"GOAWAY", [](uint32_t) { return Writer::GoAway(1, 0); }, "spdy: the peer ended the session (GOAWAY, OK)", true},
      {"bad frame", [](uint32_t) { return Control(frame::kPing, "xx"); }, "spdy: PING frame has a bad length of 2",
       true},
      {"unknown version", [](uint32_t) { return Control(frame::kPing, Be32(1), 0, 4); },
       "spdy: unsupported SPDY version 4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = Connect();
    auto created = std::async(std::launch::async, [&] { return p.session->CreateStream({}); });
    uint32_t id = p.peer->AcceptStream();
    Result<std::shared_ptr<Stream>> s = created.get();
    ASSERT_TRUE(s);
    auto read = std::async(std::launch::async, [&] {
      std::string got;
      char buf[64];
      for (;;) {
        Result<std::size_t> n = (*s)->Read(buf);
        if (!n) return std::make_pair(got, n.error().Message());
        got.append(buf, *n);
      }
    });
    // Data and ending go out in one send, so the session may well read both together. The data
    // must still come out of Read before the error does.
    p.peer->Send(Writer::Data(id, "before") + c.ending(id));
    auto [got, error] = read.get();
    EXPECT_EQ(got, "before");
    EXPECT_EQ(error, c.error);
    // This fails in all the cases, but for different reasons: after RST_STREAM the session lives
    // and the peer just never replies, so the 200 ms run out; otherwise the session's own error
    // comes back.
    Result<std::shared_ptr<Stream>> after = p.session->CreateStream({}, 200ms);
    ASSERT_THAT(after, Not(Succeeds()));
    if (c.session_ends) {
      EXPECT_THAT(after, FailsWithMessage(c.error));
      EXPECT_EQ(p.session->Wait().Message(), c.error);
    }
  }
}

TEST(SpdySession, ConnectionLossAndTimeoutsFail) {
  {
    Pair p = Connect();
    // This call can stay on the test thread, since the timeout ends it without any help from the
    // peer.
    Result<std::shared_ptr<Stream>> s = p.session->CreateStream({}, 100ms);
    EXPECT_THAT(s, FailsWithMessage("spdy: timed out waiting for the reply to stream 1"));
    // The abandoned stream is cancelled.
    Frame rst = p.peer->NextOf(frame::kRstStream);
    EXPECT_EQ(rst.stream_id, 1u);
    EXPECT_EQ(rst.status, frame::kCancel);
  }
  {
    Pair p = Connect();
    auto created = std::async(std::launch::async, [&] { return p.session->CreateStream({}); });
    uint32_t id = p.peer->AcceptStream();
    Result<std::shared_ptr<Stream>> s = created.get();
    ASSERT_TRUE(s);
    p.peer->Send(Writer::Data(id, "part"));
    p.peer->Hangup();
    char buf[16];
    // The hangup may be noticed before this read. Data that came earlier must still be delivered
    // first, and the loss shows in the read after it.
    Result<std::size_t> n = (*s)->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "part");
    n = (*s)->Read(buf);
    // A cut connection is not a clean end of the stream.
    EXPECT_THAT(
        n, AllOf(Not(Succeeds()), Not(FailsWith(ErrEOF)), FailsWithMessage("spdy: connection closed by the peer")));
    EXPECT_FALSE((*s)->Write("x"));
  }
}

// A socket whose reads wait until a write has failed: the order in which a peer that
// answered and hung up is seen when the client's next write comes first.
class WriteFailsFirst final : public Transport {
 public:
  explicit WriteFailsFirst(net::Socket socket) : inner_(SocketTransport(std::move(socket))) {}
  net::Socket::Native Handle() const override { return inner_->Handle(); }
  Result<std::size_t> Recv(std::span<char> buf) override {
    // Zero bytes mean that nothing has come yet, as the end is reported by an error. The short
    // sleep keeps a caller that tries again from spinning.
    if (!send_failed_) {
      std::this_thread::sleep_for(1ms);
      return std::size_t{0};
    }
    return inner_->Recv(buf);
  }
  Result<std::size_t> Send(std::span<const char> data) override {
    if (fail_sends_) {
      // Set before the error is returned, so that a reader can get at the peer's last bytes from
      // this moment on.
      send_failed_ = true;
      return ErrnoError(EPIPE);
    }
    return inner_->Send(data);
  }
  // Both flags are atomic because the test changes them while the session is using the transport.
  std::atomic<bool> fail_sends_{false};
  // Starts as true so that reads pass while the stream is being opened; the test sets it to false
  // to hold them back.
  std::atomic<bool> send_failed_{true};

 private:
  std::unique_ptr<Transport> inner_;
};

TEST(SpdySession, WhatThePeerSentBeforeHangingUpIsReadAfterAFailedWrite) {
  Result<std::pair<net::Socket, net::Socket>> ends = net::SocketPair();
  ASSERT_TRUE(ends) << ends.error().Message();
  auto transport = std::make_unique<WriteFailsFirst>(std::move(ends->first));
  // The session takes over the transport below, so this plain pointer is good only as long as the
  // session lives.
  WriteFailsFirst* t = transport.get();
  std::shared_ptr<Session> session = Session::Start(std::move(transport));
  ScriptedPeer peer(std::move(ends->second));
  auto created = std::async(std::launch::async, [&] { return session->CreateStream({}); });
  uint32_t id = peer.AcceptStream();
  std::shared_ptr<Stream> s = *created.get();
  // The order matters. Reads are held back before the peer sends, or the session could see the
  // data and the hangup first; sends fail once both are waiting in the socket.
  t->send_failed_ = false;
  peer.Send(Writer::Data(id, "bye", frame::kFlagFin));
  peer.Hangup();
  t->fail_sends_ = true;
  // Expected to succeed although the transport refuses the bytes. The refused send is what lets
  // the reads through, and the peer's "bye" must then arrive whole and with a normal end.
  ASSERT_TRUE(s->Write("late"));
  EXPECT_EQ(ReadAll(*s), "bye");
}

TEST(SpdySession, CloseEndsEverythingAndNeverHangs) {
  Pair p = Connect();
  auto created = std::async(std::launch::async, [&] { return p.session->CreateStream({}); });
  p.peer->AcceptStream();
  Result<std::shared_ptr<Stream>> s = created.get();
  ASSERT_TRUE(s);
  // A reader blocked on the stream, and a writer blocked because the peer reads
  // nothing: Close, from several threads at once, releases both.
  auto read = std::async(std::launch::async, [&] {
    char buf[16];
    return (*s)->Read(buf);
  });
  // 32 MiB that the peer never reads: once the buffers on the way are full, nothing more can go
  // out.
  auto write = std::async(std::launch::async, [&] { return (*s)->Write(std::string(32u << 20, 'x')); });
  // Gives both calls time to block, so that Close has to wake them and does not merely precede
  // them.
  std::this_thread::sleep_for(100ms);
  std::vector<std::thread> closers;
  for (int i = 0; i < 3; ++i) closers.emplace_back([&] { EXPECT_TRUE(p.session->Close()); });
  for (auto& t : closers) t.join();
  Result<std::size_t> r = read.get();
  EXPECT_THAT(r, FailsWithMessage("spdy: session closed"));
  EXPECT_FALSE(write.get());
  EXPECT_FALSE(p.session->CreateStream({}));
  // Closing again is allowed and succeeds, also after the three calls at once above.
  EXPECT_TRUE(p.session->Close());
}

TEST(SpdySession, CloseSaysGoodbye) {
  Pair p = Connect();
  ASSERT_TRUE(p.session->Close());
  Frame goaway = p.peer->NextOf(frame::kGoAway);
  // The peer opened no stream, so there is no last good id to name and the field is 0.
  EXPECT_EQ(goaway.last_good_id, 0u);
  EXPECT_EQ(goaway.status, 0u);
}

TEST(SpdySession, ClosingAStreamWakesItsReaderAndResetCancels) {
  Pair p = Connect();
  auto created = std::async(std::launch::async, [&] { return p.session->CreateStream({}); });
  p.peer->AcceptStream();
  std::shared_ptr<Stream> s = *created.get();
  auto read = std::async(std::launch::async, [&] {
    char buf[16];
    return s->Read(buf);
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(s->Close());
  // A stream closed on this side ends its reader with ErrEOF, whereas the reset below leaves an
  // error that names the stream.
  EXPECT_THAT(read.get(), FailsWith(ErrEOF));
  EXPECT_EQ(p.peer->NextOf(frame::kData).flags & frame::kFlagFin, frame::kFlagFin);

  auto second = std::async(std::launch::async, [&] { return p.session->CreateStream({}); });
  uint32_t id = p.peer->AcceptStream();
  std::shared_ptr<Stream> t = *second.get();
  // Sent before the reset, but it may arrive before or after it. In both cases the read below must
  // give the reset error and not these bytes.
  p.peer->Send(Writer::Data(id, "unread", frame::kFlagFin));
  ASSERT_TRUE(t->Reset());
  Frame rst = p.peer->NextOf(frame::kRstStream);
  EXPECT_EQ(rst.stream_id, id);
  EXPECT_EQ(rst.status, frame::kCancel);
  char buf[4];
  Result<std::size_t> n = t->Read(buf);
  EXPECT_THAT(n, FailsWithMessage("spdy: stream 3 was reset"));
  EXPECT_FALSE(t->Write("x"));
}

TEST(SpdySession, StreamSocketCarriesBytesAndHalfCloses) {
  Pair p = Connect();
  auto created = std::async(std::launch::async, [&] { return p.session->CreateStream({}); });
  uint32_t id = p.peer->AcceptStream();
  std::shared_ptr<Stream> s = *created.get();
  std::promise<void> closed;
  std::atomic<int> calls{0};
  Result<net::Socket> socket = StreamSocket(s, [&] {
    // A second set_value would throw, so just the first call sets the promise; the counter shows
    // at the end whether there were more.
    if (calls++ == 0) closed.set_value();
  });
  ASSERT_TRUE(socket);
  ASSERT_TRUE(net::SendAll(socket->Get(), std::string_view("request")));
  EXPECT_EQ(p.peer->NextOf(frame::kData).data, "request");
  // Ends one direction only: the peer sees the FIN flag, and its response still comes back through
  // the same socket.
  net::ShutdownWrite(socket->Get());
  EXPECT_EQ(p.peer->NextOf(frame::kData).flags & frame::kFlagFin, frame::kFlagFin);

  p.peer->Send(Writer::Data(id, "response") + Writer::Data(id, "", frame::kFlagFin));
  bool clean = false;
  EXPECT_EQ(ReadToEnd(socket->Get(), &clean), "response");
  EXPECT_TRUE(clean);
  socket->Close();
  ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  // Leaves time for a wrong second call of the callback to show up in the counter.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST(SpdySession, StreamSocketEndsWhenTheStreamIsClosedHereOrDoneBothWays) {
  // Closed by its owner (as a tunnel's Close does) while the caller still holds the
  // socket, or finished both ways: either way the pump ends and on_close runs at once.
  for (bool close_here : {true, false}) {
    SCOPED_TRACE(close_here ? "closed here" : "done both ways");
    Pair p = Connect();
    auto created = std::async(std::launch::async, [&] { return p.session->CreateStream({}); });
    uint32_t id = p.peer->AcceptStream();
    std::shared_ptr<Stream> s = *created.get();
    std::promise<void> closed;
    // No counter here: a second call would throw from set_value on a promise that already has its
    // value.
    Result<net::Socket> socket = StreamSocket(s, [&] { closed.set_value(); });
    ASSERT_TRUE(socket);
    if (close_here) {
      ASSERT_TRUE(s->Close());
    } else {
      // Both directions now end, ours by the shutdown and the peer's by the FIN flag on "last",
      // without the caller closing its socket.
      net::ShutdownWrite(socket->Get());
      p.peer->Send(Writer::Data(id, "last", frame::kFlagFin));
    }
    EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
    // Read after the callback has run: bytes already passed to the socket stay readable when the
    // pump has ended.
    EXPECT_EQ(ReadToEnd(socket->Get()), close_here ? "" : "last");
  }
}

TEST(SpdySession, StreamSocketEndsWhenTheStreamFails) {
  Pair p = Connect();
  auto created = std::async(std::launch::async, [&] { return p.session->CreateStream({}); });
  uint32_t id = p.peer->AcceptStream();
  std::shared_ptr<Stream> s = *created.get();
  std::promise<void> closed;
  Result<net::Socket> socket = StreamSocket(s, [&] { closed.set_value(); });
  ASSERT_TRUE(socket);
  p.peer->Send(Writer::RstStream(id, frame::kCancel));
  // The caller sees its socket end and on_close runs, though the caller still holds it.
  char buf[8];
  // Any error will do, a normal end or a reset. Recv blocks without a time limit, so a socket left
  // open would hang the test here.
  EXPECT_FALSE(net::Recv(socket->Get(), buf));
  EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace platform::spdy
