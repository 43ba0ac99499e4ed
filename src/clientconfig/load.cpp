/*
 * Helpers for loading a login configuration: the default file location, the split of a text into
 * documents, and the upgrade of a v1alpha1 record through its ConvertTo.
 */
#include "clientconfig/load.h"

#include <cstdlib>

#include "platform/base/format.h"
#include "platform/base/home.h"

namespace clientconfig {

using platform::Errorf;
using platform::Result;

namespace {
constexpr std::string_view kDefaultConfigSuffix = "/.config/halyard/kestrel/kubectl-kestrel-config.yaml";
}  // namespace

const std::string& LatestClientConfigAPIVersion() { return v2alpha1::APIVersion(); }

Result<std::string> BuildDefaultPath() {
  auto home = platform::home::KubeHome();
  if (!home) return Errorf("unable to get home directory for loading clientconfig: %v", home.error());
  // Plain concatenation: a HOME ending in a slash gives two slashes, which every
  // file system reads the same way.
  return *home + std::string(kDefaultConfigSuffix);
}

// Gives one piece more than there are separators, so empty text yields one empty piece. For
// "a\n---\nb" the match at 1 gives "a", start moves to 6, and the rest gives "b". The pieces are
// views into the text and must not outlive it.
std::vector<std::string_view> SplitDocuments(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(kDocumentSeparator, start);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(start, at - start));
    start = at + kDocumentSeparator.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

v2alpha1::ClientConfig detail::UpgradeFromV1alpha1(const v1alpha1::ClientConfig& old) {
  v2alpha1::ClientConfig hub;
  old.ConvertTo(hub);
  if (hub.Spec.AuthMethods && hub.Spec.AuthMethods->size() == 1) {
    hub.Spec.PreferredAuthentication = hub.Spec.AuthMethods->front().Name;
  }
  return hub;
}

}  // namespace clientconfig
