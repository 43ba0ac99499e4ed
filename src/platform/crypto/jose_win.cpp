#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/base64.h"
#include "platform/base/format.h"
#include "platform/crypto/internal/cng.h"
#include "platform/crypto/internal/jws.h"

namespace platform::jose::backend {

namespace {

// The hash of an RS*, PS* or ES* algorithm, by its last three digits.
const wchar_t* HashOfAlg(const std::string& alg) {
  if (alg.ends_with("256")) return BCRYPT_SHA256_ALGORITHM;
  if (alg.ends_with("384")) return BCRYPT_SHA384_ALGORITHM;
  if (alg.ends_with("512")) return BCRYPT_SHA512_ALGORITHM;
  return nullptr;
}

struct JoseCurve {
  const char* crv;
  const wchar_t* algorithm;
  ULONG public_magic;
  ULONG coordinate_size;
};

constexpr JoseCurve kCurves[] = {
    {"P-256", BCRYPT_ECDSA_P256_ALGORITHM, BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32},
    {"P-384", BCRYPT_ECDSA_P384_ALGORITHM, BCRYPT_ECDSA_PUBLIC_P384_MAGIC, 48},
    {"P-521", BCRYPT_ECDSA_P521_ALGORITHM, BCRYPT_ECDSA_PUBLIC_P521_MAGIC, 66},
};

// `bytes`, a big-endian integer, at exactly `size` bytes; nullopt when it needs more.
std::optional<std::string> AtSize(std::string_view bytes, std::size_t size) {
  while (bytes.size() > size && bytes.front() == '\0') bytes.remove_prefix(1);
  if (bytes.size() > size) return std::nullopt;
  return std::string(size - bytes.size(), '\0').append(bytes);
}

// The big-endian integer of a JWK member, without leading zero bytes; nullopt when the
// member is missing or not base64url.
std::optional<std::string> KeyInteger(const nlohmann::json& key, const char* name) {
  auto it = key.find(name);
  if (it == key.end() || !it->is_string()) return std::nullopt;
  Result<std::string> bytes = base64::RawURLDecode(it->get<std::string>());
  if (!bytes) return std::nullopt;
  return bytes->substr(std::min(bytes->find_first_not_of('\0'), bytes->size()));
}

template <typename Header>
std::vector<unsigned char> Blob(const Header& header, std::initializer_list<std::string_view> parts) {
  std::vector<unsigned char> blob(reinterpret_cast<const unsigned char*>(&header),
                                  reinterpret_cast<const unsigned char*>(&header) + sizeof header);
  for (std::string_view p : parts) blob.insert(blob.end(), p.begin(), p.end());
  return blob;
}

struct KeyCloser {
  void operator()(BCRYPT_KEY_HANDLE key) const { BCryptDestroyKey(key); }
};
using KeyHandle = std::unique_ptr<void, KeyCloser>;

KeyHandle ImportPublicKey(const wchar_t* algorithm, const wchar_t* blob_type, std::vector<unsigned char> blob) {
  Result<BCRYPT_ALG_HANDLE> provider = cng::Provider(algorithm);
  if (!provider) return nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!BCRYPT_SUCCESS(
          BCryptImportKeyPair(*provider, nullptr, blob_type, &key, blob.data(), static_cast<ULONG>(blob.size()), 0))) {
    return nullptr;
  }
  return KeyHandle(key);
}

KeyHandle ImportRsaKey(const nlohmann::json& key) {
  const std::optional<std::string> n = KeyInteger(key, "n"), e = KeyInteger(key, "e");
  if (!n || !e || n->empty() || e->empty()) return nullptr;
  BCRYPT_RSAKEY_BLOB header{};
  header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
  header.BitLength = static_cast<ULONG>(n->size() * 8);
  for (unsigned char top = static_cast<unsigned char>((*n)[0]); !(top & 0x80); top <<= 1) --header.BitLength;
  header.cbPublicExp = static_cast<ULONG>(e->size());
  header.cbModulus = static_cast<ULONG>(n->size());
  return ImportPublicKey(BCRYPT_RSA_ALGORITHM, BCRYPT_RSAPUBLIC_BLOB, Blob(header, {*e, *n}));
}

const JoseCurve* CurveOf(const nlohmann::json& key) {
  auto crv = key.find("crv");
  for (const JoseCurve& curve : kCurves) {
    if (crv != key.end() && *crv == curve.crv) return &curve;
  }
  return nullptr;
}

// ES* keys come with the curve KeyFits matched to the algorithm.
KeyHandle ImportEcKey(const nlohmann::json& key, const JoseCurve& curve) {
  const std::optional<std::string> x = KeyInteger(key, "x"), y = KeyInteger(key, "y");
  if (!x || !y) return nullptr;
  // The blob holds each coordinate at the curve's full size.
  const std::optional<std::string> blob_x = AtSize(*x, curve.coordinate_size),
                                   blob_y = AtSize(*y, curve.coordinate_size);
  if (!blob_x || !blob_y) return nullptr;
  const BCRYPT_ECCKEY_BLOB header{curve.public_magic, curve.coordinate_size};
  return ImportPublicKey(curve.algorithm, BCRYPT_ECCPUBLIC_BLOB, Blob(header, {*blob_x, *blob_y}));
}

// An ECDSA signature in JWS is r and s side by side, each at the curve's size, which is
// also the form BCrypt reads. Halves of another even size are read as the same two
// integers, as the POSIX backend reads them.
std::optional<std::string> EcSignature(std::string_view signature, const JoseCurve& curve) {
  if (signature.size() % 2 != 0) return std::nullopt;
  const std::size_t half = signature.size() / 2;
  const std::optional<std::string> r = AtSize(signature.substr(0, half), curve.coordinate_size),
                                   s = AtSize(signature.substr(half), curve.coordinate_size);
  if (!r || !s) return std::nullopt;
  return *r + *s;
}

// The base64url text of a token part; up to two "=" of padding are read as none, as the
// POSIX backend reads them.
Result<std::string> DecodePart(std::string_view part) {
  for (int i = 0; i < 2 && part.ends_with('='); ++i) part.remove_suffix(1);
  Result<std::string> bytes = base64::RawURLDecode(part);
  if (!bytes) return Error("malformed jwt: invalid argument");
  return bytes;
}

}  // namespace

struct SignedToken::State {
  std::string signing_input;  // "<header>.<payload>" as the token carries them
  std::string payload;
  std::string signature;
};

SignedToken::SignedToken(std::unique_ptr<State> state) : state_(std::move(state)) {}
SignedToken::SignedToken(SignedToken&&) noexcept = default;
SignedToken& SignedToken::operator=(SignedToken&&) noexcept = default;
SignedToken::~SignedToken() = default;

Result<SignedToken> SignedToken::Import(std::string_view token) {
  const std::size_t d1 = token.find('.'), d2 = token.rfind('.');
  Result<std::string> payload = DecodePart(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload) return payload.error();
  Result<std::string> signature = DecodePart(token.substr(d2 + 1));
  if (!signature) return signature.error();
  return SignedToken(
      std::make_unique<State>(State{std::string(token.substr(0, d2)), std::move(*payload), std::move(*signature)}));
}

bool SignedToken::VerifiedBy(const nlohmann::json& key, const std::string& alg) const {
  const wchar_t* hash = HashOfAlg(alg);
  if (hash == nullptr) return false;
  Result<std::string> digest = cng::Hash(hash, {state_->signing_input});
  if (!digest) return false;
  BCRYPT_PKCS1_PADDING_INFO pkcs1{hash};
  // The salt is as long as the hash, as RFC 7518 has it for PS*.
  BCRYPT_PSS_PADDING_INFO pss{hash, static_cast<ULONG>(digest->size())};
  void* padding = nullptr;
  ULONG flags = 0;
  KeyHandle public_key;
  std::string signature = state_->signature;
  if (alg.starts_with("RS")) {
    public_key = ImportRsaKey(key);
    padding = &pkcs1;
    flags = BCRYPT_PAD_PKCS1;
  } else if (alg.starts_with("PS")) {
    public_key = ImportRsaKey(key);
    padding = &pss;
    flags = BCRYPT_PAD_PSS;
  } else if (const JoseCurve* curve = CurveOf(key); curve != nullptr) {
    std::optional<std::string> ec_signature = EcSignature(signature, *curve);
    if (!ec_signature) return false;
    signature = std::move(*ec_signature);
    public_key = ImportEcKey(key, *curve);
  }
  if (!public_key) return false;
  return BCRYPT_SUCCESS(BCryptVerifySignature(
      public_key.get(), padding, reinterpret_cast<PUCHAR>(digest->data()), static_cast<ULONG>(digest->size()),
      reinterpret_cast<PUCHAR>(signature.data()), static_cast<ULONG>(signature.size()), flags));
}

Result<std::string> SignedToken::Payload() const { return state_->payload; }

}  // namespace platform::jose::backend
