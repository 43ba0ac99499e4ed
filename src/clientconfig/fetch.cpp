// Fetching login configurations and trusting extra certificates.
#include "clientconfig/load.h"
#include "platform/base/base64.h"
#include "platform/base/format.h"
#include "platform/base/osfile.h"
#include "platform/net/http.h"
#include "platform/net/url.h"

namespace clientconfig {

using platform::Errorf;
using platform::Result;

Result<std::string> FetchConfigFromPath(std::string_view path, bool insecure_skip_verify) {
  if (path.empty()) return platform::Error("config path found empty");
  if (!path.starts_with("http://") && !path.starts_with("https://")) {
    auto data = platform::osfile::ReadFile(std::string(path), kMaxLoginConfigBytes);
    if (!data) return Errorf("unable to read local config file: %v", data.error());
    return data;
  }
  if (auto parsed = platform::url::ParseRequestURI(path); !parsed) {
    return Errorf("unable to parse config URL (%s) with error: %v", path, parsed.error());
  }
  // Skipping verification was asked for this request alone, so it gets a client of its
  // own and the process-wide trust and proxies stay as they are.
  platform::http::Request request;
  request.url = std::string(path);
  request.max_body_bytes = kMaxLoginConfigBytes;
  auto response = insecure_skip_verify ? platform::http::NewInsecureClient().Do(request)
                                       : platform::http::DefaultClient().Do(request);
  if (!response) {
    // The client reads the body with the headers; a failure after they arrived is
    // the body's, and is reported as such.
    if (platform::Is(response.error(), platform::http::ErrReadingBody())) {
      return Errorf("unable to read body of response from config URL (%s) with error: %v", path, response.error());
    }
    return Errorf("unsuccessful get request to config URL (%s) with error: %v", path, response.error());
  }
  if (response->status_code != 200) {
    return Errorf("get request to config URL (%s) got abnormal status code %d", path, response->status_code);
  }
  return std::move(response->body);
}

const Result<std::string>& LoginConfigSource::Text(bool insecure_skip_verify) const {
  if (!text_ || (unchecked_ && !insecure_skip_verify)) {
    text_ = FetchConfigFromPath(location_, insecure_skip_verify);
    unchecked_ = insecure_skip_verify && location_.starts_with("https://");
  }
  return *text_;
}

Result<> AddCertToTrustedRoot(std::string_view cert_base64, std::string_view label) {
  if (cert_base64.empty()) return {};
  auto pem = platform::base64::StdDecode(cert_base64);
  if (!pem) return Errorf("unable to decode %s certificate: %v", label, pem.error());
  return platform::http::TrustPEM(*pem, label);
}

}  // namespace clientconfig
