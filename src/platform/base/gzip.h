// A forward-only gzip (RFC 1952) decompressor over bytes held in memory.
#pragma once

#include <memory>
#include <span>

#include "platform/base/error.h"
#include "platform/base/vfs.h"

namespace platform {

class GzipReader {
 public:
  // Starts decompressing `compressed`, which must outlive the reader. Fails when the
  // gzip header cannot be read.
  static Result<std::unique_ptr<GzipReader>> New(std::span<const unsigned char> compressed);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Back to the first byte of the stream.
  Result<> Reset();
  // Fills buffer with the next bytes; ErrEOF once the stream and its trailer are done.
  vfs::ReadResult Read(std::span<char> buffer);
  Result<> Close();

 private:
  explicit GzipReader(std::span<const unsigned char> compressed);
  struct State;
  std::span<const unsigned char> compressed_;
  std::unique_ptr<State> state_;
};

}  // namespace platform
