#include "platform/base/log.h"

#include <ctime>

#include "platform/base/internal/local_time.h"
#include "platform/base/stdio.h"

namespace platform::log {

std::string Prefix() {
  std::tm local{};
  long offset = 0;
  LocalTimeAt(std::time(nullptr), local, offset);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

void Print(std::string_view text) {
  std::string line = Prefix();
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  // Lines from several threads must not interleave, so each is one write. The buffer
  // is written to directly: a stream that failed once would drop every later line.
  Stderr().rdbuf()->sputn(line.data(), static_cast<std::streamsize>(line.size()));
}

}  // namespace platform::log
