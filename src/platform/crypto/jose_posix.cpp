/*
 * Checks tokens with cjose, called through the function table that libcjose::Load hands out.
 * Import turns the token into a cjose handle owned by State; VerifiedBy and Payload both work on
 * that one handle, so a token is parsed once however many keys are tried.
 */
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/crypto/internal/jws.h"
#include "platform/crypto/internal/libcjose.h"

namespace platform::jose::backend {

namespace {

const char* CjoseMessage(const cjose_err& err, const char* otherwise) {
  return err.message != nullptr ? err.message : otherwise;
}

}  // namespace

struct SignedToken::State {
  const libcjose::Api* cj;
  // The deleter is the release function taken from the loaded table; unique_ptr does not call it
  // for a null handle.
  std::unique_ptr<cjose_jws_t, decltype(libcjose::Api::cjose_jws_release)> jws;
};

SignedToken::SignedToken(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the class, because unique_ptr needs the complete State to destroy it.
SignedToken::SignedToken(SignedToken&&) noexcept = default;
SignedToken& SignedToken::operator=(SignedToken&&) noexcept = default;
SignedToken::~SignedToken() = default;

Result<SignedToken> SignedToken::Import(std::string_view token) {
  auto api = libcjose::Load();
  if (!api) return api.error();
  const libcjose::Api* cj = *api;
  cjose_err err{};
  auto state = std::make_unique<State>(
      State{cj, {cj->cjose_jws_import(token.data(), token.size(), &err), cj->cjose_jws_release}});
  if (!state->jws) return Errorf("malformed jwt: %s", std::string(CjoseMessage(err, "import failed")));
  return SignedToken(std::move(state));
}

// cjose takes the algorithm from the token's own header.
bool SignedToken::VerifiedBy(const nlohmann::json& key, const std::string& /*alg*/) const {
  const libcjose::Api* cj = state_->cj;
  // cjose imports a key from JSON text, so the parsed object is written out again.
  const std::string key_text = key.dump();
  cjose_err err{};
  cjose_jwk_t* jwk = cj->cjose_jwk_import(key_text.data(), key_text.size(), &err);
  if (jwk == nullptr) return false;
  const bool ok = cj->cjose_jws_verify(state_->jws.get(), jwk, &err);
  // The key is released whether or not it verified; `ok` holds the outcome until then.
  cj->cjose_jwk_release(jwk);
  return ok;
}

Result<std::string> SignedToken::Payload() const {
  uint8_t* plain = nullptr;
  size_t plain_len = 0;
  cjose_err err{};
  if (!state_->cj->cjose_jws_get_plaintext(state_->jws.get(), &plain, &plain_len, &err)) {
    return Errorf("failed to read jwt payload: %s", std::string(CjoseMessage(err, "unknown")));
  }
  // Built from pointer and length, so zero bytes in the payload do not cut it short.
  return std::string(reinterpret_cast<const char*>(plain), plain_len);
}

}  // namespace platform::jose::backend
