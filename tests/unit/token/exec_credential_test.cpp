#include "token/exec_credential.h"

#include <gtest/gtest.h>

namespace token {
namespace {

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

}  // namespace
}  // namespace token
