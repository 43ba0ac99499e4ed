/*
 * Joins base64url parts with dots into JWT-shaped text, without any key.
 */
#include "testkit/jwt.h"

#include "platform/base/base64.h"

namespace testkit {

std::string UnsignedJWT(const std::string& claims) {
  return platform::base64::RawURLEncode(R"({"alg":"RS256","typ":"JWT"})") + "." +
         platform::base64::RawURLEncode(claims) + ".c2lnbmF0dXJl";
}

// A negative `d` gives a token that has already expired. `sub` goes into the JSON unescaped, so it
// must not contain quotes or backslashes.
std::string JWTExpiringIn(std::chrono::seconds d, const std::string& sub) {
  const auto exp =
      std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + d).time_since_epoch());
  return UnsignedJWT(R"({"sub":")" + sub + R"(","exp":)" + std::to_string(exp.count()) + "}");
}

}  // namespace testkit
