// AWS Signature Version 4: signing a request with an Authorization header, and
// pre-signing it into a URL that carries the signature in its query.
//
// The signer is deliberately literal: it signs exactly the method, path, query,
// headers and body it is given, so what goes on the wire and what was signed cannot
// drift apart.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace platform::sigv4 {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for long-term keys
};

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string host;        // "host" or "host:port", as in the URL
  std::string path = "/";  // decoded
  Fields query;            // decoded names and values
  Fields headers;          // signed along with host
  std::string body;
};

// Who signs and for what: the credential scope.
struct Scope {
  std::string region;
  std::string service;
};

// The URL of `request` with the signature parameters (X-Amz-Algorithm, -Credential,
// -Date, -Expires, -SignedHeaders, -Security-Token when there is a session token, and
// -Signature) added to its query. The request's headers stay headers: the caller must
// send them as they are.
Result<std::string> Presign(const Request& request, const Credentials& creds, const Scope& scope,
                            std::chrono::system_clock::time_point when, std::chrono::seconds expires);

// The headers to add to `request` when it is sent: X-Amz-Date, X-Amz-Security-Token
// when there is a session token, and Authorization.
Result<Fields> Sign(const Request& request, const Credentials& creds, const Scope& scope,
                    std::chrono::system_clock::time_point when);

// "20060102T150405Z": the signing-time format.
std::string AmzDate(std::chrono::system_clock::time_point when);

// RFC 3986 encoding as the signature computes it: everything but letters, digits and
// "-_.~" becomes %XX (upper-case hex); "/" too unless `keep_slash`.
std::string UriEncode(std::string_view s, bool keep_slash = false);

// "https://host/path?query" with the query encoded as UriEncode does, in the given order.
std::string RequestURL(const Request& request);

}  // namespace platform::sigv4
