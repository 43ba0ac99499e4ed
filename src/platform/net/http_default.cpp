// The clients made ready for callers: the process-wide one with its trust pool, and
// the insecure one.
#include "platform/net/http.h"

#include <memory>

#include "platform/net/internal/http_trust.h"

namespace platform::http {

namespace {

struct Default {
  std::shared_ptr<TrustPool> pool = std::make_shared<TrustPool>(true);
  Client client;

  Default()
      : client(
            Transport{.insecure_skip_verify = false, .proxy_from_environment = true, .roots = pool, .dial = nullptr}) {}
};

Default& TheDefault() {
  // Never destroyed: at exit OpenSSL may already have cleaned up after itself, and
  // closing the idle TLS connections the client keeps would then touch freed state.
  static Default* d = new Default();
  return *d;
}

}  // namespace

const Client& DefaultClient() { return TheDefault().client; }

Result<> LoadSystemRoots() { return TheDefault().pool->LoadSystemRoots(); }

Result<int> AddTrustedCertificates(std::string_view pem) { return TheDefault().pool->Add(pem); }

Client NewInsecureClient() {
  return Client(
      Transport{.insecure_skip_verify = true, .proxy_from_environment = false, .roots = nullptr, .dial = nullptr});
}

}  // namespace platform::http
