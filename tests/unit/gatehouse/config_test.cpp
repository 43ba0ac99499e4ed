/*
 * Checks how Parse turns a centralized login configuration into a CentralizedLoginConfig and what
 * it reports when it cannot. The fixture assembles YAML text, and the tests write it to a
 * temporary directory or serve it from a local HTTPS peer before handing the path or URL to Parse.
 * One test PKI supplies the CA used as valid cluster data, as raw material for broken data and as
 * the trust anchor for the peer.
 */
#include "gatehouse/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/base64.h"
#include "platform/net/http.h"
#include "testkit/http_peer.h"
#include "testkit/matchers.h"
#include "testkit/pki.h"
#include "testkit/tempdir.h"

namespace gatehouse {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::FailsWithMessage;
using testkit::Succeeds;

std::string B64(std::string_view s) { return platform::base64::StdEncode(s); }

class CentralizedConfig : public ::testing::Test {
 protected:
  // A document with the given clusters (YAML list items) and Gatehouse CA.
  std::string Doc(const std::string& clusters, const std::string& gatehouse_ca = "", const std::string& metadata = "") {
    // The metadata lands between two top-level keys, so a caller must pass whole lines ending in a
    // newline. An empty CA leaves its key without a value, which YAML reads as null.
    return "configVersion: v1\nKind: CentralizedLoginConfig\n" + metadata +
           "spec:\n  GATEHOUSELOGINURI: https://gatehouse.example:8443\n  unknownKey: ignored\n"
           "  gatehouseCertificateAuthorityData: " +
           gatehouse_ca + "\n  cluster:\n" + clusters;
  }
  std::string ClusterItem(const std::string& name, const std::string& ca = "") {
    // The items are pasted under the cluster key of Doc unchanged, so their indentation has to fit
    // there.
    return "  - name: " + name + "\n    server: https://" + name +
           ".example:6443\n    certificateAuthorityData: " + (ca.empty() ? "null" : ca) + "\n";
  }

  testkit::TempDir dir_;
  testkit::TestPKI pki_;
};

TEST_F(CentralizedConfig, ReadsLenientlyListsAndSelects) {
  const std::string ca = B64(pki_.ca_pem());
  // c1 appears twice, with a CA the first time and null the second, so the CA that ReadCluster
  // returns tells which of the two it picked.
  auto cfg = Parse(dir_.Write("c.yaml", Doc(ClusterItem("c1", ca) + ClusterItem("c2") + ClusterItem("c1"), ca)), false);
  ASSERT_THAT(cfg, Succeeds());
  EXPECT_EQ(cfg->Kind, "CentralizedLoginConfig");
  EXPECT_EQ(cfg->Spec.GatehouseLoginURI, "https://gatehouse.example:8443");
  EXPECT_FALSE(cfg->Metadata.CreationTimestamp);
  // Numbering starts at 1 in document order, and a repeated name is listed again, not merged.
  EXPECT_EQ(cfg->ListClusters(),
            "1. Cluster: c1 Server: https://c1.example:6443\n2. Cluster: c2 Server: https://c2.example:6443\n"
            "3. Cluster: c1 Server: https://c1.example:6443\n");
  auto c1 = cfg->ReadCluster("c1");
  ASSERT_THAT(c1, Succeeds());
  EXPECT_EQ(c1->CertificateAuthorityData, ca);  // the first of the two
  EXPECT_THAT(cfg->ReadCluster("C1"), FailsWithMessage("unable to find (C1) cluster in login config"));
  EXPECT_EQ(CentralizedLoginConfig{}.ListClusters(), "");

  // A ClientConfig file reads without error but is not a centralized configuration.
  auto other = Parse(dir_.Write("cc.yaml",
                                "apiVersion: authentication.kestrel.dev/v2alpha1\nkind: ClientConfig\n"
                                "spec:\n  name: c1\n---\nkind: Second\n"),
                     false);
  ASSERT_THAT(other, Succeeds());
  EXPECT_EQ(other->Kind, "ClientConfig");
  EXPECT_TRUE(other->Spec.Cluster.empty());
}

TEST_F(CentralizedConfig, CertificateAndDocumentFailures) {
  const std::string key_pem = testkit::ReadFile(pki_.key_file());
  // The BEGIN line has 27 characters and its newline makes 28, so the substring starts at the
  // base64 body, and the position of the END line minus 28 is the body's length. The result is a
  // real certificate without its PEM wrapping.
  auto der = platform::base64::StdDecode(pki_.ca_pem().substr(28, pki_.ca_pem().find("-----END") - 28));
  ASSERT_TRUE(der);
  // Any label passes when the content is a certificate.
  std::string relabelled = pki_.ca_pem();
  // The first replace changes the BEGIN line, which leaves the END line as the next match for the
  // second. A PEM block needs the same label at both ends.
  relabelled.replace(relabelled.find("CERTIFICATE"), 11, "SOMETHING");
  relabelled.replace(relabelled.find("CERTIFICATE"), 11, "SOMETHING");
  // A key is sound PEM with no certificate inside, raw DER is a certificate without PEM, and the
  // quoted CA already fails at base64. An empty creationTimestamp is an error although leaving the
  // key out is not.
  struct Case {
    std::string doc;
    std::string want;  // empty: parses
  } cases[] = {
      {Doc(ClusterItem("c1", B64(key_pem))),
       "certificate for cluster \"c1\" is not valid: certificate is PEM formatted but the block does not hold a "
       "CERTIFICATE: "},
      {Doc(ClusterItem("c1", B64(*der))),
       "certificate for cluster \"c1\" is not valid: certificate is not PEM formatted"},
      {Doc(ClusterItem("c1"), "'not*base64'"),
       "certificate for Gatehouse is not valid: certificate is not base64 encoded: "},
      {Doc(ClusterItem("c1", B64(relabelled))), ""},
      {Doc(ClusterItem("c1"), "", "metadata:\n  creationTimestamp: \"\"\n"),
       "unable to deserialize login config data with error : "},
      {Doc(ClusterItem("c1"), "", "metadata:\n  creationTimestamp: 2024-04-22T15:30:25.5+02:00\n"), ""},
      {"spec: [", "unable to deserialize login config data with error : "},
  };
  for (const Case& c : cases) {
    auto got = Parse(dir_.Write("c.yaml", c.doc), false);
    if (c.want.empty()) {
      EXPECT_THAT(got, Succeeds()) << c.doc;
    } else {
      EXPECT_THAT(got, FailsWithMessage(StartsWith(c.want))) << c.doc;
    }
  }
  EXPECT_THAT(Parse(dir_.Path("missing.yaml"), false),
              FailsWithMessage(StartsWith("unable to parse centralized login config file: unable to read local config "
                                          "file: ")));
}

// The order of the steps matters: the peer must be refused before TrustPEM adds its CA, because
// that trust is held outside the objects of this test and reaches later Parse calls.
TEST_F(CentralizedConfig, FromAnHTTPSURLWithAndWithoutVerification) {
  const std::string body = Doc(ClusterItem("c1"));
  testkit::HttpPeer peer(pki_, [&](httplib::Server& s) {
    s.Get("/centralized.yaml",
          [&](const httplib::Request&, httplib::Response& r) { r.set_content(body, "text/yaml"); });
  });
  const std::string url = peer.URL("/centralized.yaml");
  EXPECT_THAT(Parse(url, false),
              FailsWithMessage(StartsWith("unable to parse centralized login config file: unsuccessful get request to "
                                          "config URL (" +
                                          url + ") with error: ")));
  auto skipped = Parse(url, true);
  ASSERT_THAT(skipped, Succeeds());
  EXPECT_EQ(skipped->Spec.Cluster.size(), 1u);
  // Trusting the CA (PEM bytes, the Gatehouse setup's way) makes the verified fetch work.
  EXPECT_THAT(platform::http::TrustPEM("", "Gatehouse-certificate"), Succeeds());
  EXPECT_THAT(platform::http::TrustPEM("no pem here", "Gatehouse-certificate"),
              FailsWithMessage("could not append Gatehouse-certificate CA certificate to certificate pool"));
  ASSERT_THAT(platform::http::TrustPEM(pki_.ca_pem(), "Gatehouse-certificate"), Succeeds());
  EXPECT_THAT(Parse(url, false), Succeeds());
}

}  // namespace
}  // namespace gatehouse
