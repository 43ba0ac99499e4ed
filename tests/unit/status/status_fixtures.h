// The entries of every kind `status` tells apart, as small kubeconfig fixtures, with the
// secrets each one holds so that a test can check none of them is ever shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/timefmt.h"
#include "testkit/files.h"
#include "testkit/jwt.h"

namespace status::testing {

inline std::int64_t Unix(platform::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

using testkit::UnsignedJWT;
inline std::string JWT(const std::string& claims) { return UnsignedJWT(claims); }

// An ID token of that person, expiring at `exp`.
inline std::string IDToken(const std::string& sub, platform::Time exp, const std::string& extra = "") {
  return JWT(R"({"iss":"https://idp.example","sub":")" + sub + R"(","email":")" + sub +
             R"(@example.test","groups":["dev","ops"],"exp":)" + std::to_string(Unix(exp)) + extra + "}");
}

// A user entry's body with an exec entry of `command` and `args`, each line indented by
// `indent` spaces.
inline std::string ExecEntry(const std::string& command, const std::vector<std::string>& args, int indent = 0) {
  const std::string pad(indent, ' ');
  auto quoted = [](const std::string& s) { return nlohmann::json(s).dump(); };
  std::string y = pad + "exec:\n" + pad + "  apiVersion: client.authentication.k8s.io/v1beta1\n" + pad +
                  "  command: " + quoted(command) + "\n" + pad + "  args:\n";
  for (const std::string& a : args) y += pad + "  - " + quoted(a) + "\n";
  return y;
}

}  // namespace status::testing
