/*
 * Signs requests with AWS Signature Version 4, either in the query (Presign) or in headers to add
 * (Sign). Both write the request as one canonical text, hash it into a string to sign, and sign
 * that with a key derived from the secret access key. The X-Amz fields must be in place before the
 * canonical text is built, and the signature joins afterwards, since it cannot cover itself. One
 * timestamp serves the whole call, so the day in the scope agrees with the date sent.
 */
#include "platform/crypto/sigv4.h"

#include <algorithm>
#include <cctype>

#include "platform/base/strings.h"
#include "platform/base/timefmt.h"
#include "platform/crypto/digest.h"

namespace platform::sigv4 {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Trims and folds runs of white space to one space, as the canonical form wants.
std::string TrimAll(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // The space is only noted here and written before the next character, so white space at
      // either end vanishes: "  a   b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// The host as signed: a port that the scheme implies is left out, as HTTP clients
// leave it out of the Host header they send.
std::string SignedHost(const Request& r) {
  const std::string& h = r.host;
  const size_t colon = h.rfind(':');
  // A "]" after the last colon means the colon is inside an IPv6 address, as in "[::1]", and no
  // port follows.
  if (colon == std::string::npos || h.find(']', colon) != std::string::npos) return h;
  std::string_view port = std::string_view(h).substr(colon + 1);
  if ((r.scheme == "https" && port == "443") || (r.scheme == "http" && port == "80")) return h.substr(0, colon);
  return h;
}

std::string CanonicalQuery(const Fields& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(UriEncode(k), UriEncode(v));
  // Sorting comes after encoding because encoding can change the order: "a/" sorts after "a-" as
  // it stands, but before it as "a%2F". Equal names are ordered by value.
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k;
    // The "=" is written for an empty value too, so a bare name "x" is signed as "x=".
    out.push_back('=');
    out += v;
  }
  return out;
}

// Both strings come from one pass over the same sorted list, so the names always match the lines.
struct CanonicalHeaders {
  std::string text;     // "name:value\n" lines
  std::string signed_;  // "name;name"
};

CanonicalHeaders Canonicalize(const Request& r, const Fields& extra) {
  std::vector<std::pair<std::string, std::string>> all;
  all.emplace_back("host", SignedHost(r));
  for (const auto& [k, v] : r.headers) all.emplace_back(ToLower(k), TrimAll(v));
  for (const auto& [k, v] : extra) all.emplace_back(ToLower(k), TrimAll(v));
  // The sort must be stable: values of a repeated name are joined in the order they were given,
  // request headers before `extra`.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  CanonicalHeaders out;
  for (size_t i = 0; i < all.size(); ++i) {
    // Names are already in lower case and sorted, so repeats are neighbours. After "x-a:1\n", a
    // second x-a with value 2 replaces the newline by a comma and gives "x-a:1,2\n"; the name is
    // listed once in `signed_`.
    if (i > 0 && all[i].first == all[i - 1].first) {
      out.text.back() = ',';  // repeated names join their values in order
      out.text += all[i].second + "\n";
      continue;
    }
    out.text += all[i].first + ":" + all[i].second + "\n";
    if (!out.signed_.empty()) out.signed_.push_back(';');
    out.signed_ += all[i].first;
  }
  return out;
}

Result<std::string> SignatureOf(const Credentials& creds, const Scope& scope, std::string_view amz_date,
                                std::string_view canonical_request) {
  Result<std::string> cr_hash = digest::Sha256(canonical_request);
  if (!cr_hash) return cr_hash.error();
  // The first eight characters of the timestamp are the day, YYYYMMDD.
  const std::string date(amz_date.substr(0, 8));
  const std::string credential_scope = date + "/" + scope.region + "/" + scope.service + "/aws4_request";
  const std::string to_sign = std::string(kAlgorithm) + "\n" + std::string(amz_date) + "\n" + credential_scope + "\n" +
                              digest::HexEncode(*cr_hash);
  // Each HMAC result is the key of the next step: day, region, service, then "aws4_request". The
  // order is part of the scheme, and the scope string above must name the same values. The raw
  // digests are chained; only the final signature is written in hex.
  Result<std::string> key = digest::HmacSha256("AWS4" + creds.SecretAccessKey, date);
  for (const std::string* part : {&scope.region, &scope.service}) {
    // Checks the step before this one; the result of the last round is checked after the loop.
    if (!key) return key.error();
    key = digest::HmacSha256(*key, *part);
  }
  if (!key) return key.error();
  key = digest::HmacSha256(*key, "aws4_request");
  if (!key) return key.error();
  Result<std::string> sig = digest::HmacSha256(*key, to_sign);
  if (!sig) return sig.error();
  return digest::HexEncode(*sig);
}

Result<std::string> CanonicalRequest(const Request& r, const Fields& query, const CanonicalHeaders& headers) {
  Result<std::string> body_hash = digest::Sha256(r.body);
  if (!body_hash) return body_hash.error();
  // `headers.text` already ends in a newline, so the one added here makes the blank line that
  // separates the headers from the list of their names.
  return r.method + "\n" + UriEncode(r.path.empty() ? "/" : r.path, true) + "\n" + CanonicalQuery(query) + "\n" +
         headers.text + "\n" + headers.signed_ + "\n" + digest::HexEncode(*body_hash);
}

// The session token is not checked, since long-term credentials have none; the callers add it only
// when it is set.
Result<> CheckCredentials(const Credentials& creds) {
  if (creds.AccessKeyID.empty() || creds.SecretAccessKey.empty()) {
    return Error("credentials have no access key ID or no secret access key");
  }
  return {};
}

}  // namespace

std::string AmzDate(std::chrono::system_clock::time_point when) { return FormatUTC(when, UTCLayout::kISO8601Basic); }

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, because isalnum must not get a negative value and `c >> 4` is used as an index.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits come first: a space, 0x20, becomes "%20". The hex digits must be upper
      // case, as the signature covers this text.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string RequestURL(const Request& request) {
  // Path and query are encoded as in the canonical request, so the URL carries what was signed.
  // The host is written as given, even with a port that SignedHost leaves out.
  std::string url = request.scheme + "://" + request.host + UriEncode(request.path.empty() ? "/" : request.path, true);
  if (!request.query.empty()) {
    url.push_back('?');
    bool first = true;
    for (const auto& [k, v] : request.query) {
      if (!first) url.push_back('&');
      first = false;
      url += UriEncode(k) + "=" + UriEncode(v);
    }
  }
  return url;
}

Result<std::string> Presign(const Request& request, const Credentials& creds, const Scope& scope,
                            std::chrono::system_clock::time_point when, std::chrono::seconds expires) {
  if (Result<> ok = CheckCredentials(creds); !ok) return ok.error();
  const std::string amz_date = AmzDate(when);
  // Only the host and the request's own headers are signed here; whoever uses the URL must send
  // those same headers.
  const CanonicalHeaders headers = Canonicalize(request, {});
  Fields query = request.query;
  query.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  query.emplace_back("X-Amz-Credential", creds.AccessKeyID + "/" + amz_date.substr(0, 8) + "/" + scope.region + "/" +
                                             scope.service + "/aws4_request");
  query.emplace_back("X-Amz-Date", amz_date);
  query.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
  query.emplace_back("X-Amz-SignedHeaders", headers.signed_);
  // Added before the canonical request is built, so the signature covers the token as well.
  if (!creds.SessionToken.empty()) query.emplace_back("X-Amz-Security-Token", creds.SessionToken);

  Result<std::string> canonical = CanonicalRequest(request, query, headers);
  if (!canonical) return canonical.error();
  Result<std::string> signature = SignatureOf(creds, scope, amz_date, *canonical);
  if (!signature) return signature.error();

  Request out = request;
  out.query = std::move(query);
  // This order does not affect the signature, as CanonicalQuery sorts its own encoded copy.
  std::sort(out.query.begin(), out.query.end());
  // The query holds at least the X-Amz fields by now, so "&" is right even when the request had
  // none.
  return RequestURL(out) + "&X-Amz-Signature=" + *signature;
}

Result<Fields> Sign(const Request& request, const Credentials& creds, const Scope& scope,
                    std::chrono::system_clock::time_point when) {
  if (Result<> ok = CheckCredentials(creds); !ok) return ok.error();
  const std::string amz_date = AmzDate(when);
  Fields added{{"X-Amz-Date", amz_date}};
  if (!creds.SessionToken.empty()) added.emplace_back("X-Amz-Security-Token", creds.SessionToken);
  // The new headers are signed along with the request's own, so the caller must send both sets
  // with the values signed.
  const CanonicalHeaders headers = Canonicalize(request, added);
  Result<std::string> canonical = CanonicalRequest(request, request.query, headers);
  if (!canonical) return canonical.error();
  Result<std::string> signature = SignatureOf(creds, scope, amz_date, *canonical);
  if (!signature) return signature.error();
  // Appended after signing, so the signature does not cover it and its name is missing from
  // SignedHeaders. The day, region and service must match the scope used in SignatureOf.
  added.emplace_back("Authorization", std::string(kAlgorithm) + " Credential=" + creds.AccessKeyID + "/" +
                                          amz_date.substr(0, 8) + "/" + scope.region + "/" + scope.service +
                                          "/aws4_request, SignedHeaders=" + headers.signed_ +
                                          ", Signature=" + *signature);
  return added;
}

}  // namespace platform::sigv4
