// The centralized login's configuration: where the Gatehouse service runs, which CA to
// trust for it, and the clusters a person may log in to. It is only ever read, with
// the login configuration's lenient rules (keys matched without regard to case,
// unknown keys ignored, null or missing leaves a field empty), from the same file,
// pipe or URL sources through the same fetcher.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clientconfig/load.h"
#include "clientconfig/meta.h"
#include "platform/base/error.h"

namespace gatehouse {

struct Cluster {
  std::string Name;
  std::string Server;
  std::string CertificateAuthorityData;  // base64 of PEM; may be empty
};

struct Metadata {
  std::optional<clientconfig::meta::Time> CreationTimestamp;  // nullopt: the zero time
};

struct Spec {
  std::string GatehouseLoginURI;
  std::vector<gatehouse::Cluster> Cluster;
  std::string GatehouseCertificateAuthorityData;  // base64 of PEM; may be empty
};

struct CentralizedLoginConfig {
  std::string ConfigVersion;
  std::string Kind;  // "CentralizedLoginConfig" marks one
  gatehouse::Metadata Metadata;
  gatehouse::Spec Spec;

  // A copy of the first cluster named exactly `name`.
  platform::Result<gatehouse::Cluster> ReadCluster(std::string_view name) const;
  // One line per cluster, numbered from 1: "N. Cluster: NAME Server: SERVER\n".
  std::string ListClusters() const;
};

// Reads the first document at the path or URL and checks its certificates.
platform::Result<CentralizedLoginConfig> Parse(std::string_view path, bool insecure_skip_verify);
// The same for a location that may have been read already.
platform::Result<CentralizedLoginConfig> Parse(const clientconfig::LoginConfigSource& source,
                                               bool insecure_skip_verify);
// The same for a text already read.
platform::Result<CentralizedLoginConfig> ParseText(std::string_view data);

// Base64 of PEM whose first block holds one X.509 certificate.
platform::Result<> ValidateEncodedCert(std::string_view text);

}  // namespace gatehouse
