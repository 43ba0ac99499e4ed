/*
 * Checks the conversion between the v1alpha1 and v2alpha1 client configurations, plus the lookup
 * of an OIDC method and the copying of records. ConvertTo fills a v2alpha1 record from an old one,
 * and ConvertFrom fills an old record from a v2alpha1 one and can fail, since the old form has
 * room for one OIDC setup and no other method. The tests start from two builders, a filled legacy
 * record and a small method factory, and change just what each case needs. The copy test also
 * encodes records, because the encoded form shows absent and empty values apart.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clientconfig/v1alpha1.h"
#include "clientconfig/v2alpha1.h"
#include "clientconfig/v2alpha1_codec.h"
#include "testkit/matchers.h"

namespace clientconfig {
namespace {

// Kind and APIVersion get values that belong to neither version, so a conversion that copied them
// would be noticed.
v1alpha1::ClientConfig LegacyOIDC() {
  v1alpha1::ClientConfig old;
  old.Kind = "Whatever";
  old.APIVersion = "something/else";
  old.ObjectMeta.Name = "default";
  old.ObjectMeta.Namespace = "kube-public";
  old.ObjectMeta.Labels = meta::StringMap{{"a", "b"}};
  old.Spec.Name = "c1";
  old.Spec.Server = "https://c1:443";
  // The explicit length 9 keeps the zero byte and what follows it; without it the string would end
  // after PEM.
  old.Spec.CertificateAuthorityData = std::string("PEM\0bytes", 9);
  old.Spec.Type = "oidc";
  old.Spec.UseHTTPProxy = true;
  old.Spec.OIDCConfig = {
      "id",           "secret",        "Y2E=", "https://issuer", "http://localhost:8000/callback", "https://lantern/cb",
      "email,groups", "prompt=consent"};
  old.Status.Proxy = "http://proxy:3128";
  return old;
}

// The legacy type oidc gives a list with one method named oidc, which also becomes the preferred
// one.
TEST(ConvertTo, OIDCTypeBecomesOneOIDCMethod) {
  v1alpha1::ClientConfig old = LegacyOIDC();
  v2alpha1::ClientConfig hub;
  // The legacy record supplies no internal server, so ConvertTo must leave the target's value as
  // it was instead of resetting the whole spec.
  hub.Spec.InternalServer = "kept";
  old.ConvertTo(hub);

  EXPECT_EQ(hub.APIVersion, "authentication.kestrel.dev/v2alpha1");
  EXPECT_EQ(hub.Kind, "ClientConfig");
  EXPECT_EQ(hub.ObjectMeta, old.ObjectMeta);
  EXPECT_EQ(hub.Spec.Name, "c1");
  EXPECT_EQ(hub.Spec.Server, "https://c1:443");
  EXPECT_EQ(hub.Spec.CertificateAuthorityData, old.Spec.CertificateAuthorityData);
  EXPECT_EQ(hub.Spec.InternalServer, "kept");
  EXPECT_EQ(hub.Spec.PreferredAuthentication, "oidc");
  EXPECT_EQ(hub.Status.Proxy, "http://proxy:3128");
  ASSERT_TRUE(hub.Spec.AuthMethods.has_value());
  ASSERT_EQ(hub.Spec.AuthMethods->size(), 1u);
  const v2alpha1::AuthMethod& m = hub.Spec.AuthMethods->front();
  EXPECT_EQ(m.Name, "oidc");
  EXPECT_EQ(m.Proxy, "");
  EXPECT_FALSE(m.LDAPConfig || m.AWS || m.AzureAD || m.Basic || m.HalyardConfig || m.SamlConfig);
  ASSERT_TRUE(m.OIDCConfig.has_value());
  v2alpha1::OIDCProviderConfig want;
  want.ClientID = "id";
  want.ClientSecret = "secret";
  want.CertificateAuthorityData = "Y2E=";
  want.IssuerURI = "https://issuer";
  want.KubectlRedirectURI = "http://localhost:8000/callback";
  want.LanternRedirectURI = "https://lantern/cb";
  want.Scopes = "email,groups";
  want.ExtraParams = "prompt=consent";
  // The user claim is not among the values LegacyOIDC sets; the conversion supplies sub. Since the
  // structs are compared whole, other fields that were filled unexpectedly would fail the test
  // too.
  want.UserClaim = "sub";
  want.DeployLanternProxy = true;
  EXPECT_EQ(*m.OIDCConfig, want);
}

// The type is compared exactly, so OIDC and Oidc count as other types even though the record
// carries a full OIDC setup. The list is then present and empty, which differs from a target that
// was not converted, where it is absent.
TEST(ConvertTo, OtherTypesGiveAnEmptyPresentMethodList) {
  for (const char* type : {"none", "", "OIDC", "Oidc", "ldap"}) {
    SCOPED_TRACE(type);
    v1alpha1::ClientConfig old = LegacyOIDC();
    old.Spec.Type = type;
    v2alpha1::ClientConfig hub;
    old.ConvertTo(hub);
    ASSERT_TRUE(hub.Spec.AuthMethods.has_value());
    EXPECT_TRUE(hub.Spec.AuthMethods->empty());
    EXPECT_EQ(hub.Spec.PreferredAuthentication, "");
    EXPECT_EQ(hub.Kind, "ClientConfig");
  }
}

// The two flags are independent: with neither set the method has just a name. The client ID is
// derived from the name, as in cid-first, so a test can tell which method a value came from.
v2alpha1::AuthMethod Method(const std::string& name, bool oidc, bool ldap) {
  v2alpha1::AuthMethod m;
  m.Name = name;
  if (oidc) {
    m.OIDCConfig.emplace();
    m.OIDCConfig->ClientID = "cid-" + name;
    m.OIDCConfig->IssuerURI = "https://i";
  }
  if (ldap) m.LDAPConfig.emplace().Host = "ldap.example";
  return m;
}

// Runs through no method list, an LDAP method first, and an OIDC method first. The preferred name
// second is set throughout to show that it has no influence on the choice.
TEST(ConvertFrom, LooksOnlyAtTheFirstMethod) {
  v2alpha1::ClientConfig hub;
  hub.Spec.Name = "c";
  hub.Spec.PreferredAuthentication = "second";

  v1alpha1::ClientConfig none;
  ASSERT_TRUE(none.ConvertFrom(hub).has_value());
  EXPECT_EQ(none.Spec.Type, "none");
  EXPECT_EQ(none.Spec.Name, "c");

  // The second method would convert and is even the preferred one, yet the conversion fails
  // because the first has no OIDC part.
  hub.Spec.AuthMethods = {Method("corp-ldap", false, true), Method("second", true, false)};
  v1alpha1::ClientConfig failed;
  failed.Spec.Server = "earlier";
  EXPECT_THAT(failed.ConvertFrom(hub),
              testkit::FailsWithMessage(
                  "Conversion to V1Alpha1 ClientConfig is unsupported: corp-ldap does not contain an OIDCConfig"));
  // A failed conversion still changes the target: the type has been set to none, while the server
  // keeps its earlier value.
  EXPECT_EQ(failed.Spec.Type, "none");
  EXPECT_EQ(failed.Spec.Server, "earlier");

  hub.Spec.AuthMethods = {Method("first", true, false), Method("corp-ldap", false, true)};
  v1alpha1::ClientConfig ok;
  ASSERT_TRUE(ok.ConvertFrom(hub).has_value());
  EXPECT_EQ(ok.Spec.Type, "oidc");
  EXPECT_EQ(ok.Spec.OIDCConfig.ClientID, "cid-first");
}

// Goes to v2alpha1 and back into a fresh record, so each legacy value must have a place in the
// newer form or be derivable from it.
TEST(Conversion, LegacyRecordSurvivesARoundTrip) {
  v1alpha1::ClientConfig old = LegacyOIDC();
  v2alpha1::ClientConfig hub;
  old.ConvertTo(hub);
  v1alpha1::ClientConfig back;
  ASSERT_TRUE(back.ConvertFrom(hub).has_value());
  // The legacy record's own type metadata is not set by the conversion.
  old.Kind.clear();
  old.APIVersion.clear();
  EXPECT_EQ(back, old);
}

// Unlike ConvertFrom, the lookup passes over methods of other kinds. With no list, or no OIDC
// method in it, the result equals a default AuthMethod, so the caller tells a miss by its content.
TEST(GetFirstOIDCAuthMethod, FindsTheFirstOIDCMethodOrNone) {
  v2alpha1::ClientConfig cc;
  EXPECT_EQ(cc.GetFirstOIDCAuthMethod(), v2alpha1::AuthMethod{});
  v2alpha1::AuthMethod aws;
  aws.Name = "aws";
  aws.AWS = v2alpha1::AWSConfig{"us-east-1"};
  cc.Spec.AuthMethods = {aws, Method("a", true, false), Method("b", true, false)};
  v2alpha1::AuthMethod got = cc.GetFirstOIDCAuthMethod();
  EXPECT_EQ(got.Name, "a");
  EXPECT_EQ(got, (*cc.Spec.AuthMethods)[1]);
  cc.Spec.AuthMethods = {aws, Method("l", false, true)};
  EXPECT_EQ(cc.GetFirstOIDCAuthMethod(), v2alpha1::AuthMethod{});
}

// Changes values deep inside a copy and checks that the source keeps its own, then checks that
// absent and empty values remain distinct after copying.
TEST(Copy, IsDeepAndKeepsAbsentApartFromEmpty) {
  v2alpha1::ClientConfig src;
  src.Spec.AuthMethods = {Method("a", true, false)};
  // Refers into the source's method list, so that list must not grow while the reference is in
  // use; the later push_back is on the copy.
  auto& oidc = *src.Spec.AuthMethods->front().OIDCConfig;
  oidc.AttributeMapping = meta::StringMap{{"k", "v"}};
  oidc.EncryptedTokens =
      v2alpha1::EncryptedTokensConfig{.Enabled = true,
                                      .DecryptionKeys = std::vector<std::optional<v2alpha1::DecryptionKeysSecret>>{
                                          std::nullopt, v2alpha1::DecryptionKeysSecret{"n", "ns", "k"}}};
  src.Spec.CertificateAuthorityData = std::string();  // present but empty

  v2alpha1::ClientConfig copy = src;
  auto& copied = *copy.Spec.AuthMethods->front().OIDCConfig;
  (*copied.AttributeMapping)["k"] = "changed";
  (*copied.EncryptedTokens->DecryptionKeys)[1]->Name = "changed";
  // May move the copy's methods in memory, so the reference copied must not be used from here on.
  copy.Spec.AuthMethods->push_back(Method("b", false, true));
  EXPECT_EQ(oidc.AttributeMapping->at("k"), "v");
  EXPECT_EQ((*oidc.EncryptedTokens->DecryptionKeys)[1]->Name, "n");
  EXPECT_EQ(src.Spec.AuthMethods->size(), 1u);

  // Absent entries, empty byte strings and absent lists come through a copy as they were.
  v2alpha1::ClientConfig again = src;
  nlohmann::json doc = codec::EncodeDocument(again);
  // Present but empty bytes encode as an empty string, while the bare record at the end, which has
  // none, encodes as null.
  EXPECT_EQ(doc["spec"]["certificateAuthorityData"], "");
  EXPECT_TRUE(doc["spec"]["authentication"][0]["oidc"]["encryptedTokens"]["decryptionKeys"][0].is_null());
  v2alpha1::ClientConfig bare;
  v2alpha1::ClientConfig bare_copy = bare;
  EXPECT_FALSE(bare_copy.Spec.AuthMethods.has_value());
  EXPECT_TRUE(codec::EncodeDocument(bare_copy)["spec"]["certificateAuthorityData"].is_null());
}

}  // namespace
}  // namespace clientconfig
