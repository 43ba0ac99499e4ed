/*
 * Reduces a run to its standard output or one error; captured standard error is dropped either
 * way.
 */
#include "platform/base/process.h"

namespace platform::process {

Result<std::string> Output(const std::vector<std::string>& argv) {
  auto done = Run(argv);
  if (!done) return done.error();
  if (!done->Success()) return Error(done->StatusText());
  return std::move(done->stdout_text);
}

}  // namespace platform::process
