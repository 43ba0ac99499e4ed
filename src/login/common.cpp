#include "login/common.h"

#include <cstdlib>
#include "platform/base/executable.h"
#include "platform/base/format.h"

namespace login {

bool RunsUnderBramble() { return std::getenv("BRAMBLE_AUTH_PLUGIN") != nullptr; }

platform::Result<std::string> GetExecutablePath() {
  if (RunsUnderBramble()) return std::string("bramble");
  // The name the program was started by, not the file it resolves to: that is the
  // versioned file an upgrade deletes.
  return platform::executable::SelfPath();
}

std::vector<std::string> ExecCommandArgs() {
  if (RunsUnderBramble()) return {"kestrel", "auth"};
  return {};
}

std::string SecondsToHrsMinSecs(std::int32_t seconds) {
  const std::int32_t h = seconds / 3600;
  const std::int32_t m = (seconds % 3600) / 60;
  const std::int32_t s = seconds % 60;
  std::string out;
  if (h != 0) out += platform::Sprintf("%d hr(s) ", h);
  if (m != 0) out += platform::Sprintf("%d min(s) ", m);
  if (s != 0) out += platform::Sprintf("%d sec(s)", s);
  const auto first = out.find_first_not_of(" \t\n\r\v\f");
  if (first == std::string::npos) return "";
  const auto last = out.find_last_not_of(" \t\n\r\v\f");
  return out.substr(first, last - first + 1);
}

}  // namespace login
