// Which proxy a request goes through: the proxy variables of the environment and
// NO_PROXY's entries.
#include "platform/net/http.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/base/environment.h"
#include "platform/base/strings.h"
#include "platform/net/internal/http_common.h"
#include "platform/net/internal/inet.h"

namespace platform::http {

namespace {

// ---- IP addresses, for loopback checks and NO_PROXY entries ----

struct IP {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 as IPv4-mapped IPv6

  // Tests for the mapped prefix, ten zero bytes and then ff ff; the IPv4 address itself is in
  // bytes 12 to 15.
  bool IsV4() const {
    static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(bytes.begin(), bytes.begin() + 12, kPrefix);
  }
  bool IsLoopback() const {
    if (IsV4()) return bytes[12] == 127;
    static constexpr std::array<std::uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == kOne;
  }
  bool operator==(const IP&) const = default;
};

std::optional<IP> ParseIP(std::string_view text) {
  std::optional<inet::Address> a = inet::ParseAddress(text);
  if (!a) return std::nullopt;
  return IP{a->bytes};
}

struct CIDR {
  IP network;
  int bits = 0;  // over the 128-bit form

  bool Contains(const IP& ip) const {
    // Without this test an IPv6 block with a short prefix, such as ::/0, would also take in IPv4
    // addresses through their mapped form.
    if (network.IsV4() != ip.IsV4()) return false;
    for (int i = 0; i < bits; ++i) {
      // Bits count from the most significant: bit 9 is in byte 1 under mask 0x40.
      int mask = 0x80 >> (i % 8);
      if ((network.bytes[i / 8] & mask) != (ip.bytes[i / 8] & mask)) return false;
    }
    return true;
  }
};

std::optional<CIDR> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IP> ip = ParseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view digits = s.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  // The whole text after the slash must be the number, so "8x" is refused; "-1" parses and fails
  // the range check below.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  int max = ip->IsV4() ? 32 : 128;
  if (bits < 0 || bits > max) return std::nullopt;
  return CIDR{*ip, ip->IsV4() ? bits + 96 : bits};
}
std::string Getenv(const char* name) { return environment::Get(name).value_or(""); }

std::string GetenvAny(const char* upper, const char* lower) {
  std::string v = Getenv(upper);
  // A variable that is set but empty counts as unset, so the lower-case one is then used.
  return v.empty() ? Getenv(lower) : v;
}

// A proxy variable's value as a URL with an explicit port (curl's default proxy port
// is not the scheme's); nullopt when it is empty or unusable.
std::optional<url::URL> ParseProxy(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto known = [](const std::string& scheme) {
    return scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h";
  };
  Result<url::URL> u = url::Parse(text);
  if (!u || !known(u->scheme)) {
    // "proxy.local:3128" names an http proxy.
    Result<url::URL> with_scheme = url::Parse("http://" + text);
    // If the second parse fails too, u keeps the first result, which the next test rejects.
    if (with_scheme) u = std::move(with_scheme);
  }
  if (!u || !known(u->scheme) || u->host.empty()) return std::nullopt;
  if (u->Port().empty()) u->host = u->host + ":" + DefaultPort(u->scheme);
  return std::move(*u);
}

}  // namespace

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return "80";
}

ProxyConfig ProxyConfig::FromEnvironment() {
  return ProxyConfig{
      .http_proxy = GetenvAny("HTTP_PROXY", "http_proxy"),
      .https_proxy = GetenvAny("HTTPS_PROXY", "https_proxy"),
      .no_proxy = GetenvAny("NO_PROXY", "no_proxy"),
  };
}

// Picks the proxy by the target's scheme, then looks for a reason to bypass it: a loopback target
// first, then each NO_PROXY entry in turn. nullopt means connect directly.
std::optional<url::URL> ProxyConfig::ProxyFor(const url::URL& target) const {
  std::optional<url::URL> proxy;
  if (target.scheme == "https") {
    proxy = ParseProxy(https_proxy);
  } else if (target.scheme == "http") {
    proxy = ParseProxy(http_proxy);
  }
  if (!proxy) return std::nullopt;

  std::string host = ToLower(target.Hostname());
  std::string port = target.Port().empty() ? DefaultPort(target.scheme) : target.Port();
  if (host.empty()) return proxy;
  if (host == "localhost") return std::nullopt;
  std::optional<IP> ip = ParseIP(host);
  if (ip && ip->IsLoopback()) return std::nullopt;

  std::string_view entries = no_proxy;
  while (!entries.empty()) {
    size_t comma = entries.find(',');
    std::string entry = ToLower(TrimFieldSpace(entries.substr(0, comma)));
    entries = comma == std::string_view::npos ? std::string_view() : entries.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return std::nullopt;
    // Blocks match only targets written as an address; a host name is not resolved here.
    if (std::optional<CIDR> cidr = ParseCIDR(entry)) {
      if (ip && cidr->Contains(*ip)) return std::nullopt;
      continue;
    }
    // "host:port", "[v6]:port", or a bare host or address.
    std::string entry_host = entry;
    std::string entry_port;
    if (entry.starts_with('[')) {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      entry_host = entry.substr(1, close - 1);
      if (close + 1 < entry.size()) {
        if (entry[close + 1] != ':') continue;
        entry_port = entry.substr(close + 2);
      }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      size_t colon = entry.find(':');
      entry_host = entry.substr(0, colon);
      entry_port = entry.substr(colon + 1);
    }
    if (entry_host.empty()) continue;
    // Addresses are compared as parsed bytes, so the spelling does not matter, and they never
    // reach the suffix match below.
    if (std::optional<IP> entry_ip = ParseIP(entry_host)) {
      if (ip && *ip == *entry_ip && (entry_port.empty() || entry_port == port)) return std::nullopt;
      continue;
    }
    // "example.com" covers example.com and its subdomains; ".example.com" and
    // "*.example.com" only the subdomains.
    if (entry_host.starts_with("*.")) entry_host.erase(0, 1);
    bool match_host = false;
    // The leading dot keeps the match on a label boundary: "example.com" becomes ".example.com",
    // which api.example.com ends with and notexample.com does not. match_host then lets
    // example.com itself match through substr(1).
    if (entry_host[0] != '.') {
      match_host = true;
      entry_host = std::string(".").append(entry_host);
    }
    bool matches = host.ends_with(entry_host) || (match_host && host == entry_host.substr(1));
    if (matches && (entry_port.empty() || entry_port == port)) return std::nullopt;
  }
  return proxy;
}

}  // namespace platform::http
