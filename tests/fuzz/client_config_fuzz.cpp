// libFuzzer target for the login configuration reader: any bytes as the text of a
// login configuration (a file, or the body a URL answered). The documents are split
// and read as ParseClientConfigList does, each one checked as `login` and
// `listclusters` check it. The same text as a cluster's own ClientConfig (what
// `create-login-config` reads from kubectl) must, once written, read back to what was
// written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clientconfig/codec.h"
#include "clientconfig/create_login_config.h"
#include "clientconfig/document.h"
#include "clientconfig/load.h"
#include "clientconfig/v2alpha1_codec.h"
#include "clientconfig/validate.h"
#include "fuzz_check.h"

namespace cc = clientconfig;

namespace {

// A configuration written and read again has the same JSON form; written with the
// current version's apiVersion, it is also a login configuration.
void CheckRewrite(const cc::v2alpha1::ClientConfig& config) {
  const nlohmann::json form = cc::codec::EncodeDocument(config);
  auto written = cc::WriteDocument(form);
  if (!written) return;  // text that is not UTF-8
  auto again = cc::detail::ValidateClientConfigYAML(*written);
  if (!again) fuzz::Fail("a written configuration does not read back", again.error().Message());
  fuzz::Check(cc::codec::EncodeDocument(*again) == form, "a written configuration reads back as another", *written);
  if (config.APIVersion != cc::LatestClientConfigAPIVersion()) return;
  auto listed = cc::ReadCluster(*written);
  if (!listed) fuzz::Fail("a written configuration is not a login configuration", listed.error().Message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view piece : cc::SplitDocuments(text)) {
    auto config = cc::ReadCluster(piece);
    if (!config) break;  // one bad document fails the whole list
    (void)cc::ValidateLatestClientConfig(*config);
  }
  if (auto resource = cc::detail::ValidateClientConfigYAML(text)) CheckRewrite(*resource);
  return 0;
}
