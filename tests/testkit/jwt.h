// Unsigned JWTs for the code that reads a token without checking it: when it expires,
// whom its claims name.
#pragma once

#include <chrono>
#include <string>

namespace testkit {

// A JWT of these claims (a JSON object's text); its signature is a placeholder
// ("c2lnbmF0dXJl", base64url of "signature").
std::string UnsignedJWT(const std::string& claims);

// One naming `sub` that expires `d` from now.
std::string JWTExpiringIn(std::chrono::seconds d, const std::string& sub = "alice");

}  // namespace testkit
