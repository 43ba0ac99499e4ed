/*
 * Decompresses an in-memory gzip stream piece by piece through zlib's inflate. New checks the
 * fixed header and calls Reset, which starts the decompressor; Read then advances it until the
 * stream ends. Close releases zlib's memory, after which Read fails until Reset starts again from
 * the first byte.
 */
#include "platform/base/gzip.h"

#include <zlib.h>

#include "platform/base/format.h"

namespace platform {

struct GzipReader::State {
  z_stream z{};
  bool open = false;
  bool done = false;
};

namespace {

// The fixed part of a gzip member header: magic, deflate method.
Result<> CheckHeader(std::span<const unsigned char> data) {
  if (data.size() < 10 || data[0] != 0x1f || data[1] != 0x8b) return Error("gzip: invalid header");
  if (data[2] != 8) return Error("gzip: unsupported compression method");
  return {};
}

}  // namespace

GzipReader::GzipReader(std::span<const unsigned char> compressed)
    : compressed_(compressed), state_(std::make_unique<State>()) {}

GzipReader::~GzipReader() {
  // Close cannot fail; it only ends the decompressor.
  (void)Close();
}

Result<std::unique_ptr<GzipReader>> GzipReader::New(std::span<const unsigned char> compressed) {
  if (auto ok = CheckHeader(compressed); !ok) return ok.error();
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<GzipReader> reader(new GzipReader(compressed));
  if (auto ok = reader->Reset(); !ok) return ok.error();
  return reader;
}

Result<> GzipReader::Reset() {
  (void)Close();  // cannot fail: it only ends the decompressor
  // Zeroed allocator fields make zlib use its default allocation.
  state_->z = z_stream{};
  // 16 + MAX_WBITS: a gzip wrapper, not zlib's own.
  if (inflateInit2(&state_->z, 16 + MAX_WBITS) != Z_OK) return Error("gzip: cannot start decompressor");
  state_->z.next_in = const_cast<Bytef*>(compressed_.data());
  state_->z.avail_in = static_cast<uInt>(compressed_.size());
  // Set only once inflateInit2 has succeeded, so Close never ends a decompressor that was not
  // started.
  state_->open = true;
  state_->done = false;
  return {};
}

vfs::ReadResult GzipReader::Read(std::span<char> buffer) {
  if (!state_->open) return {0, Error("gzip: reader is closed")};
  if (state_->done) return {0, ErrEOF};
  // Inflate can make no progress without output space and would report Z_BUF_ERROR.
  if (buffer.empty()) return {0, std::nullopt};
  z_stream& z = state_->z;
  z.next_out = reinterpret_cast<Bytef*>(buffer.data());
  z.avail_out = static_cast<uInt>(buffer.size());
  int rc = inflate(&z, Z_NO_FLUSH);
  size_t count = buffer.size() - z.avail_out;
  // The last bytes arrive together with ErrEOF, so a caller must use count before acting on the
  // error. Later calls return 0 and ErrEOF.
  if (rc == Z_STREAM_END) {
    state_->done = true;
    return {count, ErrEOF};
  }
  if (rc == Z_OK) return {count, std::nullopt};
  // No progress with all input consumed means the stream was cut short.
  if (rc == Z_BUF_ERROR && z.avail_in == 0) return {count, Error("unexpected EOF")};
  if (rc == Z_DATA_ERROR && z.msg != nullptr) {
    return {count, Error(Sprintf("gzip: %s", z.msg))};
  }
  return {count, Error(Sprintf("gzip: decompression failed (%d)", rc))};
}

Result<> GzipReader::Close() {
  // The open flag makes repeated calls harmless, including the one from the destructor.
  if (state_ && state_->open) {
    inflateEnd(&state_->z);
    state_->open = false;
  }
  return {};
}

}  // namespace platform
