// Choosing the pod and reading Endpoints, against a real HTTP server (cpp-httplib)
// standing in for the API server's REST side. The SPDY side of a dial is tested end
// to end against an independent SPDY implementation (tests/integration).
#include "login/portforward.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "testkit/http_peer.h"
#include "testkit/matchers.h"

namespace login::portforward {
namespace {

using ::testing::Not;
using testkit::FailsWithMessage;
using testkit::Succeeds;

// A missing reference models an address that no object stands behind, which the choice has to
// skip.
EndpointAddress Addr(std::string ip, std::optional<ObjectReference> ref) {
  return EndpointAddress{std::move(ip), std::move(ref)};
}
ObjectReference Pod(std::string name) { return ObjectReference{"Pod", "ns1", std::move(name)}; }

// Only addresses in a subset's ready list whose target has the kind "Pod" may be chosen. The kind
// is compared with case, so "pod" is skipped just like "Node", and all subsets are searched: in
// the second case the only candidate sits in the second one.
TEST(RandomPodEndpointTest, OnlyReadyPodTargets) {
  struct Case {
    const char* name;
    Endpoints eps;
    std::set<std::string> want;  // empty: "no endpoints found"
  };
  const Case cases[] = {
      {"two ready, one not ready",
       Endpoints{
           {EndpointSubset{{Addr("10.0.0.1", Pod("a")), Addr("10.0.0.2", Pod("b"))}, {Addr("10.0.0.3", Pod("c"))}}}},
       {"a", "b"}},
      {"missing and non-pod targets skipped",
       Endpoints{{EndpointSubset{{Addr("10.0.0.1", std::nullopt), Addr("10.0.0.2", ObjectReference{"Node", "", "n1"}),
                                  Addr("10.0.0.3", ObjectReference{"pod", "ns1", "lower"})},
                                 {}},
                  EndpointSubset{{Addr("10.0.0.4", Pod("d"))}, {}}}},
       {"d"}},
      {"only not ready", Endpoints{{EndpointSubset{{}, {Addr("10.0.0.3", Pod("c"))}}}}, {}},
      {"no subsets", Endpoints{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> chosen;
    // The choice is random, so one draw proves little. If two pods are equally likely, the chance
    // that 200 draws miss one of them is 2 * (1/2)^200, or 2^-199, so the test does not fail by
    // chance.
    for (int i = 0; i < 200; ++i) {
      platform::Result<ObjectReference> ref = detail::RandomPodEndpoint(c.eps);
      if (c.want.empty()) {
        EXPECT_THAT(ref, FailsWithMessage("no endpoints found"));
        // With no candidate there is nothing random to repeat, so one call is enough.
        break;
      }
      ASSERT_THAT(ref, Succeeds());
      EXPECT_EQ(ref->Namespace, "ns1");
      chosen.insert(ref->Name);
    }
    if (!c.want.empty()) {
      // Comparing whole sets also catches a pod that should never be chosen, even if it came up in
      // a single draw.
      EXPECT_EQ(chosen, c.want);  // 200 draws reach both of two
    }
  }
}

// A REST side of an API server on loopback.
class APIServerTest : public testing::Test {
 protected:
  // The host ends in a slash on purpose: the paths and URLs expected by the tests have no double
  // slash, so the client has to join them properly.
  Config Cfg() { return Config{.Host = server_.URL("/"), .CAData = "", .BearerToken = "tok"}; }

  // The tests set these before a call, and the handler reads them while answering, so one server
  // can play different API server replies in turn.
  int status_ = 200;
  std::string body_;
  std::string content_type_ = "application/json";
  // Written by the handler and read by a test after its call has returned, when the answer has
  // already been sent.
  std::string authorization_, path_;
  // Last: it stops serving before what its handler uses goes away.
  testkit::HttpPeer server_{[this](httplib::Server& s) {
    // The route accepts any namespace and name, so a request for the wrong object is still
    // answered; the recorded path is what reveals it.
    s.Get(R"(/api/v1/namespaces/([^/]+)/endpoints/([^/]+))",
          [this](const httplib::Request& req, httplib::Response& res) {
            authorization_ = req.get_header_value("Authorization");
            path_ = req.path;
            res.status = status_;
            res.set_content(body_, content_type_);
          });
  }};
};

TEST_F(APIServerTest, ReadsEndpointsWithTheBearerToken) {
  // Only one of the two pods is ready, which makes the random choice predictable. The Endpoints
  // port 15001 plays no part in the pod reference that comes back.
  body_ = R"({"kind":"Endpoints","apiVersion":"v1","metadata":{"name":"gatehouse"},"subsets":[
    {"addresses":[{"ip":"10.1.0.5","targetRef":{"kind":"Pod","namespace":"kis","name":"gatehouse-7d9f"}}],
     "notReadyAddresses":[{"ip":"10.1.0.6","targetRef":{"kind":"Pod","namespace":"kis","name":"gatehouse-down"}}],
     "ports":[{"port":15001}]}]})";
  platform::Result<std::shared_ptr<RestClient>> client = RestClient::New(Cfg());
  ASSERT_THAT(client, Succeeds());
  platform::Result<ObjectReference> pod = detail::PodEndpoint(**client, "kis", "gatehouse");
  ASSERT_THAT(pod, Succeeds());
  EXPECT_EQ(pod->Namespace, "kis");
  EXPECT_EQ(pod->Name, "gatehouse-7d9f");
  EXPECT_EQ(authorization_, "Bearer tok");
  EXPECT_EQ(path_, "/api/v1/namespaces/kis/endpoints/gatehouse");
  // The URL is only put together here, no request is made. It names the chosen pod and not the
  // service whose Endpoints were read.
  EXPECT_EQ((*client)->PortForwardURL("kis", "gatehouse-7d9f"),
            server_.URL("/api/v1/namespaces/kis/pods/gatehouse-7d9f/portforward"));
}

TEST_F(APIServerTest, EndpointsFailures) {
  struct Case {
    const char* name;
    int status;
    std::string body, content_type, want;
  };
  // The text is taken from the best source there is: the message of a Status body, else a fixed
  // sentence for 403, else the server's own text in quotes with its trailing newline removed. "no
  // endpoints found" stands without the deployment prefix because reading the resource worked and
  // only the choice failed.
  const Case cases[] = {
      {"status body", 404,
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"endpoints \"gatehouse\" not found","reason":"NotFound","code":404})",
       "application/json",
       R"(failed to obtain an endpoint for deployment kis/gatehouse: endpoints "gatehouse" not found)"},
      {"forbidden without status", 403, "nope", "text/plain",
       "failed to obtain an endpoint for deployment kis/gatehouse: the server does not allow access to the requested "
       "resource (get endpoints gatehouse)"},
      {"server error text", 500, "etcd is down\n", "text/plain",
       "failed to obtain an endpoint for deployment kis/gatehouse: an error on the server (\"etcd is down\") has "
       "prevented the request from succeeding (get endpoints gatehouse)"},
      {"no ready pods", 200,
       R"({"kind":"Endpoints","subsets":[{"notReadyAddresses":[{"ip":"10.1.0.6","targetRef":{"kind":"Pod","name":"p"}}]}]})",
       "application/json", "no endpoints found"},
      {"not json", 200, "<html>", "text/html",
       "failed to obtain an endpoint for deployment kis/gatehouse: the server answered with a body that is not an "
       "Endpoints resource"},
  };
  // One client serves all the cases, so a failed answer must not stop it from making the next
  // request.
  platform::Result<std::shared_ptr<RestClient>> client = RestClient::New(Cfg());
  ASSERT_THAT(client, Succeeds());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status_ = c.status;
    body_ = c.body;
    content_type_ = c.content_type;
    EXPECT_THAT(detail::PodEndpoint(**client, "kis", "gatehouse"), FailsWithMessage(c.want));
  }
}

TEST_F(APIServerTest, DialFailuresBeforeAnyStream) {
  // Creating the dialer picks no pod yet. The Endpoints are read again on each dial, which is why
  // changing body_ between the two dials below has an effect.
  platform::Result<PortForwardDialer> dialer = PortForwardDialerForConfig(Cfg(), "kis", "gatehouse", 15001);
  ASSERT_THAT(dialer, Succeeds());
  std::vector<std::string> urls;
  // Takes the place of the SPDY upgrade: it records the URL it was asked to open and then refuses,
  // so the test sees how far a dial got without any stream being opened.
  auto refused =
      [&](const std::string& url,
          const std::vector<std::string>& protocols) -> platform::Result<std::shared_ptr<platform::spdy::Session>> {
    urls.push_back(url);
    // The port-forward protocol is the only one offered; a longer list would fail the comparison.
    EXPECT_EQ(protocols, std::vector<std::string>{"portforward.k8s.io"});
    return platform::Error("unable to upgrade connection: pods \"gatehouse-1\" is forbidden");
  };

  // No ready pod: the upgrade is never tried, and the text is not wrapped.
  body_ = R"({"subsets":[]})";
  EXPECT_THAT(dialer->DialWithDialer(refused), FailsWithMessage("no endpoints found"));
  EXPECT_TRUE(urls.empty());

  // With a ready pod the dial goes one step further and reaches the upgrade. The refusal is now
  // wrapped with the pod's name, so the user can tell which pod was tried.
  body_ =
      R"({"subsets":[{"addresses":[{"ip":"10.1.0.5","targetRef":{"kind":"Pod","namespace":"kis","name":"gatehouse-1"}}]}]})";
  EXPECT_THAT(dialer->DialWithDialer(refused),
              FailsWithMessage("failed to open a connection to the port forwarding endpoint on the pod (gatehouse-1): "
                               "unable to upgrade connection: pods \"gatehouse-1\" is forbidden"));
  // Exactly one entry: the first dial added none, and the refused upgrade was not tried a second
  // time.
  EXPECT_EQ(urls, std::vector<std::string>{server_.URL("/api/v1/namespaces/kis/pods/gatehouse-1/portforward")});
}

// A server written without a scheme is https, as the Kubernetes client takes it.
TEST(RestClientTest, ServerForms) {
  // The two api.example:6443 rows differ only in the trailing slash and must give the same URL. A
  // scheme that is present is kept, so plain http stays http. A scheme other than http or https is
  // refused, and so is a URL without a host.
  const std::pair<std::string, std::string> cases[] = {
      {"api.example:6443", "https://api.example:6443/api/v1/namespaces/ns/pods/p/portforward"},
      {"api.example:6443/", "https://api.example:6443/api/v1/namespaces/ns/pods/p/portforward"},
      {"[::1]:6443", "https://[::1]:6443/api/v1/namespaces/ns/pods/p/portforward"},
      {"http://10.0.0.1:8080", "http://10.0.0.1:8080/api/v1/namespaces/ns/pods/p/portforward"},
      {"ftp://api.example", "error: host must be a URL or a host:port pair: \"ftp://api.example\""},
      {"https://", "error: host must be a URL or a host:port pair: \"https://\""},
  };
  for (const auto& [server, want] : cases) {
    auto client = RestClient::New(Config{.Host = server, .CAData = "", .BearerToken = ""});
    if (want.starts_with("error: ")) {
      // The 7 characters of "error: " only mark the row as a failure and are cut off before
      // comparing.
      EXPECT_THAT(client, FailsWithMessage(want.substr(7))) << server;
    } else {
      ASSERT_THAT(client, Succeeds()) << server;
      // Neither New nor PortForwardURL needs a connection, so the server names in the table do not
      // have to exist.
      EXPECT_EQ((*client)->PortForwardURL("ns", "p"), want);
    }
  }
}

TEST(ErrorReportTest, AReportWithinTheWaitIsReceived) {
  // The thread captures the shared pointer by value, so the report stays alive for whichever side
  // finishes last.
  auto report = std::make_shared<ErrorReport>();
  std::thread watcher([report] {
    report->Send(platform::Error("failed to connect to the remote port: refused"));
    report->Finish();
  });
  // The watcher may send and finish before this line is reached. The report must then be kept for
  // the receiver and win over the end of the watcher, or the result would depend on timing. The 30
  // seconds are only an upper limit.
  std::optional<platform::Error> got = report->Receive(std::chrono::seconds(30));
  watcher.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Message(), "failed to connect to the remote port: refused");
}

TEST(ErrorReportTest, TheWatcherEndingWithoutAReportEndsTheWait) {
  auto report = std::make_shared<ErrorReport>();
  // Finish can run before or after Receive begins, and both orders must end the wait with no
  // report.
  std::thread watcher([report] { report->Finish(); });
  // Would wait the full half hour if the end of the watcher did not wake it.
  EXPECT_FALSE(report->Receive(std::chrono::minutes(30)).has_value());
  watcher.join();
}

TEST(ErrorReportTest, ALateReportIsDroppedWithoutBlockingTheWatcher) {
  auto report = std::make_shared<ErrorReport>();
  // Nobody has sent anything, so the wait runs out after a millisecond. From here on the receiver
  // counts as gone.
  EXPECT_FALSE(report->Receive(std::chrono::milliseconds(1)).has_value());
  // Send returns at once (a blocking send would hang this test), and nothing keeps it.
  std::thread watcher([report] {
    report->Send(platform::Error("too late"));
    report->Finish();
  });
  // Joining proves that both Send and Finish returned although no receiver was waiting.
  watcher.join();
  // A stored report would come out here. The empty result shows that the late one was dropped and
  // not handed to a later receiver.
  EXPECT_FALSE(report->Receive(std::chrono::milliseconds(1)).has_value());
}

}  // namespace
}  // namespace login::portforward
