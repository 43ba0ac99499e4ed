/*
 * Builds apiVersion text: "authentication.kestrel.dev" and "v2alpha1" give
 * "authentication.kestrel.dev/v2alpha1".
 */
#include "clientconfig/meta.h"

namespace clientconfig::meta {

std::string APIVersionOf(std::string_view group, std::string_view version) {
  if (group.empty()) return std::string(version);
  std::string text(group);
  text.append("/").append(version);
  return text;
}

}  // namespace clientconfig::meta
