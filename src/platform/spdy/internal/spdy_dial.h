// The HTTP/1.1 upgrade to SPDY/3.1 over a connection libcurl makes (TCP, a proxy's
// CONNECT tunnel, TLS), which Session::Dial starts its session on. Only platform code
// includes this.
#pragma once

#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/spdy/spdy.h"

namespace platform::spdy {

struct Upgraded {
  std::unique_ptr<Transport> transport;
  std::string buffered;  // bytes read past the upgrade answer
  std::string protocol;  // the negotiated X-Stream-Protocol-Version
};

// Connects, sends the upgrade request and reads the answer. A refusal fails with
// "unable to upgrade connection: <the server's message>".
Result<Upgraded> DialUpgrade(const DialOptions& options);

}  // namespace platform::spdy
