/*
 * Checks provider settings before a login and reports the first problem found, in the order of the
 * tests. The OIDC and LDAP checks only look for empty fields; the Azure AD check also refuses
 * surrounding white space, using a small UTF-8 decoder that knows the Unicode space characters as
 * well as the ASCII ones.
 */
#include "oidc_plugin/auth/validate.h"

#include <cstdint>

namespace oidc_plugin::auth {

namespace {

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one UTF-8 sequence that fills `s`; invalid input decodes as U+FFFD.
char32_t DecodeRune(std::string_view s) {
  // Goes through unsigned char because plain char may be signed, which would turn bytes from 0x80
  // up into negative numbers.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (s.size()) {
    case 1: return b(0) < 0x80 ? b(0) : 0xFFFD;
    // Two bytes carry 5 and 6 payload bits: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break
    // space.
    case 2: return ((b(0) & 0xE0) == 0xC0 && (b(1) & 0xC0) == 0x80) ? ((b(0) & 0x1F) << 6) | (b(1) & 0x3F) : 0xFFFD;
    case 3:
      return ((b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80)
                 ? ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)
                 : 0xFFFD;
    // Four-byte sequences end here too; no white-space character needs one.
    default: return 0xFFFD;
  }
}

std::size_t LeadLength(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  // A stray continuation byte counts as length 1, which DecodeRune then turns into U+FFFD.
  return 1;
}

}  // namespace

bool HasSurroundingSpace(std::string_view text) {
  if (text.empty()) return false;
  std::size_t first = LeadLength(static_cast<unsigned char>(text.front()));
  // The length test keeps a sequence cut off by the end of the text from being decoded.
  if (first <= text.size() && IsUnicodeSpace(DecodeRune(text.substr(0, first)))) return true;
  // Every white-space character is at most three bytes long.
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    std::string_view tail = text.substr(text.size() - len);
    // The lead byte must announce exactly this length, and a lone byte from 0x80 up decodes as
    // U+FFFD. So "à" (C3 A0) is not mistaken for ending in a no-break space.
    if (LeadLength(static_cast<unsigned char>(tail.front())) == len && IsUnicodeSpace(DecodeRune(tail))) return true;
  }
  return false;
}

platform::Result<> ValidateClientConfigOIDC(const crd::clientconfig::v2alpha1::OIDCProviderConfig& config) {
  if (config.ClientID.empty()) return platform::Error("missing 'ClientID' field in 'OIDCConfig' in ClientConfig");
  if (config.IssuerURI.empty()) return platform::Error("missing 'IssuerURI' field in 'OIDCConfig' in ClientConfig");
  if (config.KubectlRedirectURI.empty()) {
    return platform::Error("missing 'KubectlRedirectURI' field in 'OIDCConfig' in ClientConfig");
  }
  return {};
}

platform::Result<> ValidateClientConfigLDAP(const crd::clientconfig::v2alpha1::LDAPProviderConfig& config) {
  if (config.Host.empty()) return platform::Error("missing 'Host' field in 'LDAPConfig' of 'AuthMethod' in ClientConfig");
  return {};
}

platform::Result<> ValidateClientConfigAzureAD(const crd::clientconfig::v2alpha1::AzureADProviderConfig& config) {
  if (config.ClientID.empty()) return platform::Error("missing 'clientID' field");
  if (HasSurroundingSpace(config.ClientID)) return platform::Error("leading or trailing whitespaces in 'clientID'");
  if (config.ClientSecret.empty()) return platform::Error("missing 'clientSecret' field");
  if (HasSurroundingSpace(config.ClientSecret)) {
    return platform::Error("leading or trailing whitespaces in 'clientSecret'");
  }
  if (config.Tenant.empty()) return platform::Error("missing 'tenant' field");
  if (HasSurroundingSpace(config.Tenant)) return platform::Error("leading or trailing whitespaces in 'tenant'");
  // The shared sign-in endpoints name no single tenant, so no issuer can be discovered for them.
  if (config.Tenant == "organizations" || config.Tenant == "common" || config.Tenant == "consumers") {
    return platform::Error(
        "unsupported value of 'tenant' field, supported values are <tenant UUID> or <tenant name>");
  }
  if (config.KubectlRedirectURI.empty()) return platform::Error("missing 'kubectlRedirectURI' field");
  return {};
}

}  // namespace oidc_plugin::auth
