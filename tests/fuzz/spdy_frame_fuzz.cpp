// libFuzzer target for the SPDY frame reader: arbitrary bytes from a server, cut into
// reads at arbitrary places. The reader must end each input with frames, a wait for
// more, or an error; never a crash, a hang or an allocation out of bounds. Headers it
// accepts must survive being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/spdy/internal/spdy_frame.h"

using platform::spdy::frame::Frame;
using platform::spdy::frame::Reader;
using platform::spdy::frame::Writer;

namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the reads the input is fed in.
  const std::size_t step = 1 + data[0] * 7u;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  Reader reader;
  Writer writer;
  Reader echo;
  Frame f;
  for (std::size_t off = 0; off < input.size(); off += step) {
    reader.Feed(input.substr(off, step));
    for (;;) {
      Reader::Result r = reader.Next(f);
      if (r == Reader::Result::kError) {
        if (reader.Error().empty()) std::abort();
        return 0;
      }
      if (r == Reader::Result::kNeedMore) break;
      if (f.type != platform::spdy::frame::kSynStream || f.headers.empty()) continue;
      echo.Feed(writer.SynStream(f.stream_id, f.headers));
      Frame again;
      if (echo.Next(again) != Reader::Result::kFrame || again.headers.size() != f.headers.size()) std::abort();
      for (std::size_t i = 0; i < f.headers.size(); ++i) {
        if (again.headers[i].first != Lower(f.headers[i].first) || again.headers[i].second != f.headers[i].second) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
