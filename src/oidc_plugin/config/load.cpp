// Fetching login configurations and reading their documents.
#include "crd/clientconfig/document.h"
#include "crd/clientconfig/v1alpha1/codec.h"
#include "crd/clientconfig/v2alpha1/codec.h"
#include "oidc_plugin/config/config.h"
#include "platform/base64.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/osfile.h"
#include "platform/url.h"

namespace oidc_plugin::config {

namespace v1alpha1 = crd::clientconfig::v1alpha1;
namespace v2alpha1 = crd::clientconfig::v2alpha1;
using platform::Errorf;
using platform::Result;

Result<std::string> FetchConfigFromPath(std::string_view path, bool insecure_skip_verify) {
  if (path.empty()) return platform::Error("config path found empty");
  if (!path.starts_with("http://") && !path.starts_with("https://")) {
    auto data = platform::osfile::ReadFile(std::string(path));
    if (!data) return Errorf("unable to read local config file: %v", data.error());
    return data;
  }
  // Parsing first reports a malformed URL as such, before any request is sent.
  if (auto parsed = platform::url::ParseRequestURI(path); !parsed) {
    return Errorf("unable to parse config URL (%s) with error: %v", path, parsed.error());
  }
  // Skipping verification was asked for this request alone, so it gets a client of its
  // own and the process-wide trust and proxies stay as they are.
  auto response = insecure_skip_verify ? platform::http::NewInsecureClient().Get(path)
                                       : platform::http::DefaultClient().Get(path);
  if (!response) return Errorf("unsuccessful get request to config URL (%s) with error: %v", path, response.error());
  // Exactly 200 counts as success, so even a 204 is an error and its body never reaches the YAML
  // reader.
  if (response->status_code != 200) {
    return Errorf("get request to config URL (%s) got abnormal status code %d", path, response->status_code);
  }
  // The body is a member of response, not a local of its own, so without std::move it would be
  // copied into the result.
  return std::move(response->body);
}

// An empty certificate means nothing to add and succeeds without touching the roots. Otherwise the
// system roots are loaded before decoding, so a failure there is reported ahead of a bad
// certificate.
Result<> AddCertToTrustedRoot(std::string_view cert_base64, std::string_view label) {
  if (cert_base64.empty()) return {};
  if (auto roots = platform::http::LoadSystemRoots(); !roots) {
    return Errorf("could not get system cert pool: %v", roots.error());
  }
  auto pem = platform::base64::StdDecode(cert_base64, /*ignore_newlines=*/true);
  if (!pem) return Errorf("unable to decode %s certificate: %v", label, pem.error());
  auto added = platform::http::AddTrustedCertificates(*pem);
  if (!added) return Errorf("could not get system cert pool: %v", added.error());
  // Adding nothing is not an error to the call above, so text that decodes but yields no
  // certificate has to be caught by its count.
  if (*added == 0) return Errorf("could not append %s CA certificate to certificate pool", label);
  return {};
}

// Reads one document in two passes: the type header first, then the full decode with the codec of
// that version. Callers receive v2alpha1 whichever version was written, so code after this point
// needs to know one shape only.
Result<v2alpha1::ClientConfig> readCluster(std::string_view document) {
  auto doc = crd::clientconfig::ReadDocument(document);
  if (!doc) return Errorf("unable to unmarshal data to detect APIVersion type of ClientConfig : %v", doc.error());
  auto type = crd::clientconfig::DecodeTypeMeta(*doc);
  if (!type) return Errorf("unable to unmarshal data to detect APIVersion type of ClientConfig : %v", type.error());
  if (type->APIVersion == v2alpha1::APIVersion()) {
    auto config = v2alpha1::DecodeClientConfig(*doc);
    if (!config) return Errorf("unable to unmarshal v2alpha1 ClientConfig: %v", config.error());
    // A single method leaves no choice, so its name replaces whatever preference the document
    // held. With none or several, the decoded value stays.
    if (config->Spec.AuthMethods && config->Spec.AuthMethods->size() == 1) {
      config->Spec.PreferredAuthentication = config->Spec.AuthMethods->front().Name;
    }
    return config;
  }
  if (type->APIVersion == v1alpha1::APIVersion()) {
    auto old = v1alpha1::DecodeClientConfig(*doc);
    if (!old) return Errorf("unable to unmarshal v1alpha1 ClientConfig: %v", old.error());
    return upgradeFromV1alpha1(*old);
  }
  return Errorf("unsupported APIVersion %s", type->APIVersion);
}

// All or nothing: one bad document fails the whole list. The index in the message counts from
// zero, so a failure in the second document reads "ClientConfig 1".
Result<std::vector<v2alpha1::ClientConfig>> ParseClientConfigList(std::string_view path) {
  auto data = FetchConfigFromPath(path, false);
  if (!data) return Errorf("unable to parse ClientConfig List: %v", data.error());
  // The pieces are views into *data, so data must stay alive and unchanged until the loop ends.
  std::vector<std::string_view> pieces = SplitDocuments(*data);
  std::vector<v2alpha1::ClientConfig> configs;
  configs.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto config = readCluster(pieces[i]);
    if (!config) return Errorf("unable to parse ClientConfig %d in file : %v", i, config.error());
    configs.push_back(std::move(*config));
  }
  return configs;
}

// The whole list is parsed before the search, so a broken document fails the lookup even when the
// wanted cluster stands before it. Names must match exactly, and the first of several equal names
// wins.
Result<v2alpha1::ClientConfig> ReadClientConfig(std::string_view path, std::string_view cluster) {
  auto configs = ParseClientConfigList(path);
  if (!configs) return Errorf("unable to parse ClientConfig file: %v", configs.error());
  for (auto& config : *configs) {
    if (config.Spec.Name == cluster) return std::move(config);
  }
  return Errorf("unable to find %s cluster in config file", cluster);
}

}  // namespace oidc_plugin::config
