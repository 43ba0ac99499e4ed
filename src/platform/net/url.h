// URLs as HTTP requests and OAuth exchanges use them: parsing (also the strict form a
// request target must have), resolving a reference such as a redirect's Location
// against a base, and the percent-encodings of paths, query components and
// application/x-www-form-urlencoded forms.
//
// Error texts follow the common wording of URL parsers, e.g.
//   parse "http://a b/": invalid character " " in host name
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::url {

// Decoded form fields or query parameters. Keys keep every value in the order given;
// Encode sorts by key so that the same fields always give the same text.
class Values {
 public:
  void Add(std::string key, std::string value);
  void Set(std::string key, std::string value);  // replaces every value of key
  void Del(const std::string& key);
  // The first value of key, or "" when there is none.
  std::string Get(const std::string& key) const;
  bool Has(const std::string& key) const { return values_.contains(key); }
  const std::vector<std::string>* All(const std::string& key) const;
  bool empty() const { return values_.empty(); }
  const std::map<std::string, std::vector<std::string>>& Map() const { return values_; }

  // "a=1&b=x+y" with keys in sorted order.
  std::string Encode() const;

  bool operator==(const Values&) const = default;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

struct Userinfo {
  std::string username;
  std::optional<std::string> password;
  bool operator==(const Userinfo&) const = default;
};

struct URL {
  std::string scheme;  // lower case, without ":"
  std::string opaque;  // the rest of "scheme:opaque" forms that have no "//" or "/"
  std::optional<Userinfo> user;
  std::string host;          // "host" or "host:port"; IPv6 literals keep their brackets
  std::string path;          // decoded
  std::string raw_path;      // the path as written, kept only when it is not the default encoding of path
  std::string raw_query;     // encoded, without "?"
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;      // decoded, without "#"

  // The host without port and brackets; the port text, or "" when none was given.
  std::string Hostname() const;
  std::string Port() const;

  bool IsAbs() const { return !scheme.empty(); }
  std::string EscapedPath() const;
  // What goes on the request line: the escaped path (or "/") and the query.
  std::string RequestURI() const;
  std::string String() const;
  // String() with the password, if any, replaced by `mask` (written as it is), for
  // messages and logs.
  std::string Redacted(std::string_view mask = "xxxxx") const;

  // The query's fields; malformed pairs are dropped.
  Values Query() const;

  // `ref` resolved against this URL as its base (as a browser resolves links and
  // redirect targets).
  URL ResolveReference(const URL& ref) const;

  bool operator==(const URL&) const = default;
};

// Parses an absolute or relative URL, with an optional "#fragment".
Result<URL> Parse(std::string_view raw);
// Parses a request target: an absolute URL or an absolute path; a "#" is taken as part
// of the path or query, as it cannot be sent in a request.
Result<URL> ParseRequestURI(std::string_view raw);

// application/x-www-form-urlencoded component encoding: space becomes "+", everything
// but letters, digits and "-_.~" becomes %XX.
std::string QueryEscape(std::string_view s);
// The inverse; "+" becomes a space. Fails on a malformed %-escape.
Result<std::string> QueryUnescape(std::string_view s);
// Encoding for one path segment (space becomes %20, "/" is escaped).
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// Whether `hostname` (a URL's Hostname(): no port, no brackets) names this machine's
// loopback interface: "localhost" in any letter case, an IPv4 address in 127.0.0.0/8,
// or ::1. Other names are not looked up, so a name that merely resolves to loopback
// does not count.
bool IsLoopbackHost(std::string_view hostname);

// Parses "a=1&b=2" into fields. Fails on the first malformed pair (bad escape, or a ";"
// used as separator), after reading every other pair.
Result<Values> ParseQuery(std::string_view query);

}  // namespace platform::url
