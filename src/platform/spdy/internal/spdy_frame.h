// SPDY/3.1 frames: reading them from a byte stream and writing them.
//
// Kept to plain C++20 and zlib (no platform::Error) so the fuzzer, built with a
// compiler whose library has no std::expected, can link it on its own.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::spdy::frame {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum Type : uint16_t {
  kData = 0,  // not a control frame type; used for DATA frames
  kSynStream = 1,
  kSynReply = 2,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kHeaders = 8,
  kWindowUpdate = 9,
};

inline constexpr uint8_t kFlagFin = 0x01;
inline constexpr uint8_t kFlagUnidirectional = 0x02;

// RST_STREAM status codes.
enum Status : uint32_t {
  kProtocolError = 1,
  kInvalidStream = 2,
  kRefusedStream = 3,
  kUnsupportedVersion = 4,
  kCancel = 5,
  kInternalError = 6,
  kFlowControlError = 7,
  kStreamInUse = 8,
  kStreamAlreadyClosed = 9,
  kFrameTooLarge = 11,
};

// The zlib dictionary that primes every SPDY/3 header compression context.
std::string_view Dictionary();

// "CANCEL" for kCancel, "status 42" for codes without a name.
std::string StatusName(uint32_t status);

// Nothing we accept may be larger: the frame length field allows just under 16 MiB,
// and an inflated header block is held to the same.
inline constexpr std::size_t kMaxFrameLength = (1u << 24) - 1;
inline constexpr std::size_t kMaxHeaderBlock = 16u << 20;
// What one DATA frame we write carries at most.
inline constexpr std::size_t kMaxDataChunk = 32u << 10;

struct Setting {
  uint8_t flags = 0;
  uint32_t id = 0;
  uint32_t value = 0;
};

// One decoded frame. Fields that a frame type does not have stay zero/empty.
struct Frame {
  uint16_t type = kData;  // kData for DATA frames
  uint8_t flags = 0;
  uint32_t stream_id = 0;      // DATA, SYN_STREAM, SYN_REPLY, RST_STREAM, HEADERS, WINDOW_UPDATE
  uint32_t associated_id = 0;  // SYN_STREAM
  uint8_t priority = 0;        // SYN_STREAM
  uint32_t status = 0;         // RST_STREAM, GOAWAY
  uint32_t ping_id = 0;        // PING
  uint32_t last_good_id = 0;   // GOAWAY
  uint32_t delta = 0;          // WINDOW_UPDATE
  HeaderList headers;          // SYN_STREAM, SYN_REPLY, HEADERS
  std::vector<Setting> settings;
  std::string data;   // DATA
  bool known = true;  // false for control frame types we skip
};

// Reads frames from the bytes the peer sends, with one inflate context for the whole
// connection as the protocol requires.
class Reader {
 public:
  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  enum class Result { kFrame, kNeedMore, kError };

  void Feed(std::string_view bytes);
  // The next whole frame. After kError the reader stays failed and Error() says why.
  Result Next(Frame& out);
  const std::string& Error() const { return error_; }
  // Bytes fed but not yet consumed.
  std::size_t Buffered() const { return buf_.size() - pos_; }

 private:
  Result Fail(std::string message);
  bool InflateBlock(std::string_view block, std::string& out);
  bool ParseHeaderBlock(std::string_view compressed, HeaderList& out);

  std::string buf_;
  std::size_t pos_ = 0;
  z_stream zs_{};
  bool zs_ready_ = false;
  std::string error_;
};

// Writes frames, with one deflate context for the whole connection: the frames must
// be sent in the order they were written.
class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Header names go out lower-case. Each returns the frame's bytes.
  std::string SynStream(uint32_t stream_id, const HeaderList& headers, uint8_t flags = 0, uint8_t priority = 0,
                        uint32_t associated_id = 0);
  std::string SynReply(uint32_t stream_id, const HeaderList& headers, uint8_t flags = 0);
  std::string Headers(uint32_t stream_id, const HeaderList& headers, uint8_t flags = 0);
  static std::string Data(uint32_t stream_id, std::string_view data, uint8_t flags = 0);
  static std::string RstStream(uint32_t stream_id, uint32_t status);
  static std::string Settings(const std::vector<Setting>& settings, uint8_t flags = 0);
  static std::string Ping(uint32_t id);
  static std::string GoAway(uint32_t last_good_id, uint32_t status);
  static std::string WindowUpdate(uint32_t stream_id, uint32_t delta);

 private:
  std::string HeaderBlock(const HeaderList& headers);
  z_stream zs_{};
  bool zs_ready_ = false;
};

}  // namespace platform::spdy::frame
