// A dialer whose connections reach a port of one of a Kubernetes service's pods
// through the API server's port-forward subresource, so that an HTTPS client can
// talk to a pod that the workstation cannot reach directly.
//
// Each dial reads the service's Endpoints, picks a ready pod at random, upgrades a
// request to the pod's portforward subresource to SPDY and opens the error and data
// streams of one port-forward request. The data stream is the connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/http.h"
#include "platform/spdy/spdy.h"

namespace login::portforward {

// What a Kubernetes client needs to reach the API server.
struct Config {
  std::string Host;         // API server URL
  std::string CAData;       // PEM; empty: the system's roots
  std::string BearerToken;  // sent as "Authorization: Bearer ..."
};

struct ObjectReference {
  std::string Kind;
  std::string Namespace;
  std::string Name;
};

struct EndpointAddress {
  std::string IP;
  std::optional<ObjectReference> TargetRef;
};

struct EndpointSubset {
  std::vector<EndpointAddress> Addresses;          // ready
  std::vector<EndpointAddress> NotReadyAddresses;  // never chosen
};

struct Endpoints {
  std::vector<EndpointSubset> Subsets;
};

// Reads the fields above from an Endpoints resource in its JSON form.
platform::Result<Endpoints> ParseEndpoints(std::string_view json);

// The core/v1 resources a dial needs, read with the configuration's credentials.
class RestClient {
 public:
  static platform::Result<std::shared_ptr<RestClient>> New(const Config& cfg);

  platform::Result<Endpoints> GetEndpoints(const std::string& ns, const std::string& name) const;
  // The pod's "portforward" subresource.
  std::string PortForwardURL(const std::string& ns, const std::string& pod) const;

 private:
  RestClient(std::string base, std::string token, platform::http::Client client);
  std::string base_;  // API server URL without a trailing slash
  std::string token_;
  platform::http::Client client_;
};

// The subprotocol a port-forward upgrade offers.
inline constexpr std::string_view kPortForwardProtocol = "portforward.k8s.io";

// The connection a dial returns: the data stream and the session that carries it.
// Closing it closes both. It also owns the error watcher, which ends once the session
// is closed.
class PortForwardConn {
 public:
  PortForwardConn(std::shared_ptr<platform::spdy::Session> session, std::shared_ptr<platform::spdy::Stream> data,
                  std::thread watcher);
  ~PortForwardConn();
  PortForwardConn(const PortForwardConn&) = delete;
  PortForwardConn& operator=(const PortForwardConn&) = delete;

  platform::Result<std::size_t> Read(std::span<char> buf);
  platform::Result<> Write(std::string_view data);
  // Always succeeds; safe to call more than once and from any thread.
  platform::Result<> Close();
  platform::Result<> Reset();
  platform::Result<> CloseWrite();
  const platform::spdy::HeaderList& Headers() const;
  std::uint32_t Id() const;

  const std::shared_ptr<platform::spdy::Stream>& DataStream() const { return data_; }

 private:
  std::shared_ptr<platform::spdy::Session> session_;
  std::shared_ptr<platform::spdy::Stream> data_;
  std::mutex close_mu_;
  bool closed_ = false;
  std::thread watcher_;
};

// Opens the SPDY session to a portforward URL, offering the given subprotocols.
using SPDYDialerFactory = std::function<platform::Result<std::shared_ptr<platform::spdy::Session>>(
    const std::string& url, const std::vector<std::string>& protocols)>;

class PortForwardDialer {
 public:
  // Every call opens a new tunnel to a pod chosen afresh.
  platform::Result<std::shared_ptr<PortForwardConn>> Dial() const;
  // Dial in the shape of platform::http::Transport::dial: the connection as a socket,
  // closed with it; host and port are the tunnel's, not the caller's.
  platform::Result<platform::net::Socket> DialSocket(const std::string& host, const std::string& port) const;
  // Closes every connection DialSocket opened that is still open, and returns once
  // their sessions have ended. A socket's own close tears its tunnel down on another
  // thread; this lets the caller be sure nothing of it runs on.
  void CloseConnections() const;

  platform::Result<std::shared_ptr<PortForwardConn>> DialWithDialer(const SPDYDialerFactory& factory) const;
  // The SPDY dialer Dial uses: the configuration's API server, CA and token.
  SPDYDialerFactory DialerForGatehousePod() const;

  std::uint32_t port() const { return port_; }

 private:
  friend platform::Result<PortForwardDialer> PortForwardDialerForConfig(const Config&, const std::string&,
                                                                        const std::string&, std::uint32_t);
  std::shared_ptr<RestClient> client_;
  Config config_;  // what the upgrade request needs
  std::uint32_t port_ = 0;
  std::string deploymentNamespace_;
  std::string deploymentName_;
  struct Opened {
    std::mutex mu;
    std::vector<std::weak_ptr<PortForwardConn>> conns;
  };
  std::shared_ptr<Opened> opened_ = std::make_shared<Opened>();
};

platform::Result<PortForwardDialer> PortForwardDialerForConfig(const Config& cfg, const std::string& ns,
                                                               const std::string& name, std::uint32_t port);

// Where the error watcher leaves its one report. The dialing thread waits on it for
// a while and then gives up; a report that comes later is dropped, so the watcher
// never waits for a reader.
class ErrorReport {
 public:
  // The watcher's side: keeps the first report unless the reader has given up.
  void Send(platform::Error err);
  // The watcher's side: it ended (with or without a report).
  void Finish();
  // The dialer's side: a report, or nullopt when the watcher ended without one or
  // the time ran out. Stops listening either way.
  std::optional<platform::Error> Receive(std::chrono::milliseconds wait);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<platform::Error> err_;
  bool finished_ = false;
  bool abandoned_ = false;
};

namespace detail {

platform::Result<std::shared_ptr<platform::spdy::Stream>> CreateDataStream(platform::spdy::Session& conn,
                                                                           std::uint32_t port);

platform::Result<std::shared_ptr<platform::spdy::Stream>> CreateErrorStream(platform::spdy::Session& conn,
                                                                            std::uint32_t port);

// The namespace and name of a ready pod behind the Endpoints.
platform::Result<ObjectReference> PodEndpoint(const RestClient& client, const std::string& ns, const std::string& name);

// Starts the watcher: it reads the error stream to its end and reports what the
// remote side wrote there.
std::thread PollStreamForError(std::shared_ptr<platform::spdy::Stream> errorStream,
                               std::shared_ptr<ErrorReport> report);

platform::Result<ObjectReference> RandomPodEndpoint(const Endpoints& endpoints);

}  // namespace detail

}  // namespace login::portforward
