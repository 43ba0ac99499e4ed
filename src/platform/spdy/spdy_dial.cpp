// The dial of a SPDY session: libcurl connects (TCP, a proxy's CONNECT tunnel, TLS)
// and we then send the HTTP/1.1 upgrade ourselves over that connection.
#include "platform/spdy/internal/spdy_dial.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/net/connect.h"
#include "platform/net/socket.h"
#include "platform/net/url.h"
#include "platform/yaml/json.h"

namespace platform::spdy {

namespace {

// One budget covers the whole upgrade. The deadline is fixed before connecting, so a connect that
// takes 12 seconds leaves 18 for sending the request and reading the answer.
constexpr auto kDialTimeout = std::chrono::seconds(30);
// Checked before a further read, so the head can overshoot it by up to one 16 KiB read buffer.
constexpr std::size_t kMaxAnswerHead = 64u << 10;
constexpr std::size_t kMaxAnswerBody = 1u << 20;

// The connection libcurl made, as the session's transport.
class ConnectionTransport final : public Transport {
 public:
  explicit ConnectionTransport(std::unique_ptr<http::Connection> c) : c_(std::move(c)) {}
  net::Socket::Native Handle() const override { return c_->Fd(); }
  Result<std::size_t> Recv(std::span<char> buf) override { return c_->Recv(buf); }
  Result<std::size_t> Send(std::span<const char> data) override { return c_->Send(data); }

 private:
  std::unique_ptr<http::Connection> c_;
};

using Clock = std::chrono::steady_clock;

// Recomputes the time left on each round, because Poll may report nothing ready and must not
// restart the full wait. The cast truncates, so less than a millisecond left already counts as
// timed out.
Result<> WaitReady(net::Socket::Native socket, unsigned want, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error("timed out waiting for the server's answer");
    net::PollEntry wait{socket, want, 0};
    Result<int> ready = net::Poll(std::span(&wait, 1), static_cast<int>(left.count()));
    if (!ready) return ready.error();
    if (*ready > 0) return {};
  }
}

// Sends first and polls only when the transport would block, so the deadline matters just while
// waiting. A partial send drops the bytes taken and goes round again.
Result<> SendAll(Transport& t, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    Result<std::size_t> n = t.Send(data);
    if (!n) return n.error();
    if (*n == 0) {
      if (Result<> w = WaitReady(t.Handle(), net::kWritable, deadline); !w) return w;
      continue;
    }
    data.remove_prefix(*n);
  }
  return {};
}

// Appends what the transport has; false at the end of the connection.
Result<bool> RecvSome(Transport& t, std::string& into, Clock::time_point deadline) {
  char buf[16384];
  for (;;) {
    // Reading comes before polling because a TLS layer can hold bytes it has already decrypted,
    // and the socket would not show those as readable.
    Result<std::size_t> n = t.Recv(buf);
    if (!n) {
      // The end of the connection is a result and not an error, since its meaning depends on the
      // caller: DialUpgrade fails on it while waiting for the head, and ReadBody takes it as the
      // end of the body.
      if (Is(n.error(), ErrEOF)) return false;
      return n.error();
    }
    if (*n > 0) {
      into.append(buf, *n);
      return true;
    }
    if (Result<> w = WaitReady(t.Handle(), net::kReadable, deadline); !w) return w.error();
  }
}

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // names lower-case
  std::string rest;                                         // bytes after the head
  // Names must be passed in lower case. The first of repeated fields wins, and a missing field
  // looks the same as an empty one.
  std::string Get(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return {};
  }
};

Result<Answer> ParseHead(std::string_view head) {
  Answer a;
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // The shortest status line accepted is "HTTP/1.1 101": 12 characters, with the space at index 8
  // and the code at 9 to 11. The reason phrase is optional.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') {
    return Errorf("malformed HTTP response %q", std::string(line.substr(0, 64)));
  }
  std::string_view code = line.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Errorf("malformed HTTP status code %q", std::string(code));
  }
  a.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    // The caller cuts the head before its blank line, so the last field has no line break of its
    // own. Moving pos past head.size() then ends the loop.
    if (end == std::string_view::npos) end = head.size();
    std::string_view field = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    a.fields.emplace_back(ToLower(TrimSpace(field.substr(0, colon))), TrimSpace(field.substr(colon + 1)));
  }
  return a;
}

// The body of an answer that refused the upgrade, as far as the server sends it.
Result<std::string> ReadBody(Transport& t, const Answer& a, Clock::time_point deadline) {
  // The read that completed the head may have brought part of the body along, so decoding starts
  // with those bytes.
  std::string body = a.rest;
  std::string length = a.Get("content-length");
  // Chunked coding takes precedence over a Content-Length, as HTTP/1.1 requires.
  bool chunked = ToLower(a.Get("transfer-encoding")).find("chunked") != std::string::npos;
  if (!chunked && !length.empty()) {
    std::size_t want = 0;
    for (char c : length) {
      if (c < '0' || c > '9') return Errorf("malformed Content-Length %q", length);
      want = want * 10 + static_cast<std::size_t>(c - '0');
      // Clamping inside the loop keeps want from overflowing on long numbers while the remaining
      // digits are still checked. For "20000000" it is cut to 1048576 at the seventh digit and
      // again at the eighth.
      if (want > kMaxAnswerBody) want = kMaxAnswerBody;
    }
    while (body.size() < want) {
      Result<bool> more = RecvSome(t, body, deadline);
      if (!more) return more.error();
      if (!*more) break;
    }
    body.resize(std::min(body.size(), want));
    return body;
  }
  if (!chunked) {
    // With neither a length nor chunks, the body runs until the server closes the connection or
    // the size limit is reached.
    for (;;) {
      if (body.size() >= kMaxAnswerBody) break;
      Result<bool> more = RecvSome(t, body, deadline);
      if (!more) return more.error();
      if (!*more) break;
    }
    if (body.size() > kMaxAnswerBody) body.resize(kMaxAnswerBody);
    return body;
  }
  // raw holds the undecoded bytes, pos is where the next chunk header starts, and out collects the
  // decoded data. Reads append to raw, so pos stays valid.
  std::string raw = std::move(body), out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t eol;
    while ((eol = raw.find("\r\n", pos)) == std::string::npos) {
      if (raw.size() - pos > 1024) return Error("malformed chunked body");
      Result<bool> more = RecvSome(t, raw, deadline);
      if (!more) return more.error();
      if (!*more) return out;
    }
    std::size_t size = 0;
    std::string_view hex = std::string_view(raw).substr(pos, eol - pos);
    // A chunk extension after ';' is ignored.
    hex = hex.substr(0, hex.find(';'));
    if (hex.empty()) return Error("malformed chunked body");
    for (char c : hex) {
      int d = std::isxdigit(static_cast<unsigned char>(c))
                  ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (ToLower(c) - 'a' + 10))
                  : -1;
      // Testing size before the multiplication keeps it from overflowing: it is at most 1048576
      // there. "1f4" goes 1, 31, 500.
      if (d < 0 || size > kMaxAnswerBody) return Error("malformed chunked body");
      size = size * 16 + static_cast<std::size_t>(d);
    }
    // A zero size is the last chunk, and trailers after it are left unread. A chunk that would
    // pass the limit is left out whole.
    if (size == 0 || out.size() + size > kMaxAnswerBody) return out;
    pos = eol + 2;
    // The two extra bytes are the line break that follows a chunk's data.
    while (raw.size() < pos + size + 2) {
      Result<bool> more = RecvSome(t, raw, deadline);
      if (!more) return more.error();
      if (!*more) {
        // The connection ended inside a chunk; the part that came is still worth showing.
        out.append(raw, pos, std::string::npos);
        return out;
      }
    }
    out.append(raw, pos, size);
    pos += size + 2;
  }
}

// What to show of a refusal: the message of a Kubernetes Status object, else the
// body's text.
std::string RefusalMessage(const std::string& body) {
  if (Result<nlohmann::json> j = ParseJSON(body); j && j->is_object()) {
    auto kind = j->find("kind"), message = j->find("message");
    if (kind != j->end() && *kind == "Status" && message != j->end() && message->is_string()) {
      return Excerpt(message->get<std::string>());
    }
  }
  return Excerpt(TrimSpace(body));
}

bool HeaderValid(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

// Checks the options before connecting, so bad input sends nothing. It then connects, writes the
// request, reads up to the blank line and accepts just a 101 that names SPDY/3.1 and, if protocols
// were offered, one of them.
Result<Upgraded> DialUpgrade(const DialOptions& options) {
  Result<url::URL> u = url::Parse(options.url);
  if (!u) return u.error();
  if ((u->scheme != "https" && u->scheme != "http") || u->Hostname().empty()) {
    return Errorf("unsupported URL %q for a SPDY upgrade", u->Redacted());
  }
  // Header injection through the method, token or protocol names would let a value
  // write requests of its own on the connection.
  if (options.method.empty() || !std::all_of(options.method.begin(), options.method.end(),
                                             [](char c) { return std::isupper(static_cast<unsigned char>(c)); })) {
    return Errorf("invalid method %q", options.method);
  }
  // The message leaves out the token itself, as the header promises for errors.
  if (!HeaderValid(options.bearer_token)) return Error("the bearer token contains line breaks");
  for (const std::string& p : options.protocols) {
    if (!HeaderValid(p)) return Errorf("invalid protocol name %q", p);
  }

  const Clock::time_point deadline = Clock::now() + kDialTimeout;
  url::URL target = *u;
  // Credentials in the URL are dropped, not turned into a header: the Authorization line below
  // comes from bearer_token alone.
  target.user.reset();
  target.fragment.clear();
  auto connected = http::Connect({.target = target,
                                  .ca_pem = options.ca_pem,
                                  .proxy_from_environment = options.proxy_from_environment,
                                  .timeout = kDialTimeout});
  if (!connected) return Errorf("%s %q: %v", options.method, target.Redacted(), connected.error());
  auto transport = std::make_unique<ConnectionTransport>(std::move(*connected));

  std::string request = options.method + " " + target.RequestURI() + " HTTP/1.1\r\n";
  request += "Host: " + target.host + "\r\n";
  request += "User-Agent: kubectl-kestrel\r\n";
  if (!options.bearer_token.empty()) request += "Authorization: Bearer " + options.bearer_token + "\r\n";
  for (const std::string& p : options.protocols) request += "X-Stream-Protocol-Version: " + p + "\r\n";
  request += "Connection: Upgrade\r\nUpgrade: SPDY/3.1\r\nContent-Length: 0\r\n\r\n";
  if (Result<> sent = SendAll(*transport, request, deadline); !sent) {
    return Errorf("%s %q: %v", options.method, target.Redacted(), sent.error());
  }

  std::string got;
  std::size_t head_end;
  while ((head_end = got.find("\r\n\r\n")) == std::string::npos) {
    if (got.size() > kMaxAnswerHead) return Error("unable to upgrade connection: the server's answer is too large");
    Result<bool> more = RecvSome(*transport, got, deadline);
    if (!more) return Errorf("%s %q: %v", options.method, target.Redacted(), more.error());
    if (!*more) return Errorf("%s %q: connection closed before the server answered", options.method, target.Redacted());
  }
  Result<Answer> answer = ParseHead(std::string_view(got).substr(0, head_end));
  if (!answer) return Errorf("%s %q: %v", options.method, target.Redacted(), answer.error());
  // After a 101 these bytes are the first SPDY data and must reach Session::Start as `buffered`,
  // or the session would begin in mid-stream. After a refusal they are the start of the body.
  answer->rest = got.substr(head_end + 4);

  // Both headers are searched without regard to case, because Connection may be a list such as
  // "keep-alive, Upgrade".
  if (answer->status != 101 || ToLower(answer->Get("connection")).find("upgrade") == std::string::npos ||
      ToLower(answer->Get("upgrade")).find("spdy/3.1") == std::string::npos) {
    std::string body;
    // A 101 has no HTTP body, and reading for one could wait until the deadline.
    if (answer->status != 101) {
      Result<std::string> read = ReadBody(*transport, *answer, deadline);
      // A body that cannot be read does not hide the refusal, which is then reported without the
      // server's text.
      if (read) body = std::move(*read);
    }
    return Errorf("unable to upgrade connection: %s", RefusalMessage(body));
  }
  std::string protocol = answer->Get("x-stream-protocol-version");
  // Without offered protocols whatever the server names is accepted. Otherwise the match is exact,
  // including case.
  if (!options.protocols.empty() &&
      std::find(options.protocols.begin(), options.protocols.end(), protocol) == options.protocols.end()) {
    std::string offered;
    for (const std::string& p : options.protocols) offered += (offered.empty() ? "" : ", ") + p;
    return Errorf("unable to negotiate protocol: client supports %q, server returned %q", offered, protocol);
  }
  return Upgraded{std::move(transport), std::move(answer->rest), std::move(protocol)};
}

}  // namespace platform::spdy
