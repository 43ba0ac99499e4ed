/*
 * Turns the text of a centralized login configuration into a CentralizedLoginConfig and answers
 * lookups on its clusters. Both Parse overloads end in ParseText: the path form wraps its argument
 * in a LoginConfigSource, the source form obtains the text, and ParseText decodes it through the
 * schemas below before checking the certificates. A caller gets either a config whose non-empty
 * certificate fields passed ValidateEncodedCert, or an error.
 */
#include "gatehouse/config.h"

#include "clientconfig/codec.h"
#include "clientconfig/load.h"
#include "platform/base/base64.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/crypto/pem.h"
#include "platform/yaml/yaml.h"

namespace clientconfig::codec {

using gatehouse::CentralizedLoginConfig;

// Each schema pairs a document key with the member that receives its value, so a member added to
// one of these structs is not filled from the document until it is listed here too.
CLIENTCONFIG_SCHEMA(gatehouse::Cluster, F("name", &T::Name), F("server", &T::Server),
                    F("certificateAuthorityData", &T::CertificateAuthorityData));
CLIENTCONFIG_SCHEMA(gatehouse::Metadata, F("creationTimestamp", &T::CreationTimestamp));
CLIENTCONFIG_SCHEMA(gatehouse::Spec, F("gatehouseLoginURI", &T::GatehouseLoginURI), F("cluster", &T::Cluster),
                    F("gatehouseCertificateAuthorityData", &T::GatehouseCertificateAuthorityData));
CLIENTCONFIG_SCHEMA(CentralizedLoginConfig, F("configVersion", &T::ConfigVersion), F("kind", &T::Kind),
                    F("metadata", &T::Metadata), F("spec", &T::Spec));

}  // namespace clientconfig::codec

namespace gatehouse {

using platform::Errorf;
using platform::Result;

Result<Cluster> CentralizedLoginConfig::ReadCluster(std::string_view name) const {
  for (const Cluster& c : Spec.Cluster) {
    // ParseText does not refuse duplicate names, so the earlier of two entries with the same name
    // hides the later one.
    if (c.Name == name) return c;
  }
  return Errorf("unable to find (%s) cluster in login config", name);
}

std::string CentralizedLoginConfig::ListClusters() const {
  std::string text;
  int number = 0;
  for (const Cluster& c : Spec.Cluster) {
    // Names and addresses come from whoever published the configuration.
    text += platform::Sprintf("%d. Cluster: %s Server: %s\n", ++number, platform::Printable(c.Name),
                              platform::Printable(c.Server));
  }
  return text;
}

Result<CentralizedLoginConfig> Parse(std::string_view path, bool insecure_skip_verify) {
  return Parse(clientconfig::LoginConfigSource(std::string(path)), insecure_skip_verify);
}

Result<CentralizedLoginConfig> Parse(const clientconfig::LoginConfigSource& source, bool insecure_skip_verify) {
  const Result<std::string>& data = source.Text(insecure_skip_verify);
  if (!data) return Errorf("unable to parse centralized login config file: %v", data.error());
  return ParseText(*data);
}

Result<CentralizedLoginConfig> ParseText(std::string_view data) {
  // Only the first document of the text is read.
  auto doc = platform::yaml::Parse(data);
  if (!doc) return Errorf("unable to deserialize login config data with error : %v", doc.error());
  auto cfg = clientconfig::codec::DecodeDocument<CentralizedLoginConfig>(*doc);
  if (!cfg) return Errorf("unable to deserialize login config data with error : %v", cfg.error());
  // An empty certificate field is allowed and skips the check; only text that is present has to be
  // valid.
  if (!cfg->Spec.GatehouseCertificateAuthorityData.empty()) {
    if (auto r = ValidateEncodedCert(cfg->Spec.GatehouseCertificateAuthorityData); !r) {
      return Errorf("certificate for Gatehouse is not valid: %w", r.error());
    }
  }
  // One bad certificate fails the whole configuration, even for a person who would log in to a
  // different cluster.
  for (const Cluster& c : cfg->Spec.Cluster) {
    if (c.CertificateAuthorityData.empty()) continue;
    if (auto r = ValidateEncodedCert(c.CertificateAuthorityData); !r) {
      return Errorf("certificate for cluster %q is not valid: %w", c.Name, r.error());
    }
  }
  return cfg;
}

// Two layers of base64 are undone: the outer one yields the PEM text, and the block's body is in
// turn base64 of the DER bytes that ParseCertificate reads. Blocks after the first are not
// examined.
Result<> ValidateEncodedCert(std::string_view text) {
  auto pem = platform::base64::StdDecode(text);
  if (!pem) return Errorf("certificate is not base64 encoded: %w", pem.error());
  std::size_t pos = 0;
  std::optional<platform::pem::Block> block = platform::pem::NextBlock(*pem, pos);
  if (!block) return platform::Error("certificate is not PEM formatted");
  // The block's type label is not looked at: its content must be one certificate.
  auto der = platform::base64::StdDecode(block->body);
  if (!der) return Errorf("certificate is PEM formatted but the block does not hold a CERTIFICATE: %w", der.error());
  if (auto r = platform::pem::ParseCertificate(*der); !r) {
    return Errorf("certificate is PEM formatted but the block does not hold a CERTIFICATE: %w", r.error());
  }
  return {};
}

}  // namespace gatehouse
