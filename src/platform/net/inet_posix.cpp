/*
 * Parses numeric addresses with inet_pton, which returns 1 only on success and 0 for malformed
 * text.
 */
#include "platform/net/internal/inet.h"

#include <arpa/inet.h>

namespace platform::inet {

bool ParseV4(const char* text, std::uint8_t (&out)[4]) { return ::inet_pton(AF_INET, text, out) == 1; }
bool ParseV6(const char* text, std::uint8_t (&out)[16]) { return ::inet_pton(AF_INET6, text, out) == 1; }

}  // namespace platform::inet
