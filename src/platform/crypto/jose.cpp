/*
 * Verifies a compact JWS in a fixed order: the token's shape, its header, the algorithm against
 * the caller's list, the key set, and last the signature. The header's algorithm and key id narrow
 * the set before the backend sees a key. The payload is read only after a key has verified the
 * signature.
 */
#include "platform/crypto/jose.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/base/base64.h"
#include "platform/base/format.h"
#include "platform/crypto/internal/jws.h"
#include "platform/yaml/json.h"

namespace platform::jose {

namespace {

std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out.append(i ? " " : "").append(Quote(items[i]));
  out += ']';
  return out;
}

// A missing member and one that is not a string both read as empty, so callers cannot tell them
// apart.
std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether `key` may verify a signature made with `alg`.
bool KeyFits(const nlohmann::json& key, const std::string& alg, const std::string& kid) {
  if (!key.is_object()) return false;
  // A token whose key id is absent, empty or not a string puts no limit on the key's own id.
  if (!kid.empty() && Text(key, "kid") != kid) return false;
  // A "use" that is present but not a string reads as empty and so rules the key out; the same
  // holds for "alg" below.
  if (key.contains("use") && Text(key, "use") != "sig") return false;
  if (key.contains("alg") && Text(key, "alg") != alg) return false;
  const std::string kty = Text(key, "kty");
  if (alg.starts_with("RS") || alg.starts_with("PS")) return kty == "RSA";
  if (alg == "ES256") return kty == "EC" && Text(key, "crv") == "P-256";
  if (alg == "ES384") return kty == "EC" && Text(key, "crv") == "P-384";
  // The 512 names the hash and 521 the curve's size in bits, so the two numbers rightly differ.
  if (alg == "ES512") return kty == "EC" && Text(key, "crv") == "P-521";
  // Other algorithms, such as HS256, fit no key, even when the caller's list allows them.
  return false;
}

}  // namespace

Result<std::string> VerifyCompact(std::string_view token, std::string_view jwks,
                                  const std::vector<std::string>& algorithms) {
  const std::size_t d1 = token.find('.');
  // Adding 1 to npos would wrap to 0, so a failed first search is passed on as it is.
  const std::size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  // "a.b.c" gives d1 = 1 and d2 = 3 and passes; "a.b" has no second dot and "a.b.c.d" has a third,
  // so both fail.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return Error("malformed jwt: expected three parts separated by \".\"");
  }
  auto header_bytes = base64::RawURLDecode(token.substr(0, d1));
  if (!header_bytes) return Errorf("malformed jwt header: %v", header_bytes.error());
  Result<nlohmann::json> parsed_header = ParseJSON(*header_bytes);
  if (!parsed_header) return Errorf("malformed jwt header: %v", parsed_header.error());
  const nlohmann::json& header = *parsed_header;
  if (!header.is_object()) return Error("malformed jwt header: not a JSON object");
  const std::string alg = Text(header, "alg");
  if (std::find(algorithms.begin(), algorithms.end(), alg) == algorithms.end()) {
    return Errorf("token signed with unsupported algorithm, expected %s got %q", QuoteList(algorithms), alg);
  }
  Result<nlohmann::json> parsed_set = ParseJSON(jwks);
  if (!parsed_set) return Errorf("failed to decode keys: %v", parsed_set.error());
  nlohmann::json& set = *parsed_set;
  if (!set.is_object() || !set.contains("keys") || !set["keys"].is_array()) {
    return Error("failed to decode keys: not a JSON Web Key Set");
  }
  Result<backend::SignedToken> jws = backend::SignedToken::Import(token);
  if (!jws) return jws.error();

  const std::string kid = Text(header, "kid");
  bool tried = false;
  for (const auto& key : set["keys"]) {
    if (!KeyFits(key, alg, kid)) continue;
    // Tells the two failures below apart: no key fitted, or keys fitted but none verified.
    tried = true;
    if (jws->VerifiedBy(key, alg)) return jws->Payload();
  }
  if (!tried) return Errorf("no key in the provider's key set fits the token (alg %q, kid %q)", alg, kid);
  return Error("failed to verify signature: no key of the provider's key set verifies it");
}

}  // namespace platform::jose
