/*
 * Parses URLs into decoded parts, writes them back as text, and resolves references against a
 * base. One pair of functions, Escape and Unescape, does all percent-coding, steered by a Mode
 * that says which part of the URL is meant. Parsing peels the text from the outside in: fragment,
 * scheme, query, authority, then path. A path is held decoded, with its written form beside it
 * when the two encodings differ, so that output can reproduce the input. Helpers report plain
 * errors, and Parse and ParseRequestURI wrap them with the text that failed.
 */
#include "platform/net/url.h"

#include <algorithm>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/net/internal/inet.h"

namespace platform::url {

namespace {

// The part of a URL being coded. kPath is a whole path whose slashes separate segments;
// kPathSegment is a single segment, in which a slash is data and has to be escaped.
enum class Mode { kPath, kPathSegment, kHost, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether c must be percent-encoded in the given part of a URL (RFC 3986, with the
// leniencies browsers and servers expect).
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // These stay literal in a host, among them the colon before a port and the brackets of an IPv6
  // literal. Unescape also uses this list, so it decides which ASCII characters a parsed host may
  // contain.
  if (mode == Mode::kHost) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          // Segments escape ";" and "," as well as "/", since servers may give them a meaning
          // inside a segment; a whole path leaves them as they are.
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        case Mode::kHost:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII bytes. "/"
  // is 0x2F, giving digits 2 and 15, hence "%2F".
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

// Returns the value of a hex digit, or -1 for any other character, which callers test for before
// combining digits.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX in every mode, but "+" becomes a space only in query components. Host mode is also a
// check: literal ASCII characters that ShouldEscape would escape are refused, while bytes from
// 0x80 up pass. The other modes let unescaped characters through as they stand, so a literal space
// in a path is accepted here.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present and valid. The text quoted in the error is cut to what
      // remains, so "%4" at the end is shown as "%4".
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Errorf("invalid URL escape %q", bad);
      }
      // In a host only non-ASCII bytes may be escaped (%25 stands for the "%" of an
      // IPv6 zone), so that an escape cannot smuggle in a separator.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Errorf("invalid URL escape %q", s.substr(i, 3));
      }
      // For "%E9" this is 14 << 4 | 9, or 233. The decoded byte is not examined again, so "%2541"
      // gives "%41" and not "A".
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(c), mode)) {
        return Errorf("invalid character %q in host name", std::string_view(&s[i], 1));
      }
      out += c;
    }
  }
  return out;
}

bool HasCTLByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// Splits "scheme:rest"; no scheme when the text does not begin with one.
Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter, so "1a:b" has none and is returned whole as the rest.
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Anything else ends a would-be scheme: the text is a relative reference.
    return std::pair{std::string_view(), raw};
  }
  return std::pair{std::string_view(), raw};
}

// Accepts nothing at all, or ":" followed by digits. The digits may be absent and their value is
// not checked, so ":" and ":99999" both pass.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the port and then decodes the host with the port still attached, as URL::host keeps both.
// In a bracketed literal the port is looked for only after the last "]", because the colons inside
// belong to the address.
Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Errorf("invalid port %q after host", port);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Errorf("invalid port %q after host", port);
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    if (IsAlnum(static_cast<unsigned char>(c))) return true;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        return true;
      default:
        return false;
    }
  });
}

Result<> ParseAuthority(std::string_view authority, URL& u) {
  // The last "@" ends the userinfo, so "a@b@host" has the host "host" and the user name "a@b".
  size_t at = authority.rfind('@');
  Result<std::string> host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error("invalid userinfo");
  Userinfo user;
  // The first colon separates name and password: "u:p:q" is user "u" with password "p:q". The
  // split comes before decoding, so an escaped "%3A" in the name stays part of the name. Without a
  // colon the password stays unset, which differs from an empty one.
  size_t colon = userinfo.find(':');
  Result<std::string> name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return name.error();
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    Result<std::string> password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password) return password.error();
    user.password = std::move(*password);
  }
  u.user = std::move(user);
  return {};
}

// Sets path and raw_path together, so the two agree. "/a%20b" is what Escape would write and
// leaves raw_path empty; "/a%2Fb" decodes to "/a/b", which Escape writes differently, so the
// original is kept in raw_path.
Result<> SetPath(URL& u, std::string_view escaped) {
  Result<std::string> path = Unescape(escaped, Mode::kPath);
  if (!path) return path.error();
  u.path = std::move(*path);
  u.raw_path = Escape(u.path, Mode::kPath) == escaped ? "" : std::string(escaped);
  return {};
}

// Whether s is a percent-encoding a path could have been written with.
bool ValidEncoded(std::string_view s, Mode mode) {
  // "%" is let through without looking at its digits; EscapedPath runs Unescape afterwards, which
  // rejects a malformed escape. Brackets pass too, though Escape would encode them.
  for (char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        if (ShouldEscape(static_cast<unsigned char>(c), mode)) return false;
    }
  }
  return true;
}

// Does the work for both entry points; via_request selects the strict form, which refuses empty
// text and relative references. Control bytes are refused before anything is split, so no part can
// contain one unescaped.
Result<URL> ParseWithoutFragment(std::string_view raw, bool via_request) {
  if (HasCTLByte(raw)) return Error("invalid control character in URL");
  if (raw.empty() && via_request) return Error("empty url");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = SplitScheme(raw);
  if (!split) return split.error();
  auto [scheme, rest] = *split;
  u.scheme = ToLower(scheme);

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    // With a scheme but no slash, as in "mailto:x", the rest is kept undecoded in opaque, and host
    // and path stay empty.
    if (!u.scheme.empty()) {
      u.opaque.assign(rest);
      return u;
    }
    if (via_request) return Error("invalid URI for request");
    // "a:b/c" without a scheme would read back as scheme "a".
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || (!via_request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Result<> r = ParseAuthority(authority, u); !r) return r.error();
  }
  if (Result<> r = SetPath(u, rest); !r) return r.error();
  return u;
}

Error ParseError(std::string_view raw, const Error& err) { return Errorf("parse %q: %w", raw, err); }

// Joins ref to base and normalizes the result, working on escaped text so that an escaped slash
// does not count as a separator. A relative ref replaces what follows the last slash of base:
// "/a/b/d" and "../c" join to "/a/b/../c", which comes out as "/a/c". Empty input stays empty; any
// other result begins with "/".
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full.assign(base);
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    full.assign(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full.append(ref);
  } else {
    full.assign(ref);
  }
  if (full.empty()) return "";

  // Removes "." and ".." segments; a path never climbs above its root.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst.assign(1, '/');
      // Nothing is left to remove, so ".." leaves dst at the root. Setting first keeps the next
      // element from adding a second slash: "/../x" becomes "/x".
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst.append(elem);
      first = false;
    }
  }
  // A path ending in a dot segment names a directory, so it keeps a final slash: "/a/b/." becomes
  // "/a/b/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

std::string UserinfoString(const Userinfo& user) {
  std::string s = Escape(user.username, Mode::kUserPassword);
  if (user.password) s += ":" + Escape(*user.password, Mode::kUserPassword);
  return s;
}

// Reads pairs into values; returns the first error met, after reading the rest.
std::optional<Error> ParseQueryInto(std::string_view query, Values& values) {
  // A bad pair is skipped and reading goes on, so the caller may use what was read (URL::Query) or
  // reject it all (ParseQuery). In "a=1&b&c=%zz&d=4", a, b and d are stored, b with an empty
  // value, and the error is about c.
  std::optional<Error> first_error;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first_error) first_error = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    Result<std::string> key = QueryUnescape(pair.substr(0, eq));
    Result<std::string> value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      if (!first_error) first_error = !key ? key.error() : value.error();
      continue;
    }
    values.Add(std::move(*key), std::move(*value));
  }
  return first_error;
}

}  // namespace

void Values::Add(std::string key, std::string value) { values_[std::move(key)].push_back(std::move(value)); }

void Values::Set(std::string key, std::string value) { values_[std::move(key)] = {std::move(value)}; }

void Values::Del(const std::string& key) { values_.erase(key); }

std::string Values::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return "";
  return it->second.front();
}

// Returns null for an absent key. The pointer leads into values_: adding other keys leaves it
// valid, deleting this key does not.
const std::vector<std::string>* Values::All(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, list] : values_) {
    std::string escaped_key = QueryEscape(key);
    for (const std::string& value : list) {
      // Each pair writes at least "=", so out is empty only before the first one, even when key
      // and value are both empty.
      if (!out.empty()) out += '&';
      out += escaped_key;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

// Cuts at the last colon only if a port follows it. "[::1]:80" loses ":80" and then its brackets;
// in "[::1]" the text after the last colon is "1]", which is no port, so only the brackets go.
std::string URL::Hostname() const {
  std::string_view h = host;
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(h.substr(colon))) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::EscapedPath() const {
  // raw_path counts only while it still decodes to path. Code that changes path alone therefore
  // gets the new path's default encoding, not the stale text.
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    Result<std::string> p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  // Escape would turn the "*" of a server-wide request into "%2A".
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    // An opaque part starting with "//" would read as a path on the request line, so the scheme is
    // put back to make it absolute.
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) buf += scheme + ":";
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!host.empty() || !path.empty() || user) buf += "//";
      if (user) buf += UserinfoString(*user) + "@";
      if (!host.empty()) buf += Escape(host, Mode::kHost);
    }
    std::string p = EscapedPath();
    // Keeps a path without a leading slash from running into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += '/';
    if (buf.empty()) {
      // A first segment with a colon would read back as a scheme.
      if (p.substr(0, p.find('/')).find(':') != std::string::npos) buf += "./";
    }
    buf += p;
  }
  if (force_query || !raw_query.empty()) buf += "?" + raw_query;
  if (!fragment.empty()) buf += "#" + Escape(fragment, Mode::kFragment);
  return buf;
}

std::string URL::Redacted(std::string_view mask) const {
  if (!user || !user->password) return String();
  URL copy = *this;
  copy.user->password.reset();
  std::string text = copy.String();
  // The user name is escaped, so the first "@" after "//" ends it.
  const size_t at = text.find('@', text.find("//"));
  if (at != std::string::npos) text.insert(at, ":" + std::string(mask));
  return text;
}

Values URL::Query() const {
  Values values;
  ParseQueryInto(raw_query, values);
  return values;
}

URL URL::ResolveReference(const URL& ref) const {
  // Starts from ref, so its query and fragment carry over, and fills in from the base what ref
  // leaves out. How much that is depends on the first part ref does have: scheme or authority,
  // then path, then query.
  URL u = ref;
  if (ref.scheme.empty()) u.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    // An absolute reference or a network-path one keeps its own authority. SetPath
    // cannot fail here or below: EscapedPath is a valid escaping, and resolving only
    // drops whole segments of it.
    (void)SetPath(u, ResolvePath(ref.EscapedPath(), ""));
    return u;
  }
  // Parse sets opaque only together with a scheme, which the branch above handles; this is for a
  // ref whose fields were filled in directly.
  if (!ref.opaque.empty()) {
    u.user.reset();
    u.host.clear();
    u.path.clear();
    return u;
  }
  // A ref with neither path nor query points into the base document, so it takes the base's query,
  // and the base's fragment unless it has its own.
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    u.raw_query = raw_query;
    if (ref.fragment.empty()) u.fragment = fragment;
  }
  u.host = host;
  u.user = user;
  (void)SetPath(u, ResolvePath(EscapedPath(), ref.EscapedPath()));
  return u;
}

Result<URL> Parse(std::string_view raw) {
  // The fragment is cut off first, so a "?" or "/" after the "#" cannot be taken for a query or a
  // path.
  size_t hash = raw.find('#');
  std::string_view without = raw.substr(0, hash);
  Result<URL> u = ParseWithoutFragment(without, false);
  if (!u) return ParseError(without, u.error());
  if (hash == std::string_view::npos) return u;
  Result<std::string> fragment = Unescape(raw.substr(hash + 1), Mode::kFragment);
  if (!fragment) return ParseError(raw, fragment.error());
  u->fragment = std::move(*fragment);
  return u;
}

Result<URL> ParseRequestURI(std::string_view raw) {
  Result<URL> u = ParseWithoutFragment(raw, true);
  if (!u) return ParseError(raw, u.error());
  return u;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

Result<Values> ParseQuery(std::string_view query) {
  Values values;
  // The fields read before and after the error are discarded with values; URL::Query keeps them.
  if (std::optional<Error> err = ParseQueryInto(query, values)) return *err;
  return values;
}

bool IsLoopbackHost(std::string_view hostname) {
  const std::string h = ToLower(hostname);
  if (h == "localhost") return true;
  // Text that is not an address gives an empty result here and so counts as not loopback.
  std::optional<inet::Address> a = inet::ParseAddress(h);
  return a && a->IsLoopback();
}

}  // namespace platform::url
