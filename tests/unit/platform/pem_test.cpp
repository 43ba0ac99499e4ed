/*
 * Checks that ParseCertificate takes exactly one DER certificate and says in which way other input
 * misses that. A valid certificate, decoded from base64 when the program starts, is the good input
 * and also the raw material for several bad ones, made by doubling, extending or cutting it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/base/base64.h"
#include "platform/crypto/pem.h"
#include "testkit/matchers.h"

namespace platform::pem {
namespace {

using testkit::FailsWithMessage;
using testkit::Succeeds;

// A self-signed P-256 certificate the openssl tool made.
const std::string kCertificate =
    base64::StdDecode(
        "MIIBgzCCASmgAwIBAgIUFiEdH8o+N5d/hS7EShHjpeYRIGwwCgYIKoZIzj0EAwIwFzEVMBMGA1UEAwwMa2VzdHJlbC10ZXN0MB4X"
        "DTI2MTIxODEyMzkzNFoXDTM2MTIxNTEyMzkzNFowFzEVMBMGA1UEAwwMa2VzdHJlbC10ZXN0MFkwEwYHKoZIzj0CAQYIKoZIzj0D"
        "AQcDQgAE+Hu3KMGSna9qvOZ3967UuffkjBMWVDgBroAF8rfwDcbXeyovwQkFtQcjaYMhvE6fhoCCgEaQEgeYr5gL8HzzX6NTMFEw"
        "HQYDVR0OBBYEFH8VwiilAfWTBjmfPeTKs3GIQLmQMB8GA1UdIwQYMBaAFH8VwiilAfWTBjmfPeTKs3GIQLmQMA8GA1UdEwEB/wQF"
        "MAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIgblqmzS6CVj0wbBX3Y8T+38UvPjN4akAHBhqyQwScelUCIQDxgUOyDbwPYQBTvE0NvFHf"
        "mn/xFX9zpCpaLsbVVVzRfw==")
        .value();

TEST(ParseCertificate, ExactlyOneCertificate) {
  EXPECT_THAT(ParseCertificate(kCertificate), Succeeds());
  // The message depends on how the data begins: a whole certificate followed by anything, even one
  // zero byte, gives `more`; data without a whole one at its start, empty input included, gives
  // `not_one`.
  const std::string not_one = "the data is not a DER-encoded X.509 certificate";
  const std::string more = "the data holds more than one X.509 certificate";
  // der is a std::string so that it can hold zero bytes: the five-byte integer sequence ends in
  // one, which a bare literal would lose.
  struct Case {
    const char* name;
    std::string der, want;
  } cases[] = {
      {"two certificates", kCertificate + kCertificate, more},
      {"a trailing byte", kCertificate + std::string(1, '\0'), more},
      {"cut short", kCertificate.substr(0, kCertificate.size() - 1), not_one},
      {"its first bytes", kCertificate.substr(0, 4), not_one},
      {"nothing", "", not_one},
      {"a DER sequence of one integer", std::string("\x30\x03\x02\x01\x00", 5), not_one},
      {"PEM text", "-----BEGIN CERTIFICATE-----\n", not_one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ParseCertificate(c.der), FailsWithMessage(c.want));
  }
}

}  // namespace
}  // namespace platform::pem
