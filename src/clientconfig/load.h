// Loading login configurations: a local file or an http(s) URL holding ClientConfig
// documents separated by "\n---\n" lines, read in the version each names and
// upgraded to the current one; and trusting extra CA certificates for the rest of
// the process.
#pragma once

#include <cstddef>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clientconfig/v1alpha1.h"
#include "clientconfig/v2alpha1.h"
#include "platform/base/error.h"

namespace clientconfig {

// The largest login configuration read, from a file, a pipe or a URL: thousands of
// clusters fit, and a runaway source cannot take the memory.
inline constexpr std::size_t kMaxLoginConfigBytes = 8 << 20;

// What stands between two documents of a login configuration.
inline constexpr std::string_view kDocumentSeparator = "\n---\n";

// The apiVersion text of the version every command works on.
const std::string& LatestClientConfigAPIVersion();

// $HOME + "/.config/halyard/kestrel/kubectl-kestrel-config.yaml".
platform::Result<std::string> BuildDefaultPath();

// The bytes of a local file, or of the body of a 200 answer to a GET of an
// http:// or https:// URL (through the process-wide client, or with
// `insecure_skip_verify` through a client that checks no certificate and uses no proxy).
platform::Result<std::string> FetchConfigFromPath(std::string_view path, bool insecure_skip_verify);

// A login configuration's location, read or fetched at most once however often its text
// is asked for: a pipe or a process substitution has its content only once, and a URL
// should be fetched once a run.
class LoginConfigSource {
 public:
  explicit LoginConfigSource(std::string location) : location_(std::move(location)) {}
  const std::string& Location() const { return location_; }
  // FetchConfigFromPath's result on first use and the same (a failure too) afterwards,
  // valid until the next call. Text fetched over https without checking the server's
  // certificate only serves callers that asked for that; any other caller has it fetched
  // again, checked.
  const platform::Result<std::string>& Text(bool insecure_skip_verify = false) const;

 private:
  std::string location_;
  mutable std::optional<platform::Result<std::string>> text_;
  mutable bool unchecked_ = false;
};

// Every document of the configuration, in order; one bad document fails all.
platform::Result<std::vector<clientconfig::v2alpha1::ClientConfig>> ParseClientConfigList(
    const LoginConfigSource& source);
platform::Result<std::vector<clientconfig::v2alpha1::ClientConfig>> ParseClientConfigList(std::string_view path);

// The first cluster of the configuration whose name is `cluster`.
platform::Result<clientconfig::v2alpha1::ClientConfig> ReadClientConfig(const LoginConfigSource& source,
                                                                        std::string_view cluster);
platform::Result<clientconfig::v2alpha1::ClientConfig> ReadClientConfig(std::string_view path,
                                                                        std::string_view cluster);

// Adds the PEM certificates in `cert_base64` (base64 text) to the roots the process-wide
// HTTP client trusts; `label` names them in messages. Empty text changes nothing.
// (PEM text itself goes to platform::http::TrustPEM.)
platform::Result<> AddCertToTrustedRoot(std::string_view cert_base64, std::string_view label);

// One document, read in the version its apiVersion names.
platform::Result<clientconfig::v2alpha1::ClientConfig> ReadCluster(std::string_view document);
// The documents of a configuration text, split at every "\n---\n" with nothing trimmed.
std::vector<std::string_view> SplitDocuments(std::string_view text);

namespace detail {

clientconfig::v2alpha1::ClientConfig UpgradeFromV1alpha1(const clientconfig::v1alpha1::ClientConfig& old);

}  // namespace detail

}  // namespace clientconfig
