/*
 * Covers both directions of kubectl's exec plugin protocol: the JSON document printed as the
 * answer and the KUBERNETES_EXEC_INFO value read as the request. The version ParseExecInfo returns
 * is what a caller passes on to EncodeExecCredential, which falls back to v1beta1 without one.
 * Documents are compared as whole strings, so member order and spacing count too.
 */
#include "token/exec_credential.h"

#include <gtest/gtest.h>

#include <optional>

namespace token {
namespace {

// The time has 999 ms that the output drops instead of rounding up: 1700000000.999 becomes
// 22:13:20Z. Members that are not set are left out altogether, as the second status shows with
// neither a timestamp nor a certificate.
TEST(ExecCredentialTest, CompactOrderedDocument) {
  ExecCredentialStatus st;
  st.ExpirationTimestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999));
  st.Token = "tok";
  auto doc = EncodeExecCredential(st);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc,
            R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1beta1",)"
            R"("spec":{"interactive":false},"status":{"expirationTimestamp":"2023-11-14T22:13:20Z","token":"tok"}})");

  ExecCredentialStatus bare;
  bare.Token = "t";
  bare.ClientKeyData = "k";
  doc = EncodeExecCredential(bare);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1beta1",)"
                  R"("spec":{"interactive":false},"status":{"token":"t","clientKeyData":"k"}})");
}

// kubectl refuses an answer in another version than its entry's; which versions it
// asks in, and whether a person is there, come from KUBERNETES_EXEC_INFO.
TEST(ExecInfoTest, TheAnswerIsInTheVersionKubectlAsksFor) {
  // A null env is the variable not being set, which gives v1beta1. An empty optional means that
  // kubectl did not say whether a person is there, which is kept apart from false.
  struct Case {
    const char* env;
    std::string version;
    std::optional<bool> interactive;
  } cases[] = {
      {nullptr, "client.authentication.k8s.io/v1beta1", std::nullopt},
      {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1","spec":{"interactive":false}})",
       "client.authentication.k8s.io/v1", false},
      {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1beta1","spec":{"interactive":true,)"
       R"("cluster":{"server":"https://x"}}})",
       "client.authentication.k8s.io/v1beta1", true},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","spec":{}})", "client.authentication.k8s.io/v1",
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto info = ParseExecInfo(c.env);
    ASSERT_TRUE(info.has_value()) << (c.env ? c.env : "unset");
    EXPECT_EQ(info->APIVersion, c.version);
    EXPECT_EQ(info->Interactive, c.interactive);
  }
  ExecCredentialStatus st;
  st.Token = "t";
  auto v1 = EncodeExecCredential(st, kExecCredentialV1);
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(*v1, R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1",)"
                 R"("spec":{"interactive":false},"status":{"token":"t"}})");

  // An unsupported version and a missing one fail alike, naming both accepted versions on a single
  // line.
  for (const char* env : {R"({"apiVersion":"client.authentication.k8s.io/v1alpha1"})", R"({"spec":{}})"}) {
    auto info = ParseExecInfo(env);
    ASSERT_FALSE(info.has_value()) << env;
    EXPECT_NE(info.error().Message().find("client.authentication.k8s.io/v1 and client.authentication.k8s.io/v1beta1"),
              std::string::npos)
        << info.error().Message();
    EXPECT_EQ(info.error().Message().find('\n'), std::string::npos);
  }
  // A variable set to the empty string is an error, unlike one that is not set.
  for (const char* env : {"", "not json", "[1]"}) {
    EXPECT_FALSE(ParseExecInfo(env).has_value()) << env;
  }
}

}  // namespace
}  // namespace token
