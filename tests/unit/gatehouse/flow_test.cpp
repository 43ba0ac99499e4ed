// The browser login against a strict stand-in for the Gatehouse service
// (tests/integration/gatehouse_peer.py), with the test as the browser: it fetches the
// sign-in page the flow opens, sends the private-network preflight a browser sends
// before a public page posts to a loopback address, and posts the page's form to the
// flow's callback server. The peer checks the PKCE challenge and verifier, the nonce
// and callback address in the sign-in URL, and redeems each code once.
#include "gatehouse/flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <streambuf>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/base/base64.h"
#include "platform/crypto/digest.h"
#include "platform/net/http.h"
#include "platform/net/url.h"
#include "testkit/env.h"
#include "testkit/gatehouse_stand_in.h"
#include "testkit/http_peer.h"
#include "testkit/matchers.h"
#include "testkit/pki.h"
#include "testkit/tempdir.h"

namespace gatehouse {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::ContainsPattern;
using testkit::FailsWithMessage;
using testkit::MatchesPattern;
using testkit::Succeeds;
using Json = nlohmann::json;
namespace url = platform::url;

// Body of the 500 answer a failed callback gets. Tests compare it whole, so the final newline
// counts, and the reason for the failure shows up in the flow's own error and not in the browser.
constexpr char kUnsuccessful[] =
    "Authentication unsuccessful. Please see terminal output or contact your cluster administrator.\n";
// Matches one character and leaves out '=', so each pattern states its own length and padding:
// "{43}" for 32 unpadded bytes, "{22}==" for 16 padded ones.
constexpr char kBase64URL[] = "[A-Za-z0-9_-]";

// Works the S256 challenge out apart from the flow's own code, so a mistake there cannot cancel
// itself out in a comparison. The hash runs over the verifier's text, not over the bytes that text
// decodes to. Tests also use it to make a well-formed challenge for a verifier of their choosing,
// such as 43 times 'z'.
std::string ChallengeOf(const std::string& verifier) {
  return platform::base64::RawURLEncode(platform::digest::Sha256(verifier).value());
}

// ---------------------------------------------------------------------------------
// The pieces: PKCE values, nonce, URLs, line reading and the yes-or-no question.

TEST(CodeChallenge, VerifierIsFreshAndTheChallengeIsItsSHA256) {
  // Two records are made because freshness shows up only in a comparison: a fixed verifier would
  // pass every check below except the last one on this pair.
  auto a = detail::NewCodeChallengeRecord();
  auto b = detail::NewCodeChallengeRecord();
  ASSERT_THAT(a, Succeeds());
  ASSERT_THAT(b, Succeeds());
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding. The
  // challenge has the same length because a SHA-256 digest is also 32 bytes.
  EXPECT_THAT(a->codeVerifier, MatchesPattern(std::string(kBase64URL) + "{43}"));
  EXPECT_THAT(a->codeChallenge, MatchesPattern(std::string(kBase64URL) + "{43}"));
  EXPECT_EQ(a->codeChallenge, ChallengeOf(a->codeVerifier));
  EXPECT_EQ(a->codeChallengeMethod, "S256");
  EXPECT_NE(a->codeVerifier, b->codeVerifier);
  // The published example pair, so that the hash is of the verifier's characters.
  EXPECT_EQ(ChallengeOf("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(SessionNonce, IsSixteenBytesOfPaddedBase64URL) {
  auto a = detail::GenerateRandomString();
  auto b = detail::GenerateRandomString();
  ASSERT_THAT(a, Succeeds());
  ASSERT_THAT(b, Succeeds());
  // 16 bytes are 128 bits, which fill 21 characters and part of a 22nd; two '=' bring the group up
  // to 24. The padding is part of the nonce, so URLs carry it escaped as %3D%3D.
  EXPECT_THAT(*a, MatchesPattern(std::string(kBase64URL) + "{22}=="));
  // The raw decoder works on unpadded text, so the two '=' are cut off first. Decoding shows that
  // the 22 characters really stand for 16 bytes, which the pattern alone does not.
  EXPECT_EQ(platform::base64::RawURLDecode(a->substr(0, 22)).value().size(), 16u);
  EXPECT_NE(*a, *b);
}

TEST(FrontChannelURL, SelectProviderPathAndSortedQuery) {
  struct Case {
    std::string base, audience, address;
    std::string want;
  } cases[] = {
      // The login URI's own query stays; ours replaces keys of the same name.
      {"https://gh.example:8443/login?tenant=a&port=1&nonce=old", "c1", "127.0.0.1",
       "https://gh.example:8443/login/select-provider?address=127.0.0.1&audience=c1&code_challenge=CH"
       "&code_challenge_method=S256&nonce=AAAAAAAAAAAAAAAAAAAAAA%3D%3D&port=5000&tenant=a"},
      // A path that has the segment anywhere keeps it; no audience, no key.
      {"https://gh.example/a/select-provider/b", "", "::1",
       "https://gh.example/a/select-provider/b?address=%3A%3A1&code_challenge=CH&code_challenge_method=S256"
       "&nonce=AAAAAAAAAAAAAAAAAAAAAA%3D%3D&port=5000"},
      {"https://gh.example", "team a&b", "127.0.0.1",
       "https://gh.example/select-provider?address=127.0.0.1&audience=team+a%26b&code_challenge=CH"
       "&code_challenge_method=S256&nonce=AAAAAAAAAAAAAAAAAAAAAA%3D%3D&port=5000"},
      {"https://gh.example/login/", "", "127.0.0.1",
       "https://gh.example/login/select-provider?address=127.0.0.1&code_challenge=CH&code_challenge_method=S256"
       "&nonce=AAAAAAAAAAAAAAAAAAAAAA%3D%3D&port=5000"},
  };
  // In the first case the base URL brings port=1 and nonce=old. Both come out replaced, by 5000
  // and the padded nonce, while tenant=a survives and sorts last. The whole URL is compared, so a
  // stray key, a second copy of a key or a changed order fails.
  for (const Case& c : cases) {
    FrontChannelParams params{c.base, "AAAAAAAAAAAAAAAAAAAAAA==", c.audience, "CH", "S256"};
    EXPECT_THAT(detail::BuildFrontChannelLoginURL(params, c.address, 5000), ::testing::Optional(c.want)) << c.base;
  }
  // Without a scheme the text is not an absolute URL. The message has to quote the input as given,
  // while the parser's own reason after the colon is left open.
  FrontChannelParams relative{"gh.example/login", "n", "", "CH", "S256"};
  EXPECT_THAT(detail::BuildFrontChannelLoginURL(relative, "127.0.0.1", 1),
              FailsWithMessage(StartsWith("unable to parse Gatehouse login URL (gh.example/login): ")));
}

// The sign-in URL builder leaves a path alone if it already has the segment; this one does not
// look, so a login path ending in select-provider gets it twice. The nonce and the callback
// address belong to the machine that runs the callback server, which is not the one building this
// URL.
TEST(RemoteBootstrapURL, AlwaysAppendsTheSegmentAndCarriesNoNonceOrAddress) {
  // The record holds a verifier too, as it would in a real login. Since the results are compared
  // whole, a URL that leaked the verifier would fail here.
  const CodeChallengeRecord challenge{"verifier", "CH", "S256"};
  struct Case {
    std::string login, audience, want;
  } cases[] = {
      {"https://gh.example/login/select-provider?tenant=a", "c1",
       "https://gh.example/login/select-provider/select-provider?audience=c1&code_challenge=CH"
       "&code_challenge_method=S256&tenant=a"},
      {"https://gh.example:8443", "",
       "https://gh.example:8443/select-provider?code_challenge=CH&code_challenge_method=S256"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::BuildRemoteBootstrapURL(url::Parse(c.login).value(), c.audience, challenge), c.want) << c.login;
  }
}

TEST(RemoteBootstrapParams, MustNameTheLoginHostAndSchemeAndCarryAChallenge) {
  // The port is part of the compared host: with 8443 here, the first case below is refused merely
  // for leaving the port out.
  const url::URL login = url::Parse("https://gh.example:8443/login").value();
  const std::string good =
      "https://gh.example:8443/login/select-provider?audience=c1&code_challenge=CH&"
      "code_challenge_method=S256";
  auto params = detail::NewFrontChannelParamsFromRemoteBootstrap(good, login);
  ASSERT_THAT(params, Succeeds());
  // The whole bootstrap URL becomes the login URI. Its path already has the select-provider
  // segment, so building the sign-in URL from these parameters does not add a second one.
  EXPECT_EQ(params->loginURI, good);
  EXPECT_EQ(params->audience, "c1");
  EXPECT_EQ(params->codeChallenge, "CH");
  EXPECT_EQ(params->codeChallengeMethod, "S256");
  // The bootstrap URL has no nonce, so a new one is made on this side, where the callback that
  // must repeat it will arrive.
  EXPECT_THAT(params->sessionNonce, MatchesPattern(std::string(kBase64URL) + "{22}=="));

  struct Case {
    std::string url, error;
  } cases[] = {
      {"https://gh.example/login/select-provider?code_challenge=CH&code_challenge_method=S256",
       R"(URL "gh.example" does not match config URL "gh.example:8443")"},
      {"https://evil.example:8443/select-provider?code_challenge=CH&code_challenge_method=S256",
       R"(URL "evil.example:8443" does not match config URL "gh.example:8443")"},
      // Same host in the clear: the sign-in and its code would cross the network unprotected.
      {"http://gh.example:8443/login/select-provider?code_challenge=CH&code_challenge_method=S256",
       R"(URL scheme "http" does not match config URL scheme "https")"},
      {"https://gh.example:8443/login/select-provider?code_challenge=&code_challenge_method=S256",
       "invalid remote bootstrap URL, code challenge is not specified"},
      {"https://gh.example:8443/login/select-provider?code_challenge=CH",
       "invalid remote bootstrap URL, code challenge method is not specified"},
  };
  // Apart from the first case's path and host, the rows differ from an acceptable URL in the one
  // thing their error names. A key that is present but empty counts as missing, as the
  // code_challenge= row shows.
  for (const Case& c : cases) {
    EXPECT_THAT(detail::NewFrontChannelParamsFromRemoteBootstrap(c.url, login), FailsWithMessage(c.error)) << c.url;
  }
  // This URL also lacks a method and a host, yet the error is the general one with a colon. So a
  // URL that is not absolute is turned away before its host or its query is looked at.
  EXPECT_THAT(detail::NewFrontChannelParamsFromRemoteBootstrap("/login/select-provider?code_challenge=CH", login),
              FailsWithMessage(StartsWith("invalid remote bootstrap URL: ")));
}

// Answers are trimmed and compared without regard to case, so "Yes " and "  y" followed by a
// carriage return both count as yes. An invalid answer repeats the question but not the message
// above it.
TEST(PromptForYesOrNo, AsksUntilYesOrNoAndTakesTheEndOfInputAsNo) {
  const std::string ask = "Do you want to continue (y/N)? \n";
  struct Case {
    std::string input;
    bool want;
    std::string printed;  // after the message
  } cases[] = {
      {"Yes \n", true, ask},
      {"  y\r\n", true, ask},
      {"NO\n", false, ask},
      {"\nmaybe\nn\n", false,
       ask + "'' is not a valid response. Please enter 'y' or 'n'.\n" + ask +
           "'maybe' is not a valid response. Please enter 'y' or 'n'.\n" + ask},
      {"", false, ask},
      {"what\n", false, ask + "'what' is not a valid response. Please enter 'y' or 'n'.\n" + ask},
  };
  // For an empty line, "maybe" and then "n", the question appears three times with two complaints
  // between them. For "what" alone there is one complaint, a second question, and then the end of
  // input gives no. The console gets no browser opener, since asking needs only the two streams.
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(detail::PromptForYesOrNo(Console{&in, &out, nullptr}, "WARNING"), c.want) << c.input;
    EXPECT_EQ(out.str(), "WARNING\n" + c.printed) << c.input;
  }
}

// ---------------------------------------------------------------------------------
// The whole flow, with the test as the browser.

// A one-way channel between two threads that blocks its reader until text arrives
// or the writer closes it, standing in for a terminal wired to another process.
class Pipe : public std::streambuf {
 public:
  // Text is only ever appended and not dropped once read, because WaitFor and Text look at
  // everything since the start. All waiters are woken, since a reader in underflow and a test in
  // WaitFor share the one condition variable.
  void Write(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    data_ += text;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Waits until the text written so far matches `pattern`; returns the first match and
  // its groups (nothing when it never came: a generous bound tells a hang from slowness).
  std::vector<std::string> WaitFor(const std::regex& pattern) {
    // The search runs over all text so far, so a line written before the call is found as well.
    // The match refers into data_, which a later write may move, so its groups are copied into
    // strings while the lock is still held. Element 0 is the whole match and the groups follow.
    std::unique_lock<std::mutex> lock(mu_);
    std::smatch m;
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return std::regex_search(data_, m, pattern); })) return {};
    return std::vector<std::string>(m.begin(), m.end());
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return data_;
  }

 protected:
  // The buffer sets up no put area, so single characters arrive here one by one and are visible to
  // the other thread without a flush. Write takes the lock itself; holding mu_ here as well would
  // deadlock, because the mutex is not recursive.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) Write(std::string(1, traits_type::to_char_type(c)));
    return traits_type::not_eof(c);
  }
  // Passes a run of characters on in one Write, so the other thread sees either none of the run or
  // all of it.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    Write(std::string(s, static_cast<std::size_t>(n)));
    return n;
  }
  // Hands out one character at a time through current_. The get area must not point into data_,
  // because a write from the other thread may reallocate the string while the reader still uses
  // the pointers. End of file is reported only when the pipe is closed and the text is used up, so
  // text written before closing is still read.
  int_type underflow() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return read_ < data_.size() || closed_; });
    if (read_ >= data_.size()) return traits_type::eof();
    current_ = data_[read_++];
    setg(&current_, &current_, &current_ + 1);
    return traits_type::to_int_type(current_);
  }

 private:
  // Guards the text, the read position and the closed flag. The stream reads current_ through the
  // get area without this lock, so a pipe may have one reading thread at most.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  std::size_t read_ = 0;
  bool closed_ = false;
  char current_ = 0;
};

// A form of the sign-in page with its HTML escapes already undone. The action is the absolute
// address of the callback server. If a field name occurs twice, the later value wins.
struct Form {
  std::string action;
  std::map<std::string, std::string> fields;
};

// The sign-in page as the browser saw it.
struct Page {
  std::string url;     // as opened
  std::string origin;  // of the sign-in page
  // Keyed by the form's id. Tests use "code-form", which posts an authorization code, and
  // "aws-form", which posts a region.
  std::map<std::string, Form> forms;
};

// What came back for one request. Status 0 means there was no HTTP answer at all, which keeps a
// failed connection apart from any real status.
struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  // An absent header reads as "", which is how tests state that a header must not be there. Where
  // absent and empty have to be told apart, has_header is the call to use.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// The ampersand has to come last. Otherwise an escaped ampersand followed by "lt;" would first
// become the entity for '<' and then be turned into '<' itself, though the page meant the literal
// text.
std::string Unescape(std::string s) {
  const std::pair<std::string, std::string> entities[] = {
      {"&quot;", "\""}, {"&#x27;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [entity, ch] : entities) {
    for (std::size_t at; (at = s.find(entity)) != std::string::npos;) s.replace(at, entity.size(), ch);
  }
  return s;
}

std::map<std::string, Form> ParseForms(const std::string& html) {
  std::map<std::string, Form> forms;
  // "[\s\S]" is used since '.' does not match a line break here, and the lazy "*?" stops at the
  // nearest closing tag, so two forms on a page do not merge into one.
  static const std::regex kForm(R"re(<form id="([^"]+)" method="POST" action="([^"]+)">([\s\S]*?)</form>)re");
  static const std::regex kInput(R"re(<input type="[a-z]+" name="([^"]+)" value="([^"]*)">)re");
  for (std::sregex_iterator f(html.begin(), html.end(), kForm), end; f != end; ++f) {
    Form form{Unescape((*f)[2]), {}};
    // Has to be a named string: the inner iterator keeps positions into it, and a temporary would
    // be gone before the loop reads it. The default-made "end" serves both loops, as it equals the
    // end of any search.
    const std::string inner = (*f)[3];
    for (std::sregex_iterator i(inner.begin(), inner.end(), kInput); i != end; ++i) {
      form.fields[(*i)[1]] = Unescape((*i)[2]);
    }
    forms[(*f)[1]] = std::move(form);
  }
  return forms;
}

// Does its work inside the opener call: it fetches the page, runs on_page and posts the form
// before the opener returns. So the callback server must be up before the opener is called, and
// must answer on a thread other than the calling one.
class ScriptedBrowser {
 public:
  // What the person does on the sign-in page; by default what the page's script does.
  std::function<void(ScriptedBrowser&, const Page&)> on_page = [](ScriptedBrowser& b, const Page& p) {
    b.Submit(p, "code-form");
  };
  // A page a man in the middle rewrote would be fetched from another URL.
  std::function<std::string(std::string)> rewrite_url = [](std::string u) { return u; };
  // The page is still fetched and on_page still runs; the error is returned afterwards. So the
  // callback has already been answered by the time the flow hears that opening failed.
  bool opener_fails = false;

  // URLs as the flow gave them, before rewrite_url changes what is fetched.
  std::vector<std::string> opened;
  std::vector<Answer> answers;  // of every request to the callback server, in order

  // The returned function keeps a pointer to this object, so the browser has to outlive the
  // service that holds the opener.
  std::function<platform::Result<>(const std::string&)> Opener() {
    return [this](const std::string& u) -> platform::Result<> {
      opened.push_back(u);
      auto page = platform::http::DefaultClient().Get(rewrite_url(u));
      EXPECT_THAT(page, Succeeds());
      if (page) {
        EXPECT_EQ(page->status_code, 200) << page->body;
        // The origin comes from the URL the flow opened and not from a rewritten one. It is
        // scheme, host and port without a path, which is the form the Origin header takes and the
        // preflight answer has to repeat.
        auto parsed = url::Parse(u).value();
        on_page(*this, Page{u, parsed.scheme + "://" + parsed.host, ParseForms(page->body)});
      }
      if (opener_fails) return platform::Error("xdg-open: no method available for opening the URL");
      return {};
    };
  }

  // What a browser does with a form of a public page whose action is a loopback
  // address: the private-network preflight, then the POST.
  Answer Submit(const Page& page, const std::string& form_id, const std::map<std::string, std::string>& changes = {}) {
    // EXPECT_NE records a failure but goes on, so the early return is what keeps an unknown form
    // id from dereferencing the end iterator.
    auto it = page.forms.find(form_id);
    EXPECT_NE(it, page.forms.end()) << form_id;
    if (it == page.forms.end()) return {};
    const url::URL action = url::Parse(it->second.action).value();
    // Recorded like any other request, so one Submit adds two entries to answers: the preflight
    // first and the POST after it.
    const Answer preflight =
        Send(page, action.host, "OPTIONS", action.path,
             {{"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Private-Network", "true"}});
    EXPECT_EQ(preflight.status, 204) << preflight.body;
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), page.origin);
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "POST");
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Private-Network"), "true");
    // Params may hold a key more than once, so a changed field is erased before the new value goes
    // in; otherwise both the old and the new nonce would be posted. A change to "" sends the field
    // with an empty value and does not leave it out.
    httplib::Params fields(it->second.fields.begin(), it->second.fields.end());
    for (const auto& [k, v] : changes) {
      fields.erase(k);
      fields.emplace(k, v);
    }
    return Send(page, action.host, "POST", action.path, {}, httplib::detail::params_to_query_str(fields));
  }

  // One request to the callback server of the page, as the page's origin.
  Answer Send(const Page& page, const std::string& host, const std::string& method, const std::string& path,
              httplib::Headers headers = {}, const std::string& form = "") {
    const url::URL target = url::Parse("http://" + host).value();
    httplib::Client client(target.Hostname(), std::stoi(target.Port()));
    // Added to each request made here, so a test that needs a request without an origin has to use
    // an HTTP client of its own.
    headers.emplace("Origin", page.origin);
    httplib::Result r = method == "OPTIONS" ? client.Options(path, headers)
                        : method == "POST"  ? client.Post(path, headers, form, "application/x-www-form-urlencoded")
                                            : client.Get(path, headers);
    // Stays at status 0 if the request got no response, and is recorded even then, so the entries
    // in answers keep step with the requests made.
    Answer a;
    if (r) a = Answer{r->status, r->body, r->headers};
    answers.push_back(a);
    return a;
  }
  // The callback server's host:port for the page.
  static std::string Host(const Page& page) { return url::Parse(page.forms.at("code-form").action).value().host; }
};

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // AWS settings of the machine running the tests would change the outcome of the AWS sign-ins,
    // so they are removed. Turning the metadata service off keeps a credential lookup from going
    // out to the network. Tests that need credentials set fake ones themselves.
    env_.UnsetAllStartingWith("AWS_").Set("AWS_EC2_METADATA_DISABLED", "true");
    const double now = static_cast<double>(std::time(nullptr));
    // The login URI is given both a path and a query so that tests can see what becomes of each:
    // the sign-in page and the code exchange keep "/base" and "tenant=a", while the AWS exchange
    // keeps the path alone.
    gh_ = std::make_unique<testkit::GatehouseStandIn>(
        Json{{"front_channel_user", "alice"},
             {"login_tokens", {{"login-bob", {{"user", "bob"}, {"expires_at", now + 3600}}}}}},
        "/base?tenant=a");
    login_uri_ = gh_->login_uri();
  }

  // The service, trusting the peer, with the test's terminal and browser.
  GatehouseService Service(std::istream& in, std::ostream& out, ScriptedBrowser& browser) {
    auto service = NewGatehouseService(login_uri_, gh_->CAData());
    EXPECT_THAT(service, Succeeds());
    // The console holds plain pointers to the streams, and the opener points at the browser. All
    // three belong to the caller and must live as long as the returned service.
    service->SetConsole(Console{&in, &out, browser.Opener()});
    return std::move(*service);
  }

  // An empty audience means that no audience is asked for. An empty CLISurface gives the bramble
  // wording; tests that want the other texts set it to "quarry".
  AuthorizationCodeFlowParams Params(std::string audience = "c1") {
    return AuthorizationCodeFlowParams{.LoginURI = url::Parse(login_uri_).value(),
                                       .NoBrowser = false,
                                       .RemoteBootstrapURL = "",
                                       .Audience = std::move(audience),
                                       .CLISurface = ""};
  }

  // Runs the browser variant with `browser` and no terminal input.
  platform::Result<std::optional<TokenRecord>> RunBrowser(ScriptedBrowser& browser, std::string audience = "c1") {
    // The output stream is local, so its text is copied to printed_ for the test to look at
    // afterwards. A second run in the same test overwrites it.
    std::istringstream in;
    std::ostringstream out;
    auto result = Service(in, out, browser).AuthorizationCodeFlow(Params(std::move(audience)));
    printed_ = out.str();
    return result;
  }

  // Whether the service takes `login_token` as a login token of `user`'s.
  void ExpectServiceAccepts(const std::string& login_token) {
    std::istringstream in;
    std::ostringstream out;
    ScriptedBrowser unused;
    auto exchanged = Service(in, out, unused)
                         .TokenExchangeFlow({.SubjectToken = login_token,
                                             .SubjectTokenType = std::string(oauth::kTokenTypeLoginToken),
                                             .Audience = "c1",
                                             .ActorToken = "",
                                             .ActorTokenType = ""});
    EXPECT_THAT(exchanged, Succeeds());
  }

  testkit::TempHome home_;
  testkit::ScopedEnv env_;
  std::unique_ptr<testkit::GatehouseStandIn> gh_;
  std::string login_uri_;
  std::string printed_;
};

TEST_F(FlowTest, BrowserSignInEndsInALoginTokenTheServiceAccepts) {
  ScriptedBrowser browser;
  const auto before = std::chrono::system_clock::now();
  auto record = RunBrowser(browser);
  ASSERT_THAT(record, Succeeds());
  ASSERT_TRUE(record->has_value());
  EXPECT_THAT((*record)->Token, StartsWith("login-"));
  // The expiry is the flow's own "now" plus 3600 seconds, and that moment lies between "before"
  // and this check. The two bounds therefore hold however slowly the test runs.
  EXPECT_GE((*record)->ExpiryTime, before + std::chrono::seconds(3600));
  EXPECT_LE((*record)->ExpiryTime, std::chrono::system_clock::now() + std::chrono::seconds(3600));
  ExpectServiceAccepts((*record)->Token);

  ASSERT_EQ(browser.opened.size(), 1u);
  const std::string& opened = browser.opened[0];
  EXPECT_THAT(opened, MatchesPattern("https://127\\.0\\.0\\.1:[0-9]+/base/select-provider\\?address=127\\.0\\.0\\.1"
                                     "&audience=c1&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=S256"
                                     "&nonce=[A-Za-z0-9_-]{22}%3D%3D&port=[0-9]+&tenant=a"));
  EXPECT_EQ(printed_, "Your browser has been opened to visit:\n\n" + opened + "\n");

  // The browser's answers: the preflight, then the success page.
  ASSERT_EQ(browser.answers.size(), 2u);
  const Answer& done = browser.answers[1];
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.Header("Content-Type"), "text/html; charset=utf-8");
  // Pins the length of the whole page, so any change to its markup, even to its white space, needs
  // a new number here.
  EXPECT_EQ(done.body.size(), 149u);
  EXPECT_THAT(done.body, AllOf(StartsWith("<!DOCTYPE html>"), HasSubstr("<title>Authentication successful</title>"),
                               HasSubstr("Authentication successful. Please close this window.")));
  // The permission header belongs to the preflight answer. The answer to the POST goes without it,
  // so a script on the sign-in page cannot read the result.
  EXPECT_EQ(done.Header("Access-Control-Allow-Origin"), "");

  // The code went back with the verifier of the challenge the browser was sent (the
  // peer checked it), through the login URI's path and query.
  std::vector<Json> requests = gh_->Requests();
  ASSERT_EQ(requests.size(), 3u);  // sign-in page, code exchange, the test's token exchange
  EXPECT_EQ(requests[1]["path"], "/base/oauth/v1alpha1/token?tenant=a");
  EXPECT_EQ(requests[1]["headers"]["content-type"], "application/x-www-form-urlencoded");
  // The fields come in sorted order and the pattern leaves no room for others. The verifier
  // travels in the body of this request and not in the URL the browser saw.
  EXPECT_THAT(requests[1]["body"].get<std::string>(),
              MatchesPattern("code=code-[A-Za-z0-9_-]+&code_verifier=[A-Za-z0-9_-]{43}&grant_type=authorization_code"));
  EXPECT_FALSE(requests[1]["headers"].contains("authorization"));

  // Once the flow returned, its server is gone.
  const std::string host = url::Parse(browser.opened[0]).value().Query().Get("port");
  httplib::Client late("127.0.0.1", std::stoi(host));
  // The result is false only if no response came. An answer with an error status, such as the 405
  // a running server gives here, would count as true and fail the test.
  EXPECT_FALSE(late.Get("/create_kubeconfig"));
}

TEST_F(FlowTest, UnopenableBrowserPrintsTheURLAndKeepsWaiting) {
  ScriptedBrowser browser;
  // The flow must treat a failed opener as a change of message only. The page's post still ends
  // the login, and the text tells the person to visit the URL instead of saying it was opened.
  browser.opener_fails = true;  // the person opens the URL by hand
  auto record = RunBrowser(browser, "");
  ASSERT_THAT(record, Succeeds());
  ASSERT_TRUE(record->has_value());
  ASSERT_EQ(browser.opened.size(), 1u);
  EXPECT_THAT(browser.opened[0], Not(HasSubstr("audience")));
  EXPECT_EQ(printed_,
            "Please visit the following URL on this machine, or initiate the login with the --no-browser flag to log "
            "in remotely from a different machine:\n\n" +
                browser.opened[0] + "\n");
}

// Requests that are no callback: answered, nothing queued, the flow waits on.
TEST_F(FlowTest, RequestsThatAreNoCallbackLeaveTheFlowWaiting) {
  ScriptedBrowser browser;
  browser.on_page = [](ScriptedBrowser& b, const Page& p) {
    const std::string host = ScriptedBrowser::Host(p);
    // The path is a real callback path, so the wrong method gives 405. The paths below are unknown
    // and give 404: a trailing slash makes a different path, and "/aws" alone is not "/aws/token".
    const Answer get = b.Send(p, host, "GET", "/create_kubeconfig");
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.body, "Method not allowed.\n");
    EXPECT_THAT(get.Header("Content-Type"), StartsWith("text/plain"));
    for (const char* path : {"/favicon.ico", "/create_kubeconfig/", "/aws"}) {
      EXPECT_EQ(b.Send(p, host, "GET", path).status, 404) << path;
    }
    // Preflights that are refused: no private-network header, no origin, a method
    // other than POST.
    const Answer no_pna = b.Send(p, host, "OPTIONS", "/aws/token", {{"Access-Control-Request-Method", "post"}});
    // Path and method are the same as in the allowed preflight further down, so the missing
    // private-network header is the sole reason for the refusal. A refused preflight must not
    // carry any permission header.
    EXPECT_EQ(no_pna.status, 405);
    EXPECT_EQ(no_pna.body, "Method not allowed.\n");
    EXPECT_EQ(no_pna.Header("Access-Control-Allow-Origin"), "");
    EXPECT_EQ(no_pna.Header("Access-Control-Allow-Private-Network"), "");
    // Send puts an Origin on its requests, so the request without one goes through a client made
    // by hand.
    httplib::Client bare(url::Parse("http://" + host).value().Hostname(),
                         std::stoi(url::Parse("http://" + host).value().Port()));
    auto no_origin = bare.Options("/create_kubeconfig", {{"Access-Control-Request-Method", "POST"},
                                                         {"Access-Control-Request-Private-Network", "true"}});
    ASSERT_TRUE(no_origin);
    EXPECT_EQ(no_origin->status, 405);
    EXPECT_FALSE(no_origin->has_header("Access-Control-Allow-Origin"));
    EXPECT_EQ(b.Send(p, host, "OPTIONS", "/create_kubeconfig",
                     {{"Access-Control-Request-Method", "DELETE"}, {"Access-Control-Request-Private-Network", "true"}})
                  .status,
              405);
    // The one a browser sends (method in lower case is still POST) is allowed.
    const Answer ok =
        b.Send(p, host, "OPTIONS", "/aws/token",
               {{"Access-Control-Request-Method", "post"}, {"Access-Control-Request-Private-Network", "true"}});
    EXPECT_EQ(ok.status, 204);
    EXPECT_EQ(ok.Header("Access-Control-Allow-Methods"), "POST");
    EXPECT_EQ(ok.body, "");
    // Ends the flow. Had one of the requests above queued a result, the record would not come out
    // as the success checked below.
    b.Submit(p, "code-form");
  };
  auto record = RunBrowser(browser);
  ASSERT_THAT(record, Succeeds());
  EXPECT_TRUE(record->has_value());
  EXPECT_EQ(browser.answers.back().status, 200);
}

TEST_F(FlowTest, FailedCallbackEndsTheFlowWithItsError) {
  struct Case {
    std::string name;
    std::function<Answer(ScriptedBrowser&, const Page&)> post;
    int status;
    std::string error;  // a regular expression
  } cases[] = {
      {"missing code",
       [](ScriptedBrowser& b, const Page& p) {
         return b.Submit(p, "code-form", {{"code", ""}});
       },
       500, "could not get an authorization code: no authorization code present in form data"},
      {"empty region",
       [](ScriptedBrowser& b, const Page& p) {
         return b.Submit(p, "aws-form", {{"region", ""}});
       },
       500, "could not get an authorization code: no sts region present in form data"},
      {"region that is none",
       [](ScriptedBrowser& b, const Page& p) {
         return b.Submit(p, "aws-form", {{"region", "eu west/1"}});
       },
       500, "could not get an authorization code: unable to obtain AWS token: .+"},
  };
  // The three posts keep the session's nonce, so they count as this login's own and end the flow
  // with an error; a post with a wrong nonce is ignored instead. The region becomes part of the
  // STS host name, which is why one with a space and a slash is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBrowser browser;
    Answer got;
    // The post is made while the flow is still running, so the answer is kept in "got" and checked
    // once the flow has returned its error.
    browser.on_page = [&](ScriptedBrowser& b, const Page& p) { got = c.post(b, p); };
    auto record = RunBrowser(browser);
    EXPECT_THAT(record, FailsWithMessage(MatchesPattern(c.error)));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, kUnsuccessful);
    EXPECT_THAT(got.Header("Content-Type"), StartsWith("text/plain"));
  }
  // Nothing was redeemed.
  for (const Json& r : gh_->Requests()) EXPECT_THAT(r["path"].get<std::string>(), HasSubstr("/select-provider"));
}

// A post without this session's nonce (a stale tab, a page that did not start this
// login, a form that does not parse) is told so and ignored: the sign-in's own post
// still completes the flow.
TEST_F(FlowTest, CallbacksWithoutTheSessionsNonceAreIgnored) {
  ScriptedBrowser browser;
  std::vector<Answer> ignored;
  browser.on_page = [&](ScriptedBrowser& b, const Page& p) {
    ignored.push_back(b.Submit(p, "code-form", {{"nonce", "forged"}}));
    ignored.push_back(b.Submit(p, "code-form", {{"nonce", ""}}));
    // "%zz" is not a valid percent escape, so the form cannot be parsed. It is answered in the
    // same way as a wrong nonce.
    ignored.push_back(b.Send(p, ScriptedBrowser::Host(p), "POST", "/create_kubeconfig", {}, "code=%zz&nonce=x"));
    EXPECT_EQ(b.Submit(p, "code-form").status, 200);
  };
  auto record = RunBrowser(browser);
  ASSERT_THAT(record, Succeeds());
  ASSERT_TRUE(record->has_value());
  ExpectServiceAccepts((*record)->Token);
  ASSERT_EQ(ignored.size(), 3u);
  for (const Answer& a : ignored) {
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, platform::httpserver::kNotThisLoginText);
  }
}

TEST_F(FlowTest, LateCallbacksAndSilentConnectionsChangeNothing) {
  ScriptedBrowser browser;
  testkit::Socket silent = testkit::kNoSocket;
  browser.on_page = [&](ScriptedBrowser& b, const Page& p) {
    // A connection that never sends a request, as browsers open to spare.
    silent = testkit::ConnectLoopback(std::stoi(url::Parse("http://" + ScriptedBrowser::Host(p)).value().Port()));
    EXPECT_EQ(b.Submit(p, "code-form").status, 200);
    // Too late, right or wrong: told so, and the flow keeps its first result.
    const Answer again = b.Submit(p, "code-form");
    // These posts still reach the server because on_page has not returned, and so neither has the
    // opener. They must not replace the result that is already stored.
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, "This login has already finished. Please see terminal output and close this window.\n");
    // The same forged nonce gets 400 while the login is open. Getting 409 here means that the
    // check for a finished login comes before the nonce check.
    EXPECT_EQ(b.Submit(p, "code-form", {{"nonce", "forged"}}).status, 409);
    EXPECT_EQ(b.Submit(p, "aws-form").status, 409);
  };
  auto record = RunBrowser(browser);
  ASSERT_THAT(record, Succeeds());
  ASSERT_TRUE(record->has_value());
  ExpectServiceAccepts((*record)->Token);
  // The silent connection did not hold the flow; the server closed it on the way out.
  ASSERT_NE(silent, testkit::kNoSocket);
  char c;
  // Zero means end of stream: the other side closed the connection without sending anything. A
  // server that left it open would keep this read waiting.
  EXPECT_EQ(testkit::Receive(silent, &c, 1), 0);
  testkit::CloseSocket(silent);
}

TEST_F(FlowTest, AWSSignInIsExchangedForTheAudience) {
  env_.Set("AWS_ACCESS_KEY_ID", "AKIDFLOWTEST").Set("AWS_SECRET_ACCESS_KEY", "flow-secret");
  gh_->state()["aws_region"] = "eu-west-1";
  gh_->WriteState();
  ScriptedBrowser browser;
  browser.on_page = [](ScriptedBrowser& b, const Page& p) { EXPECT_EQ(b.Submit(p, "aws-form").status, 200); };
  const auto before = std::chrono::system_clock::now();
  auto record = RunBrowser(browser, "cluster-7");
  ASSERT_THAT(record, Succeeds());
  ASSERT_TRUE(record->has_value());
  EXPECT_THAT((*record)->Token, StartsWith("sts-"));
  // The AWS exchange gives a token of 300 seconds, checked between two clock readings as for the
  // browser login.
  EXPECT_GE((*record)->ExpiryTime, before + std::chrono::seconds(300));
  EXPECT_LE((*record)->ExpiryTime, std::chrono::system_clock::now() + std::chrono::seconds(300));

  std::vector<Json> requests = gh_->Requests();
  // The sign-in page and one exchange. The AWS route has no authorization code to redeem, so the
  // presigned request goes straight to the token exchange.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"], "/base/sts/v1/token");
  const url::Values form = url::ParseQuery(requests[1]["body"].get<std::string>()).value();
  EXPECT_EQ(form.Get("subject_token_type"), "urn:halyard:params:oauth:token-type:aws");
  EXPECT_EQ(form.Get("audience"), "cluster-7");
  // The subject token is the prefix "k8s-aws-v1." and then a presigned STS URL in unpadded
  // base64url. The prefix is 11 characters long, hence substr(11), and the ASSERT before it makes
  // sure there is that much to cut off. The region posted by the page picks the STS host.
  const std::string subject = form.Get("subject_token");
  ASSERT_THAT(subject, StartsWith("k8s-aws-v1."));
  const url::URL presigned = url::Parse(platform::base64::RawURLDecode(subject.substr(11)).value()).value();
  EXPECT_EQ(presigned.host, "sts.eu-west-1.amazonaws.com");
  EXPECT_THAT(presigned.Query().Get("X-Amz-Credential"), StartsWith("AKIDFLOWTEST/"));

  // A refused exchange names the audience.
  gh_->state()["faults"]["sts"] = {{"status", 400},
                                   {"content_type", "application/json"},
                                   {"body", R"({"error":"invalid_grant","error_description":"no"})"}};
  gh_->WriteState();
  ScriptedBrowser again;
  // The reused action still expects status 200 although the login fails this time. The callback is
  // answered as soon as the AWS identity has been signed, and the exchange with the service comes
  // afterwards, so its refusal reaches the terminal and not the browser.
  again.on_page = browser.on_page;
  EXPECT_THAT(RunBrowser(again, "cluster-7"),
              FailsWithMessage("AWS token exchange failed for audience cluster-7: token exchange failed, server "
                               "responded with 400 Bad Request Error: invalid_grant: no"));
}

TEST_F(FlowTest, CodeExchangeFailures) {
  // A sign-in page fetched with another challenge than ours (as a code injected by
  // someone else would carry): the verifier does not fit.
  ScriptedBrowser tampered;
  tampered.rewrite_url = [](std::string u) {
    static const std::regex kChallenge("code_challenge=[A-Za-z0-9_-]{43}");
    return std::regex_replace(u, kChallenge, "code_challenge=" + ChallengeOf(std::string(43, 'z')));
  };
  EXPECT_THAT(RunBrowser(tampered), FailsWithMessage("could not authenticate: token exchange failed, server responded "
                                                     "with: \"invalid_grant bad verifier\""));

  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {502, "<html><h1>502 Bad Gateway</h1></html>",
       "could not authenticate: token exchange failed, unable to parse server's response: invalid JSON at byte 1"},
      {200, R"({"access_token": 5, "expires_in": 60})",
       "could not authenticate: unable to parse server's success response: json: cannot unmarshal number into field "
       "access_token of type string"},
  };
  for (const Case& c : cases) {
    // Both rows are sent as text/html. The second one still gets as far as a complaint about a
    // field's type, so the body is parsed as JSON whatever the content type says. Assigning the
    // fault replaces that of the row before.
    gh_->state()["faults"]["code_exchange"] = {{"status", c.status}, {"content_type", "text/html"}, {"body", c.body}};
    gh_->WriteState();
    ScriptedBrowser browser;
    EXPECT_THAT(RunBrowser(browser), FailsWithMessage(c.error));
  }

  // A token that is expired on arrival comes back as it is; its expiry says so.
  gh_->state().erase("faults");
  gh_->state()["code_expires_in"] = -60;
  gh_->WriteState();
  ScriptedBrowser browser;
  auto record = RunBrowser(browser);
  ASSERT_THAT(record, Succeeds());
  ASSERT_TRUE(record->has_value());
  // The expiry is 60 seconds before the moment the answer was handled. Testing against 50 leaves
  // room for rounding and still tells it from a lifetime raised to zero.
  EXPECT_LT((*record)->ExpiryTime, std::chrono::system_clock::now() - std::chrono::seconds(50));

  // A lifetime past what the clock holds is cut at a hundred years, not wrapped around.
  gh_->state()["code_expires_in"] = 9'000'000'000'000'000'000;
  gh_->WriteState();
  ScriptedBrowser forever;
  auto lasting = RunBrowser(forever);
  ASSERT_THAT(lasting, Succeeds());
  ASSERT_TRUE(lasting->has_value());
  // The bound is 99 years of 365 days, a little under the cut at a hundred, so the way a year is
  // counted does not matter. A sum that wrapped around would land in the past and fail.
  EXPECT_GT((*lasting)->ExpiryTime, std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 99));

  // An answer without "expires_in": the expiry is unknown, not "now".
  gh_->state()["code_expires_in"] = nullptr;
  gh_->WriteState();
  ScriptedBrowser unknown;
  auto unbounded = RunBrowser(unknown);
  ASSERT_THAT(unbounded, Succeeds());
  ASSERT_TRUE(unbounded->has_value());
  EXPECT_EQ((*unbounded)->ExpiryTime, kZeroTime);
}

// The no-browser variant here and the remote-bootstrap variant "on another machine",
// their terminals wired together as a person copying lines would.
TEST_F(FlowTest, NoBrowserAndRemoteBootstrapFinishALoginTogether) {
  Pipe first_in_buf, first_out_buf;
  std::istream first_in(&first_in_buf);
  std::ostream first_out(&first_out_buf);
  ScriptedBrowser no_browser;  // must never be used
  GatehouseService first = Service(first_in, first_out, no_browser);
  // Starts as an error so that a flow that did not run cannot pass for a success. The other thread
  // writes it, and this one reads it after the join and not before.
  platform::Result<std::optional<TokenRecord>> result = platform::Error("not run");
  // The first machine runs on its own thread because it blocks reading its terminal until the code
  // is copied back, and that code comes from the second flow, which runs on this thread.
  std::thread waiting([&] {
    AuthorizationCodeFlowParams params = Params("c1");
    params.NoBrowser = true;
    result = first.AuthorizationCodeFlow(params);
  });

  const std::vector<std::string> command =
      first_out_buf.WaitFor(std::regex("bramble kestrel auth login --server (\\S+) --remote-bootstrap=\"([^\"]+)\""));
  // Three entries are the whole match and the two groups, the server and the bootstrap URL. An
  // empty vector means the command did not appear in time, and the text printed so far then
  // explains why.
  ASSERT_EQ(command.size(), 3u) << first_out_buf.Text();
  const std::string bootstrap_url = command[2];
  EXPECT_EQ(command[1], login_uri_);
  EXPECT_THAT(bootstrap_url, MatchesPattern("https://127\\.0\\.0\\.1:[0-9]+/base/select-provider\\?audience=c1"
                                            "&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=S256&tenant=a"));
  // The prompt is printed after the command. Without this second wait, the comparison of the whole
  // text below could run before the first machine has finished writing.
  first_out_buf.WaitFor(std::regex("Enter the output of the above command: \n"));
  EXPECT_EQ(first_out_buf.Text(),
            "\nYou are authorizing bramble CLI without access to a web browser. Please run the following command on a "
            "machine with a web browser and copy its output back here.\nUse login-config-cert parameter in the "
            "command below if trusted certificates are not used.\n\nbramble kestrel auth login --server " +
                login_uri_ + " --remote-bootstrap=\"" + bootstrap_url +
                "\"\n\nEnter the output of the above command: \n");

  // The other machine: an empty answer is asked again, "Yes " is yes.
  std::istringstream second_in("\nYes \n");
  std::ostringstream second_out;
  ScriptedBrowser browser;
  GatehouseService second = Service(second_in, second_out, browser);
  // The audience is left empty on purpose: the second machine has to take it from the bootstrap
  // URL, and the check of the sign-in query for "c1" shows that it does.
  AuthorizationCodeFlowParams bootstrap = Params("");
  bootstrap.NoBrowser = true;
  bootstrap.RemoteBootstrapURL = bootstrap_url;
  auto nothing = second.AuthorizationCodeFlow(bootstrap);
  // Success without a record: this machine has the code but not the verifier that goes with it, so
  // it prints the code and leaves the exchange to the first one.
  ASSERT_THAT(nothing, Succeeds());
  EXPECT_FALSE(nothing->has_value());
  ASSERT_EQ(browser.opened.size(), 1u);
  // The sign-in page keeps the bootstrap URL's path and the first machine's challenge.
  EXPECT_THAT(browser.opened[0], StartsWith(login_uri_.substr(0, login_uri_.find('?')) + "/select-provider?"));
  const url::Values sign_in = url::Parse(browser.opened[0]).value().Query();
  EXPECT_EQ(sign_in.Get("code_challenge"), url::Parse(bootstrap_url).value().Query().Get("code_challenge"));
  EXPECT_EQ(sign_in.Get("audience"), "c1");

  const std::string printed = second_out.str();
  const std::string ask = "Do you want to continue (y/N)? \n";
  const std::string intro =
      "DO NOT PROCEED UNLESS YOU ARE BOOTSTRAPPING BRAMBLE ON A TRUSTED MACHINE WITHOUT A WEB BROWSER AND THE ABOVE "
      "COMMAND WAS THE OUTPUT OF 'bramble kestrel auth login --server " +
      login_uri_ + " --no-browser' FROM THE TRUSTED MACHINE.\n" + ask +
      "'' is not a valid response. Please enter 'y' or 'n'.\n" + ask + "Your browser has been opened to visit:\n\n" +
      browser.opened[0] +
      "\n\nCopy the following line back to the bramble CLI waiting to continue the login flow.\n\nWARNING: The "
      "following line enables access to your cluster. ONLY COPY IT TO A MACHINE YOU TRUST AND RAN 'bramble kestrel "
      "auth login --server " +
      login_uri_ + " --no-browser' EARLY ON.\n\n\n";
  // Has to be an ASSERT, because the code is taken as whatever follows the introduction, and
  // substr throws if the text is shorter than that.
  ASSERT_THAT(printed, StartsWith(intro));
  const std::string code = printed.substr(intro.size());
  EXPECT_THAT(code, MatchesPattern("code-[A-Za-z0-9_-]+\n"));

  // Copied back with a carriage return, as from another system's terminal.
  first_in_buf.Write(code.substr(0, code.size() - 1) + "\r\n");
  waiting.join();
  ASSERT_THAT(result, Succeeds());
  ASSERT_TRUE(result->has_value());
  ExpectServiceAccepts((*result)->Token);
  EXPECT_TRUE(no_browser.opened.empty());
}

TEST_F(FlowTest, NoBrowserQuarryTextsAndAnEmptyInput) {
  std::istringstream in("");
  std::ostringstream out;
  ScriptedBrowser browser;
  AuthorizationCodeFlowParams params = Params("");
  params.NoBrowser = true;
  params.CLISurface = "quarry";
  // Nothing to read: an empty code, which the service refuses.
  EXPECT_THAT(Service(in, out, browser).AuthorizationCodeFlow(params),
              FailsWithMessage("could not authenticate: token exchange failed, server responded with: "
                               "\"invalid_grant unknown or used code\""));
  // The quarry text differs in more than the name: its command has no --server option, and the
  // line about a login certificate is gone.
  EXPECT_THAT(out.str(),
              MatchesPattern("\nYou are authorizing quarry CLI without access to a web browser\\. Please run "
                             "the following command on a machine with a web browser and copy its output "
                             "back here\\.\n\nquarry auth login --remote-bootstrap=\"https://127\\.0\\.0\\.1:"
                             "[0-9]+/base/select-provider\\?code_challenge=[A-Za-z0-9_-]{43}"
                             "&code_challenge_method=S256&tenant=a\"\n\nEnter the output of the above "
                             "command: \n"));
  EXPECT_TRUE(browser.opened.empty());
}

TEST_F(FlowTest, RemoteBootstrapRefusals) {
  const std::string port = std::to_string(gh_->port());
  // A bootstrap URL as the first machine would print it, without that machine. The challenge
  // belongs to a verifier made of 43 times 'v', and no test exchanges a code with it.
  const std::string good = login_uri_.substr(0, login_uri_.find('?')) +
                           "/select-provider?code_challenge=" + ChallengeOf(std::string(43, 'v')) +
                           "&code_challenge_method=S256&tenant=a";
  struct Case {
    std::string name, input, bootstrap_url, error;  // no error: declined
  } cases[] = {
      {"end of input is no", "", "https://127.0.0.2:1/elsewhere", ""},
      {"no", "n\n", good, ""},
      {"other host, after yes", "y\n", "https://127.0.0.2:" + port + "/base/select-provider?code_challenge=x",
       "could not get an authorization code: URL \"127.0.0.2:" + port +
           "\" does not match config URL \"127.0.0.1:" + port + "\""},
      {"same host in the clear", "y\n", "http://127.0.0.1:" + port + "/base/select-provider?code_challenge=x",
       "could not get an authorization code: URL scheme \"http\" does not match config URL scheme \"https\""},
  };
  // The first row's URL names another host, yet it ends without an error: the question comes
  // before the URL is checked, so a refusal leaves the URL unread. The two rows after a yes lack
  // the challenge method as well and still report host or scheme, so those are checked first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    std::ostringstream out;
    ScriptedBrowser browser;
    AuthorizationCodeFlowParams params = Params("");
    params.NoBrowser = true;
    params.RemoteBootstrapURL = c.bootstrap_url;
    params.CLISurface = "quarry";
    auto result = Service(in, out, browser).AuthorizationCodeFlow(params);
    if (c.error.empty()) {
      // Declining is no failure: the call succeeds and simply carries no token, as it does after a
      // finished bootstrap.
      ASSERT_THAT(result, Succeeds());
      EXPECT_FALSE(result->has_value());
    } else {
      EXPECT_THAT(result, FailsWithMessage(c.error));
    }
    EXPECT_TRUE(browser.opened.empty());
    EXPECT_THAT(out.str(), StartsWith("DO NOT PROCEED UNLESS YOU ARE BOOTSTRAPPING QUARRY ON A TRUSTED MACHINE WITHOUT "
                                      "A WEB BROWSER AND THE ABOVE COMMAND WAS THE OUTPUT OF 'quarry auth login "
                                      "--no-browser' FROM THE TRUSTED MACHINE.\nDo you want to continue (y/N)? \n"));
  }

  // An AWS sign-in would hand the other machine a live credential of this one: the
  // callback refuses it and nothing is signed or printed.
  env_.Set("AWS_ACCESS_KEY_ID", "AKIDFLOWTEST").Set("AWS_SECRET_ACCESS_KEY", "flow-secret");
  std::istringstream in("y\n");
  std::ostringstream out;
  ScriptedBrowser browser;
  Answer got;
  browser.on_page = [&](ScriptedBrowser& b, const Page& p) { got = b.Submit(p, "aws-form"); };
  AuthorizationCodeFlowParams params = Params("");
  params.NoBrowser = true;
  params.RemoteBootstrapURL = good;
  params.CLISurface = "quarry";
  // The reason has to be named without quoting the token itself, so the error and the terminal
  // output are both searched for its prefix. The credentials set above are usable for signing, so
  // the refusal is not due to missing ones.
  EXPECT_THAT(Service(in, out, browser).AuthorizationCodeFlow(params),
              FailsWithMessage(AllOf(StartsWith("could not get an authorization code: the sign-in used an AWS "
                                                "identity, which cannot finish a login on another machine"),
                                     Not(HasSubstr("k8s-aws")))));
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, kUnsuccessful);
  EXPECT_THAT(out.str(), AllOf(Not(HasSubstr("k8s-aws")), Not(HasSubstr("Copy the following line"))));
}

TEST_F(FlowTest, RemoteBootstrapQuarryTexts) {
  std::istringstream in("yes\n");
  std::ostringstream out;
  ScriptedBrowser browser;
  AuthorizationCodeFlowParams params = Params("");
  params.NoBrowser = true;
  params.RemoteBootstrapURL = login_uri_.substr(0, login_uri_.find('?')) +
                              "/select-provider?code_challenge=" + ChallengeOf(std::string(43, 'v')) +
                              "&code_challenge_method=S256&tenant=a";
  params.CLISurface = "quarry";
  auto result = Service(in, out, browser).AuthorizationCodeFlow(params);
  ASSERT_THAT(result, Succeeds());
  EXPECT_FALSE(result->has_value());
  // Just the tail is matched, since the question and the sign-in URL come before it. The "$" makes
  // the code the last thing printed, so the person can copy the final line as it is.
  EXPECT_THAT(out.str(), ContainsPattern("\n\nCopy the following line back to the quarry CLI waiting to continue the "
                                         "login flow\\.\n\nWARNING: The following line enables access to your Cairn "
                                         "resources\\. ONLY COPY IT TO A MACHINE YOU TRUST AND RAN 'quarry auth login "
                                         "--no-browser' EARLY ON\\.\n\n\ncode-[A-Za-z0-9_-]+\n$"));
  // Only the other machine redeems the code.
  for (const Json& r : gh_->Requests()) EXPECT_THAT(r["path"].get<std::string>(), Not(HasSubstr("oauth")));
}

// What `login --server` reads first, from the stand-in's root.
TEST_F(FlowTest, StandInServesTheWellKnownConfigurationWhenItHasOne) {
  ASSERT_THAT(NewGatehouseService(login_uri_, platform::base64::StdEncode(gh_->pki().ca_pem())), Succeeds());
  // The address is at the root of the host, outside the "/base" path of the login URI.
  const std::string where = "https://127.0.0.1:" + std::to_string(gh_->port()) + "/.well-known/configuration";
  auto missing = platform::http::DefaultClient().Get(where);
  ASSERT_THAT(missing, Succeeds());
  EXPECT_EQ(missing->status_code, 404);
  gh_->state()["well_known"] = {{"login_uri", login_uri_}, {"clusters", Json::array({"c1"})}};
  gh_->WriteState();
  auto served = platform::http::DefaultClient().Get(where);
  ASSERT_THAT(served, Succeeds());
  EXPECT_EQ(served->status_code, 200);
  EXPECT_EQ(Json::parse(served->body), gh_->state()["well_known"]);
}

}  // namespace
}  // namespace gatehouse
