/*
 * Checks how client configuration records are read from YAML and written back. Reading goes from
 * text to a generic document and then to a typed record; writing takes the same two steps in
 * reverse. The reading tests cover what is accepted leniently, how absent, null and empty differ,
 * and the field path that each failure names. The writing tests compare whole texts, so key order,
 * quoting and the choice between omitting a field and writing it empty are all fixed here. One
 * test joins both directions by reading its own output back and comparing the records.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "clientconfig/document.h"
#include "clientconfig/v1alpha1_codec.h"
#include "clientconfig/v2alpha1_codec.h"
#include "testkit/matchers.h"

namespace clientconfig {
namespace {

using testkit::FailsWithMessage;
using testkit::Succeeds;

// A failure of either step, parsing or decoding, leaves through the same Result, so a test can
// match its message without knowing which step refused the text.
platform::Result<v2alpha1::ClientConfig> Read(std::string_view yaml) {
  auto doc = ReadDocument(yaml);
  if (!doc) return doc.error();
  return codec::DecodeDocument<v2alpha1::ClientConfig>(*doc);
}

// Uses EXPECT because the ASSERT macros need a function that returns void. On failure the empty
// string goes back, and the caller's comparison with the expected text fails as well.
std::string Write(const v2alpha1::ClientConfig& cc) {
  auto text = WriteDocument(codec::EncodeDocument(cc));
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

// The method list must be present and its first entry must have an OIDC part: at() checks the
// index, but dereferencing an empty optional is undefined. The result refers into cc and lives no
// longer than it.
const v2alpha1::OIDCProviderConfig& FirstOIDC(const v2alpha1::ClientConfig& cc) {
  return *cc.Spec.AuthMethods->at(0).OIDCConfig;
}

// Each case gives just the body of one oidc mapping; the loop at the end wraps it in a full
// document, reads it and hands the decoded part to the case's check.
TEST(ReadClientConfig, LenientReadingRules) {
  struct Case {
    const char* name;
    const char* oidc;  // the body of spec.authentication[0].oidc
    std::function<void(const v2alpha1::OIDCProviderConfig&)> check;
  };
  const Case cases[] = {
      {"key in another letter case", "CLIENTid: a", [](const auto& o) { EXPECT_EQ(o.ClientID, "a"); }},
      {"exact key and unknown keys", "clientID: a\nclientid2: b\nsomething: {x: [1]}",
       [](const auto& o) { EXPECT_EQ(o.ClientID, "a"); }},
      {"numbers and booleans become text",
       "clientID: 12345\nclientSecret: true\nscopes: 0x1F\nuserClaim: 1.5\n"
       "groupsClaim: -7\nextraParams: no\nuserPrefix: 1.0e+6\ngroupPrefix: 0.00001\n"
       "lanternRedirectURI: 250000.0",
       [](const auto& o) {
         // Scalars that YAML reads as numbers or booleans are turned back into text from their
         // value, not from their spelling. So 0x1F gives 31 and the bare word no gives false.
         EXPECT_EQ(o.ClientID, "12345");
         EXPECT_EQ(o.ClientSecret, "true");
         EXPECT_EQ(o.Scopes, "31");
         EXPECT_EQ(o.UserClaim, "1.5");
         EXPECT_EQ(o.GroupsClaim, "-7");
         EXPECT_EQ(o.ExtraParams, "false");
         // Floating-point values take a compact form: 1.0e+6 becomes 1e+06 and 0.00001 becomes
         // 1e-05, while 250000.0 keeps plain digits and loses its fraction.
         EXPECT_EQ(o.UserPrefix, "1e+06");
         EXPECT_EQ(o.GroupPrefix, "1e-05");
         EXPECT_EQ(o.LanternRedirectURI, "250000");
       }},
      {"quoted text stays text", "clientID: \"007\"\nscopes: 'yes'",
       [](const auto& o) {
         // The quotes keep the scalar from being read as a number or a boolean, so the leading
         // zeros and the word yes survive.
         EXPECT_EQ(o.ClientID, "007");
         EXPECT_EQ(o.Scopes, "yes");
       }},
      {"null and missing are empty", "clientID: null\nissuerURI: ~\nattributeMapping: null\nencryptedTokens:",
       [](const auto& o) {
         // A plain string field has no absent state, so null gives an empty string. Optional
         // fields stay without a value, whether the key holds null, holds nothing after its colon,
         // or is missing as for ClientAuthParams.
         EXPECT_EQ(o.ClientID, "");
         EXPECT_FALSE(o.AttributeMapping.has_value());
         EXPECT_FALSE(o.EncryptedTokens.has_value());
         EXPECT_FALSE(o.ClientAuthParams.has_value());
       }},
      {"flags take YAML 1.1 booleans", "enableAccessToken: yes\ndeployLanternProxy: On",
       [](const auto& o) {
         EXPECT_TRUE(o.EnableAccessToken);
         EXPECT_TRUE(o.DeployLanternProxy);
       }},
      {"empty list and map stay present, entries of optional records stay null",
       "attributeMapping: {}\nencryptedTokens: {enabled: true, decryptionKeys: [null, {name: k, NameSpace: ns}]}",
       [](const auto& o) {
         // An empty map counts as present, unlike null. A null list entry keeps its place, so the
         // list has two entries and the named key stays at index 1; its NameSpace key is matched
         // despite the letter case.
         ASSERT_TRUE(o.AttributeMapping.has_value());
         EXPECT_TRUE(o.AttributeMapping->empty());
         const auto& keys = *o.EncryptedTokens->DecryptionKeys;
         ASSERT_EQ(keys.size(), 2u);
         EXPECT_FALSE(keys[0].has_value());
         EXPECT_EQ(keys[1]->NameSpace, "ns");
       }},
      {"map values become text", "attributeMapping: {a: 1, b: false, c: x}",
       [](const auto& o) {
         EXPECT_EQ(*o.AttributeMapping, (meta::StringMap{{"a", "1"}, {"b", "false"}, {"c", "x"}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The envelope ends inside oidc at four spaces, so the body has to be indented by six to
    // become its content.
    std::string doc = "spec:\n  authentication:\n  - name: m\n    oidc:\n";
    std::string body = c.oidc;
    // Cuts the body at its newlines and indents each piece. For "clientID: a\nclientid2: b" the
    // first newline is at 11, so the piece covers 0 to 10 and the next starts at 12. When no
    // newline is left, npos serves both as the length, taking the rest, and as the value that ends
    // the loop.
    for (std::size_t at = 0; at != std::string::npos;) {
      std::size_t nl = body.find('\n', at);
      doc += "      " + body.substr(at, nl == std::string::npos ? nl : nl - at) + "\n";
      at = nl == std::string::npos ? nl : nl + 1;
    }
    auto cc = Read(doc);
    // Must stop the test here on failure, because the next line dereferences the result.
    ASSERT_THAT(cc, Succeeds());
    c.check(FirstOIDC(*cc));
  }
}

// A missing key leaves the optional without a value, while an empty list or an empty string gives
// a value that is empty. The writer relies on the same difference to choose between null and an
// empty value.
TEST(ReadClientConfig, AbsentAndEmptyStayApart) {
  auto absent = Read("spec:\n  name: a\n");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->Spec.AuthMethods.has_value());
  EXPECT_FALSE(absent->Spec.CertificateAuthorityData.has_value());
  auto empty = Read("spec:\n  authentication: []\n  certificateAuthorityData: \"\"\n");
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->Spec.AuthMethods.has_value());
  EXPECT_TRUE(empty->Spec.AuthMethods->empty());
  // Comparing the optional itself also proves presence, since an optional without a value is not
  // equal to an empty string.
  EXPECT_EQ(empty->Spec.CertificateAuthorityData, std::string());
}

TEST(ReadClientConfig, BytesAndTimes) {
  auto cc = Read(
      "metadata:\n  creationTimestamp: \"2024-01-02T03:04:05.5+02:00\"\n  deletionTimestamp: 2024-01-02T01:00:00Z\n"
      "spec:\n  certificateAuthorityData: |\n    AAEC\n    /w==\n");
  ASSERT_THAT(cc, Succeeds());
  // The base64 text is split over two lines by the block scalar, and the line breaks are ignored
  // in decoding. The length 4 is needed because the first byte is zero and would otherwise end the
  // literal at once.
  EXPECT_EQ(cc->Spec.CertificateAuthorityData, std::string("\x00\x01\x02\xff", 4));
  using namespace std::chrono;
  // Times are held in UTC: 03:04:05.5 at offset +02:00 is 01:04:05.5. The half second is kept.
  EXPECT_EQ(*cc->ObjectMeta.CreationTimestamp,
            sys_days{2024y / 1 / 2} + hours(1) + minutes(4) + seconds(5) + milliseconds(500));
  // A null time means no time at all, whereas an empty string is refused in FailuresNameTheField.
  auto null_time = Read("metadata:\n  creationTimestamp: null\n");
  ASSERT_TRUE(null_time.has_value());
  EXPECT_FALSE(null_time->ObjectMeta.CreationTimestamp.has_value());
}

// Messages begin with the path from the document's top, list indexes included, and use the word
// document when the top level itself has the wrong shape.
TEST(ReadClientConfig, FailuresNameTheField) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // The base64 position counts from zero, so the * in not*base64 is byte 3. A time needs a zone
  // offset and a date that exists, which rules out 30 February. Leniency runs one way: a boolean
  // may become text, but the quoted text true is not accepted as a boolean.
  const Case cases[] = {
      {"spec:\n  certificateAuthorityData: not*base64\n",
       "spec.certificateAuthorityData: illegal base64 data at input byte 3"},
      {"metadata:\n  creationTimestamp: \"\"\n", "metadata.creationTimestamp: \"\" is not an RFC 3339 date-time"},
      {"metadata:\n  creationTimestamp: \"2024-01-02T03:04:05\"\n",
       "metadata.creationTimestamp: \"2024-01-02T03:04:05\" is not an RFC 3339 date-time"},
      {"metadata:\n  creationTimestamp: 2024-02-30T00:00:00Z\n",
       "metadata.creationTimestamp: \"2024-02-30T00:00:00Z\" is not an RFC 3339 date-time"},
      {"spec:\n  authentication:\n  - name: a\n    oidc:\n      clientID: [x]\n",
       "spec.authentication[0].oidc.clientID: cannot read a list as text"},
      {"spec:\n  authentication:\n  - oidc: text\n", "spec.authentication[0].oidc: cannot read text as a mapping"},
      {"spec:\n  authentication:\n  - oidc:\n      enableAccessToken: \"true\"\n",
       "spec.authentication[0].oidc.enableAccessToken: cannot read text as a boolean"},
      {"spec:\n  authentication: {name: a}\n", "spec.authentication: cannot read a mapping as a list"},
      {"spec:\n  identityServiceOptions:\n    sessionDuration: soon\n",
       "spec.identityServiceOptions.sessionDuration: cannot read text as an integer"},
      {"- a\n- b\n", "document: cannot read a list as a mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto cc = Read(c.doc);
    EXPECT_THAT(cc, FailsWithMessage(c.want));
  }
}

// Sets a few fields and leaves the rest at their defaults, so the expected text shows which empty
// fields are written and which are dropped.
v2alpha1::ClientConfig Minimal() {
  v2alpha1::ClientConfig cc;
  cc.APIVersion = "authentication.kestrel.dev/v2alpha1";
  cc.Kind = "ClientConfig";
  cc.Spec.Name = "c1";
  cc.Spec.Server = "https://c1.example.com";
  cc.Spec.PreferredAuthentication = "oidc";
  v2alpha1::AuthMethod m;
  m.Name = "oidc";
  m.OIDCConfig.emplace();
  m.OIDCConfig->ClientID = "cid";
  m.OIDCConfig->IssuerURI = "https://issuer.example.com";
  m.OIDCConfig->KubectlRedirectURI = "http://localhost:8000/callback";
  cc.Spec.AuthMethods = {m};
  return cc;
}

// Keys come out in alphabetical order. Empty fields differ by field: lanternRedirectURI and
// userClaim are written as empty strings, clientSecret and scopes are left out, absent certificate
// bytes become null, and identityServiceOptions and status become empty mappings.
TEST(WriteClientConfig, EmptyPartsAreWrittenCanonically) {
  EXPECT_EQ(Write(Minimal()),
            "apiVersion: authentication.kestrel.dev/v2alpha1\n"
            "kind: ClientConfig\n"
            "metadata:\n"
            "  creationTimestamp: null\n"
            "spec:\n"
            "  authentication:\n"
            "  - name: oidc\n"
            "    oidc:\n"
            "      clientID: cid\n"
            "      issuerURI: https://issuer.example.com\n"
            "      kubectlRedirectURI: http://localhost:8000/callback\n"
            "      lanternRedirectURI: \"\"\n"
            "      userClaim: \"\"\n"
            "  certificateAuthorityData: null\n"
            "  identityServiceOptions: {}\n"
            "  internalServer: \"\"\n"
            "  name: c1\n"
            "  preferredAuthentication: oidc\n"
            "  server: https://c1.example.com\n"
            "status: {}\n");
}

// Covers what Minimal does not: several kinds of method, optional records that are present but
// hold defaults, and a null inside a list. The text is then read back to show that nothing was
// lost.
TEST(WriteClientConfig, OmitRulesAndRoundTrip) {
  v2alpha1::ClientConfig cc;
  cc.ObjectMeta.Name = "default";
  // A label value that looks like a number has to be written in quotes, or a YAML reader would
  // take it for an integer.
  cc.ObjectMeta.Labels = meta::StringMap{{"tier", "123"}};
  cc.ObjectMeta.CreationTimestamp = meta::Time{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}};
  cc.Spec.Name = "c2";
  cc.Spec.Server = "https://c2";
  cc.Spec.InternalServer = "https://internal";
  cc.Spec.CertificateAuthorityData = std::string("\x00\x01\x02\xff", 4);
  cc.Spec.IdentityServiceOptions.SessionDuration = 3600;
  cc.Status.KestrelIdentityService = "svc";
  v2alpha1::AuthMethod ldap;
  ldap.Name = "ldap";
  ldap.LDAPConfig.emplace();
  ldap.LDAPConfig->Host = "ldap.example.com:636";
  // The third member is empty and is missing from the expected group, which shows baseDN and
  // identifierAttribute alone.
  ldap.LDAPConfig->Group = v2alpha1::LDAPGroupConfig{"ou=groups", "cn", ""};
  v2alpha1::AuthMethod saml;
  saml.Name = "saml";
  saml.SamlConfig.emplace();
  // The list holds an empty entry followed by a named secret. The empty one must be written as
  // null rather than skipped, so that the second keeps its index when read back.
  saml.SamlConfig->EncryptedAssertions = v2alpha1::EncryptedAssertionConfig{
      true, std::vector<std::optional<v2alpha1::KubernetesSecretConfig>>{std::nullopt, {{"k", "ns"}}}};
  // Present but all defaults: the record is still written, with enabled false and a null
  // signingKey, because leaving it out would read back as absent.
  saml.SamlConfig->SignedRequests = v2alpha1::SignedRequestConfig{};
  v2alpha1::AuthMethod mixed;
  mixed.Name = "mixed";
  // The same holds for aws and basic, whose presence in the text is what tells them from methods
  // that were not set.
  mixed.AWS = v2alpha1::AWSConfig{};
  mixed.Basic = v2alpha1::BasicAuthConfig{};
  mixed.HalyardConfig.emplace().Audiences = std::vector<std::string>{"a"};
  cc.Spec.AuthMethods = {ldap, saml, mixed};

  const std::string text = Write(cc);
  EXPECT_EQ(text,
            "metadata:\n"
            "  creationTimestamp: \"2024-05-01T00:00:00Z\"\n"
            "  labels:\n"
            "    tier: \"123\"\n"
            "  name: default\n"
            "spec:\n"
            "  authentication:\n"
            "  - ldap:\n"
            "      group:\n"
            "        baseDN: ou=groups\n"
            "        identifierAttribute: cn\n"
            "      host: ldap.example.com:636\n"
            "      serviceAccountSecret:\n"
            "        name: \"\"\n"
            "        namespace: \"\"\n"
            "        type: \"\"\n"
            "      user: null\n"
            "    name: ldap\n"
            "  - name: saml\n"
            "    saml:\n"
            "      encryptedAssertions:\n"
            "        decryptionKeys:\n"
            "        - null\n"
            "        - name: k\n"
            "          namespace: ns\n"
            "        enabled: true\n"
            "      idpCertificateDataList: null\n"
            "      idpEntityID: \"\"\n"
            "      idpSingleSignOnURI: \"\"\n"
            "      signedRequests:\n"
            "        enabled: false\n"
            "        signingKey: null\n"
            "  - aws:\n"
            "      region: \"\"\n"
            "    basic:\n"
            "      enabled: false\n"
            "    halyard:\n"
            "      audiences:\n"
            "      - a\n"
            "    name: mixed\n"
            "  certificateAuthorityData: AAEC/w==\n"
            "  identityServiceOptions:\n"
            "    sessionDuration: 3600\n"
            "  internalServer: https://internal\n"
            "  name: c2\n"
            "  server: https://c2\n"
            "status:\n"
            "  kestrelIdentityService: svc\n");
  auto back = Read(text);
  ASSERT_THAT(back, Succeeds());
  // Compares the whole record, including the zero byte in the certificate data and the empty list
  // entry, so a field written but not read back would show up here.
  EXPECT_EQ(*back, cc);
}

// The older record also writes its certificate bytes as null when absent, and keeps the empty
// strings and the false flag shown in its spec.
TEST(WriteClientConfig, LegacyVersionAndList) {
  v1alpha1::ClientConfig old;
  // The single letter n is a boolean word in YAML 1.1, so the writer must quote it; the names c1
  // and c2 above need no quotes.
  old.Spec.Name = "n";
  auto text = WriteDocument(codec::EncodeDocument(old));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "metadata:\n  creationTimestamp: null\n"
            "spec:\n  certificateAuthorityData: null\n  name: \"n\"\n"
            "  oidcConfig:\n    clientID: \"\"\n    issuerURI: \"\"\n    kubectlRedirectURI: \"\"\n"
            "    lanternRedirectURI: \"\"\n"
            "  server: \"\"\n  type: \"\"\n  useHTTPProxy: false\n"
            "status: {}\n");
  // An absent item list is written as null, not as an empty list. The list's metadata is an empty
  // mapping without the null creationTimestamp that a single record carries.
  auto list = WriteDocument(codec::EncodeDocument(v2alpha1::ClientConfigList{}));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, "items: null\nmetadata: {}\n");
}

}  // namespace
}  // namespace clientconfig
