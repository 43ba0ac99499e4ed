// The tokens of the centralized login as the client and its local store pass them
// around: the user's session with the service, and the short-lived tokens for one
// audience each that are obtained with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/base/timefmt.h"

namespace gatehouse {

using platform::Time;
// The zero time stands for an expiry that was never given (a lifetime is optional in
// OAuth 2.0 answers). A token with it counts as expired for nobody (Expired), while a
// cached token with it is never handed out again, for nobody knows how long it lives.
using platform::kZeroTime;

// `from` plus a lifetime the service gave in seconds. Lifetimes beyond a hundred years
// either way are cut there, so that no answer can carry the clock past what it holds;
// a negative lifetime stays negative (an expired token must still be seen as one).
inline Time ExpiryAfter(Time from, std::int64_t seconds) {
  constexpr std::int64_t kLimit = 100LL * 366 * 24 * 3600;
  seconds = seconds > kLimit ? kLimit : seconds < -kLimit ? -kLimit : seconds;
  return std::chrono::time_point_cast<Time::duration>(from + std::chrono::seconds(seconds));
}
// The same for a lifetime the answer may leave out: then the expiry is unknown.
inline Time ExpiryAfter(Time from, std::optional<std::int64_t> seconds) {
  return seconds ? ExpiryAfter(from, *seconds) : kZeroTime;
}

// Whether a token is known to have expired at `now`: an unknown expiry is not.
inline bool Expired(Time expiry, Time now) { return expiry != kZeroTime && now > expiry; }

struct LoginTokenRecord {
  std::string TokenValue;
  Time ExpiryTime = kZeroTime;
  bool operator==(const LoginTokenRecord&) const = default;
};

struct STSTokenRecord {
  std::string Audience;
  std::string TokenValue;
  Time ExpiryTime = kZeroTime;
  bool operator==(const STSTokenRecord&) const = default;
};

// There is one login token per store, so its key says nothing more.
struct LoginTokenRecordKey {
  bool operator==(const LoginTokenRecordKey&) const = default;
};

struct STSTokenRecordKey {
  std::string Audience;
  bool operator==(const STSTokenRecordKey&) const = default;
};

// What goes in and out of a store: a record, a key, or nothing at all (monostate,
// which every operation that needs a particular kind refuses).
using CredRecord =
    std::variant<std::monostate, LoginTokenRecord, STSTokenRecord, LoginTokenRecordKey, STSTokenRecordKey>;

}  // namespace gatehouse
