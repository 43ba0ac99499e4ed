// Signatures made by another implementation (node's crypto module) checked with the
// keys of a provider's key set, whichever library of the system does the checking.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/base/base64.h"
#include "platform/crypto/jose.h"
#include "testkit/matchers.h"

namespace platform::jose {
namespace {

using ::testing::StartsWith;
using testkit::FailsWithMessage;

// One provider key of each kind the program verifies with; made with node's crypto module.
const std::string kRsaKey =
    R"({"kty":"RSA","n":"odGBQAE3lCisB16izot-Cj982mG-nofdXyqkhUMBYWwFK7ti0E9jdyKCm-81G3VzMrIjBrswS7KxDVBB9dfQr9HWg52T86YcaLKkMX8cRfyDeug3HPJsTKEjp2y6LBRuMjVTziI9-e7Rk7M1OiTWzePbTTuhpLK2GIP_ZWI9gf4Qrg4G5FFKLi_RMqWc6KPSkX9dTdHtRzI_K1cnqPv2TkrgKK-9tYsfo1xvyUq0aITylA2mu022TflxNu8npOd5bmV4eSFM7QwZTehxEeiFz0YYSuu6Ep4e-0Ih7p01UKgnfw-NjINApt-2IKy_YSVCb-36b28TuFsNJAegMyBrbQ","e":"AQAB","kid":"rsa","use":"sig"})";
// The key-choice tests edit these keys as text, so fields such as "kid":"p256" must keep this
// exact spelling, without blanks.
const std::string kP256Key =
    R"({"kty":"EC","x":"MFVTAIyVAvpmopufqplSMGHEtif96g6veuBzWkdqzXM","y":"hnedGY8lD5weLtHtZ4Y8ZHx7LD997RrkQgyIQXsX53w","crv":"P-256","kid":"p256","use":"sig"})";
const std::string kP384Key =
    R"({"kty":"EC","x":"UojrFubAarDCirNACcr83gVKoyceEletlxcw2edYqo2jp5r2RSi3QsJNSkvpFHA7","y":"SnMKt2zhBIk1YTKv62_vYl93gnXmW1PIGbmGohGflp5PAl2kqYocrN7jTOXFp5tr","crv":"P-384","kid":"p384","use":"sig"})";
const std::string kP521Key =
    R"({"kty":"EC","x":"Adk0b8H0_O7P-_fmN4y8N0RtPlCE9H09ISh66dNyQ5CBrhdgwFcDL0u9jQxjVznbRaccWBkoYuA-NSbDMhBAVKvX","y":"AdzrLGH2VEOu89FGtdaH81ik8-zEbtAu8nLAgi-xur9ame7FyBCY7MGO4tdJmlC7P_G3_rI4rz6EULArIPnXFgQO","crv":"P-521","kid":"p521","use":"sig"})";

// {"iss":"https://issuer.example","sub":"alice"} signed with each algorithm by the key above it names.
const std::map<std::string, std::string> kSigned = {
    {"RS256",
     "eyJhbGciOiJSUzI1NiIsImtpZCI6InJzYSIsInR5cCI6IkpXVCJ9."
     "eyJpc3MiOiJodHRwczovL2lzc3Vlci5leGFtcGxlIiwic3ViIjoiYWxpY2UifQ.PBqi0f3nGPKUoOZUX8VGU1u6_"
     "AIToTYwfZ3uTmDCvWkR0M4jCJJQiT6z6PX8GGfcsrg7Ea_oTf5nNSBY0v319kYCSxEpjXVNiMgdNIdEDHgBEbF2kwqFvErApYqBiJbgQ_"
     "mBgmN3dLNtW1oockwntmpWUvnWMc1Gp_GChwdza1Ul3k63TnhcqI6Uqg_KHEhAL33d-"
     "Y25DRpT53mU2d0yBJrVIoFLLOYwpmUpadsIYZeWG3FuACZRa1DspwsedMP0hSd-lmibBA28-CRlUQ4hugCRLTRFwuvxWNGNSMKCgmIuTitmtVw_"
     "g1wjJTlcH0XxZaFNYBLSDcxqIudkaGkwLA"},
    {"RS384",
     "eyJhbGciOiJSUzM4NCIsImtpZCI6InJzYSIsInR5cCI6IkpXVCJ9."
     "eyJpc3MiOiJodHRwczovL2lzc3Vlci5leGFtcGxlIiwic3ViIjoiYWxpY2UifQ.a48JEuu7pulX9JpRhh046eqZsu-"
     "ddHpYCZQcmkxnQWaIDw8utcQR7Jkyq_YE0S0_9esNKge9gzV3YS46CYJSnzEJ0ztMQ8latoJlUot6zCCbhNWDRpsyaKkXpSJJbAXP-"
     "zQEL4AsHZccakBEjc5j3pdA34p3_qNisQsMPzdkjnK-ZqgixM5d5dzAAeDIO2gpikNHgcXG2Ax-3DJUNfXqAKHATOUY1OLlZHOVyd0ur-55JS_sS_"
     "RROliDDOBKEpDFEnmUaclU-NlnReOL9RtMyf6XqO7BT9s075yKU0BUrGPyAR2GV1MDb3ykdc7nKEockbMOgUiHcj4AAIBg80MGoA"},
    {"RS512",
     "eyJhbGciOiJSUzUxMiIsImtpZCI6InJzYSIsInR5cCI6IkpXVCJ9."
     "eyJpc3MiOiJodHRwczovL2lzc3Vlci5leGFtcGxlIiwic3ViIjoiYWxpY2UifQ."
     "PJpkP7ocyiSVBaq80PwZXMON5q0xx2Z4CeAiORGHhFzavy29GnrDrzfQ38sbqFQACaXOxkipj6BBcYGoe2dkfnxaKZS83dWlBLJw6afW1I_"
     "LQ8Ca93EHfutA4P49ljQY80tONHgvn_YVA-9jdTpwLNQs3Xf04zHF0HkAMIfJO1Cpd06Q9adri_T3mAAExgKSF8f1-M3x2N5-uDng-"
     "xWEaRsZKVft1WRT3OftTF-yTNoVjohTM0LWnormutlTHsaYfaGr-ccMaWskIIh0VNC_wsrwcqbL9gJ82riOMNcKtqwaAreTAq_"
     "eeH3jVYppJs0TF9eVDQGnyohtyzD8Cq39zg"},
    {"PS256",
     "eyJhbGciOiJQUzI1NiIsImtpZCI6InJzYSIsInR5cCI6IkpXVCJ9."
     "eyJpc3MiOiJodHRwczovL2lzc3Vlci5leGFtcGxlIiwic3ViIjoiYWxpY2UifQ.SwrfHnxhZrs84kZEDPvPJy99_htysluz8bvPC2Bk0vy1CWAr_"
     "P0zCmM9gi2k-"
     "oEMoT2i4E6sXbPb4O7FAJ8orKyCHE9JTBD2Umrjo4Je6fogGbyw0RaKz09Jdhrb3aleU57B5QFCEfInHzC0UaVjHAMeZnrV4Y7RsQxZcUQnNv_"
     "E7wbU6RpqhOdiTZF-P-Ckoz_iidWFrGRD4V032EavV0NHZIMvIAIWvuABGN_9D97q-"
     "tb3R9c3gjWOykIL24QPrpIrfKC88DT4Q2IZg3v9SxYrj3L58voXUoLv_WnTbWtie3qndG9VMd_-u9PAC9vtofx0Is6-x5_7sjHDj3xrlw"},
    {"PS384",
     "eyJhbGciOiJQUzM4NCIsImtpZCI6InJzYSIsInR5cCI6IkpXVCJ9."
     "eyJpc3MiOiJodHRwczovL2lzc3Vlci5leGFtcGxlIiwic3ViIjoiYWxpY2UifQ."
     "fbjtV5gNgsXIa2hmcXEUk6X9PRJBMxStv5n2pmwiZNTVgOm5Dfi87mpG7m5w_"
     "NKg4ETzPJkdl6f8GRmD2bFBpLy5AjV4cdkVa3JPmVgWdUREEGEbPk4nWJXYQbYCf0vqJxsJZnuTNCN6kEq9i-J-6nxrL_"
     "a7zZtbKxqTLC6bkuML1oiS0iS0piHwxylfbo4nu6Kh0XlETP82y-mqPp_DcUKlkh-DXggoDg3yiDJMpb2WNtYSpu-"
     "A52OdzXYG64ilXHWsVjFo7NkqTelnt-LIrLRpjxWk_eSpmVR9duQ0ftN8M2qJnWXj362saBmedhJDLXMRW3gRx260xHBbS7CGAQ"},
    {"PS512",
     "eyJhbGciOiJQUzUxMiIsImtpZCI6InJzYSIsInR5cCI6IkpXVCJ9."
     "eyJpc3MiOiJodHRwczovL2lzc3Vlci5leGFtcGxlIiwic3ViIjoiYWxpY2UifQ."
     "hMaQEXSf3qqi51fONAciwU92noNbVPMt9Q6c0LJhAVoqB5MjGYahATe9cklDnie_wm86XroHum0CUbH-"
     "9tJOi7mQoR27gR3NXd02cVgeo4uR1ic54vXJ73v3Yok3Cb4dbNOaLQqVg-zUbFb_516LTlgKaPpMYPQAyzrDcj4Wcedp5N8Nf0bhJv-"
     "dhxGlaaioedPdDdlh7Ba54iKrzVtPqyf_xXN4Fkoj_pItlcCZnFKWqGGmYiAG29DfdxNekJnyaBoRXjkGkWpvK-"
     "srhKrxBJcA0faC0HFsVGcllNA9Ffb-ZHRVGTCtt6xDKm6trui_KZiz2nzZMzpz7qwl4SVrzA"},
    {"ES256",
     "eyJhbGciOiJFUzI1NiIsImtpZCI6InAyNTYiLCJ0eXAiOiJKV1QifQ."
     "eyJpc3MiOiJodHRwczovL2lzc3Vlci5leGFtcGxlIiwic3ViIjoiYWxpY2UifQ.JxXENFLcDBg_TerQt-C-CKqErhRtnBYTmSkakipADFLg-"
     "Yd9dGwqi97UZRdAmuiIJLiUe-MCncYlHhPkXCRbmg"},
    {"ES384",
     "eyJhbGciOiJFUzM4NCIsImtpZCI6InAzODQiLCJ0eXAiOiJKV1QifQ."
     "eyJpc3MiOiJodHRwczovL2lzc3Vlci5leGFtcGxlIiwic3ViIjoiYWxpY2UifQ.Tckq0crEF9ugggmpkH3ILlTuI68bZmFOuu27Fqo_"
     "uN628pTzB37PWrDzRsUKpFqkwGmjjBeaqn5OiBxqFl1Y0zmjal9u70o3n3hlGslqYse3o2z1NSQG_cIAr5QG6bg0"},
    {"ES512",
     "eyJhbGciOiJFUzUxMiIsImtpZCI6InA1MjEiLCJ0eXAiOiJKV1QifQ."
     "eyJpc3MiOiJodHRwczovL2lzc3Vlci5leGFtcGxlIiwic3ViIjoiYWxpY2UifQ.ALIdspZB7JlYePyu4TZyCUuY_-"
     "Pxly8uc1a4vPc6kjoQm8ZnLkxNrtrUZI-mbOGtlZwh2sRE7MqZ9mmSs7z0OHPnARrHY6PjhmVnso08-"
     "v3pgwkIMh7Y4mHx1fDNZUCRx7nCM8f4E9E_OZmMtXbI4Mf4CsgQbhYQ_9Zy_VDS6-Zor7yK"},
    {"PS256-maxsalt",
     "eyJhbGciOiJQUzI1NiIsImtpZCI6InJzYSIsInR5cCI6IkpXVCJ9."
     "eyJpc3MiOiJodHRwczovL2lzc3Vlci5leGFtcGxlIiwic3ViIjoiYWxpY2UifQ.Na_7gHHkyI7YqLloySmcXqf9_"
     "emZAMbkgW5wIqBzLb3v5ghD9Fh8kV5BkBoNWQ8SPEiEy5pXkGp2jrqzPHnzoMH8D7zZCNXT1E5WgHU16J_jVIo-HMBCSb4S50jW3Z_6U-"
     "M6tr1KPa0h1vb5Uq3EdeXLMmYSvTMOOK6qjgNxhkKXVAvNJ-0vfY6GVYhfISpZPgpTbLKDg3DKms45pAnIEleFpX-R1L0pI_"
     "9lXhmWw8MB2m8aQCeX2-yOBZCZ7jeC10MIA0SbyV0LURK8JfimfgA1F-K3NttDi3rfswgDXAoP7baNepBdwjieAbkIOAPbxy5JKM-"
     "nRwDmaO0YBCeIbg"},
};

// VerifyCompact hands back the payload's text as it was signed, so this must match byte for byte,
// including the order of fields.
const std::string kClaims = R"({"iss":"https://issuer.example","sub":"alice"})";
// Serves both as the list of algorithms a caller accepts and as the parameters of EachAlgorithm.
// Each name must be a key of kSigned, or at() throws. "PS256-maxsalt" stays out: it is not an
// algorithm, and its token must be refused.
const std::vector<std::string> kAlgorithms = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                              "PS512", "ES256", "ES384", "ES512"};
// The answer when at least one key fitted the token but none verified it; a key set without a
// fitting key gives a different message.
const std::string kNoKeyVerifies = "failed to verify signature: no key of the provider's key set verifies it";

// Joins keys into a key set: for a and b the result is {"keys":[a,b]}. The keys are JSON already
// and go in unescaped, so a test can pass a broken one too.
std::string KeySet(const std::vector<std::string>& keys) {
  std::string out = R"({"keys":[)";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? "," : "") + keys[i];
  return out + "]}";
}

// Built during start-up from the strings above. Within one file such constants are set in order of
// definition, so this has to stay below the keys.
const std::string kAllKeys = KeySet({kRsaKey, kP256Key, kP384Key, kP521Key});

// `token` with its payload or its signature replaced.
std::string WithPart(const std::string& token, int part, const std::string& text) {
  // The first and the last dot enclose the payload. For "h.p.s" and the text "X", part 1 gives
  // "h.X.s", and any other part gives "h.p.X".
  const std::size_t d1 = token.find('.'), d2 = token.rfind('.');
  if (part == 1) return token.substr(0, d1 + 1) + text + token.substr(d2);
  return token.substr(0, d2 + 1) + text;
}

// Adds nothing to the gtest base; the parameter is the algorithm's name, which is also the token's
// key in kSigned.
class EachAlgorithm : public ::testing::TestWithParam<std::string> {};

// One test per algorithm, so a system that lacks one (Wine has no P-521) can be named.
TEST_P(EachAlgorithm, VerifiesItsKeysSignatureAndNothingChanged) {
  const std::string& token = kSigned.at(GetParam());
  // All four keys are offered, so the right one has to be picked from among others. value_or turns
  // a failure into a text that can never equal the claims.
  EXPECT_EQ(VerifyCompact(token, kAllKeys, kAlgorithms).value_or("<failed>"), kClaims);

  // Properly encoded JSON, so nothing but the signature check can refuse it.
  const std::string other_claims = base64::RawURLEncode(R"({"iss":"https://issuer.example","sub":"mallory"})");
  EXPECT_THAT(VerifyCompact(WithPart(token, 1, other_claims), kAllKeys, kAlgorithms), FailsWithMessage(kNoKeyVerifies));
  std::string signature = token.substr(token.rfind('.') + 1);
  // Swaps one character for another of the same alphabet, so the signature still decodes to the
  // same length and only its value is wrong. The last character would be a poor choice: some of
  // its bits can be unused, as in a 64-byte signature, where 86 characters hold 516 bits for 512.
  signature[10] = signature[10] == 'A' ? 'B' : 'A';
  EXPECT_THAT(VerifyCompact(WithPart(token, 2, signature), kAllKeys, kAlgorithms), FailsWithMessage(kNoKeyVerifies));
}

// The last argument names each test after its algorithm, which gtest allows only for letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(VerifyCompact, EachAlgorithm, ::testing::ValuesIn(kAlgorithms),
                         [](const ::testing::TestParamInfo<std::string>& alg) { return alg.param; });

TEST(VerifyCompact, PssSaltIsTheHashLength) {
  // PS256 prescribes a salt as long as its hash, 32 bytes. A library left to work out the salt
  // length from the signature would accept this token, so the check has to state the length.
  EXPECT_THAT(VerifyCompact(kSigned.at("PS256-maxsalt"), kAllKeys, kAlgorithms), FailsWithMessage(kNoKeyVerifies));
}

// `text` with the first `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // `from` must occur in the text: otherwise find gives npos and replace throws, so an edit that
  // no longer matches the key stops the test instead of leaving the key unchanged.
  return text.replace(text.find(from), from.size(), to);
}

// A key is tried only if its kid, use, alg, type and curve all agree with the token's header. The
// message tells the two failures apart: nothing fitted, or something fitted and did not verify.
TEST(VerifyCompact, OnlyKeysThatFitAreTried) {
  const std::string rs256 = kSigned.at("RS256"), es256 = kSigned.at("ES256");
  const std::string no_fit = "no key in the provider's key set fits the token";
  // The same curve and size, another point: a key that fits and does not verify.
  const std::string x = R"("x":")";
  // Puts AAAA at the start of the x value and then erases the four characters that stood there, so
  // "MFVTAIyV..." becomes "AAAAAIyV..." at the same length. kid and curve stay, so the key is
  // still tried.
  const std::string other_p256 = Replaced(kP256Key, x, x + "AAAA").erase(kP256Key.find(x) + x.size() + 4, 4);
  // Where a key of the wrong type or curve is offered, its kid is changed to the one the token
  // names; otherwise the kid alone would rule it out and the case would show nothing. The two
  // P-256 keys share one kid, so the search must go on after the first fails.
  struct Case {
    const char* name;
    std::string token, jwks;
    std::string want;  // the payload, or the start of the error
  } cases[] = {
      {"the named key among others", rs256, kAllKeys, kClaims},
      {"another kid", rs256, KeySet({Replaced(kRsaKey, R"("kid":"rsa")", R"("kid":"other")")}),
       no_fit + R"( (alg "RS256", kid "rsa"))"},
      {"use enc", rs256, KeySet({Replaced(kRsaKey, R"("use":"sig")", R"("use":"enc")")}), no_fit},
      {"another alg", rs256, KeySet({Replaced(kRsaKey, R"("use":"sig")", R"("use":"sig","alg":"RS384")")}), no_fit},
      {"EC key for an RSA algorithm", rs256, KeySet({Replaced(kP256Key, R"("kid":"p256")", R"("kid":"rsa")")}), no_fit},
      {"the curve of another ES algorithm", es256, KeySet({Replaced(kP384Key, R"("kid":"p384")", R"("kid":"p256")")}),
       no_fit},
      // A public key taken as an HMAC secret would let anyone sign.
      {"symmetric key", rs256, KeySet({R"({"kty":"oct","kid":"rsa","k":"c2VjcmV0"})"}), no_fit},
      {"a key that fits but does not verify, then the one that does", es256, KeySet({other_p256, kP256Key}), kClaims},
      {"a key that cannot be read", rs256, KeySet({R"({"kty":"RSA","kid":"rsa","n":"%%%","e":"AQAB"})"}),
       kNoKeyVerifies},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = VerifyCompact(c.token, c.jwks, kAlgorithms);
    if (c.want == kClaims) {
      // The argument of value_or is built even on success, so the error is read only when there is
      // one. On failure its message shows up in the mismatch.
      EXPECT_EQ(got.value_or("<failed: " + (got ? "" : got.error().Message()) + ">"), kClaims);
    } else {
      // Compares only the start, since the message goes on with the alg and kid of the token; one
      // case spells that ending out.
      EXPECT_THAT(got, FailsWithMessage(StartsWith(c.want)));
    }
  }
}

// Malformed tokens, algorithms outside the caller's list and an unreadable key set each have their
// own message, so none of them may end in the answer for a failed signature.
TEST(VerifyCompact, RefusedBeforeAnyKeyIsTried) {
  const std::string rs256 = kSigned.at("RS256");
  // Replaces the first part only; the rest is kept from its dot on. The old signature no longer
  // matches such a header, yet the header's own fault must be what is reported.
  auto header = [&](const std::string& json) { return base64::RawURLEncode(json) + rs256.substr(rs256.find('.')); };
  // "none" and "HS256" fail because kAlgorithms does not hold them, even where the kid names a
  // real key. Parts that are not base64url count as malformed, and so does a token with three
  // padding signs, while two are accepted in the test below.
  struct Case {
    std::string token, jwks, want;
  } cases[] = {
      {"a.b", kAllKeys, R"(malformed jwt: expected three parts separated by ".")"},
      {rs256 + ".x", kAllKeys, R"(malformed jwt: expected three parts separated by ".")"},
      {header("[]"), kAllKeys, "malformed jwt header: not a JSON object"},
      {header(R"({"alg":"none"})"), kAllKeys, "token signed with unsupported algorithm, expected [\"RS256\" "},
      {header(R"({"alg":"HS256","kid":"rsa"})"), kAllKeys, "token signed with unsupported algorithm"},
      {rs256, R"({"keys":{}})", "failed to decode keys: not a JSON Web Key Set"},
      {WithPart(rs256, 2, "%%%"), kAllKeys, "malformed jwt: invalid argument"},
      {WithPart(rs256, 1, "%%%"), kAllKeys, "malformed jwt: invalid argument"},
      {rs256 + "===", kAllKeys, "malformed jwt: invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    // The start is enough here, because the message about the algorithm goes on to list all that
    // were expected.
    EXPECT_THAT(VerifyCompact(c.token, c.jwks, kAlgorithms), FailsWithMessage(StartsWith(c.want)));
  }
}

// Forms a provider should not send but which every system reads alike.
TEST(VerifyCompact, PaddingAndWideEcdsaHalvesAreRead) {
  const std::string rs256 = kSigned.at("RS256"), es256 = kSigned.at("ES256");
  // An ES256 signature in a token is two numbers of 32 bytes each, one after the other, 64 bytes
  // in all.
  const std::string es_signature = base64::RawURLDecode(es256.substr(es256.rfind('.') + 1)).value();
  // Built by count, because a string made from the literal "\0" would be empty.
  const std::string zero(1, '\0');
  // A zero byte in front of each number leaves its value alone: 1 + 32 + 1 + 32 makes 66 bytes,
  // which split evenly into two halves of 33.
  const std::string wide_halves = zero + es_signature.substr(0, 32) + zero + es_signature.substr(32);
  EXPECT_EQ(VerifyCompact(rs256 + "==", kAllKeys, kAlgorithms).value_or("<failed>"), kClaims);
  EXPECT_EQ(
      VerifyCompact(WithPart(es256, 2, base64::RawURLEncode(wide_halves)), kAllKeys, kAlgorithms).value_or("<failed>"),
      kClaims);
  // With a single zero in front there are 65 bytes, which cannot be halved. They are still good
  // base64url, so the token is not called malformed; the signature just fails to verify.
  EXPECT_THAT(VerifyCompact(WithPart(es256, 2, base64::RawURLEncode(zero + es_signature)), kAllKeys, kAlgorithms),
              FailsWithMessage(kNoKeyVerifies));
}

}  // namespace
}  // namespace platform::jose
