/*
 * Signs a person in through a browser and turns the outcome into a token. RunAuthorizationCodeFlow
 * makes a PKCE verifier and challenge, and one of three front channels uses a challenge to get an
 * authorization code: a browser on this machine, a command printed for another machine, or that
 * other machine's side of the exchange. The code then goes to the server with the verifier, which
 * proves that both came from the same process. A local browser may bring back an AWS token
 * instead, which the service's token exchange handles. Callback handlers and the waiting flow meet
 * in a shared CallbackResults object.
 */
#include "gatehouse/flow.h"

#include <chrono>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/base/base64.h"
#include "platform/base/browser.h"
#include "platform/base/format.h"
#include "platform/base/random.h"
#include "platform/base/stdio.h"
#include "platform/base/strings.h"
#include "platform/base/vfs.h"
#include "platform/crypto/pkce.h"
#include "platform/net/http.h"
#include "platform/net/httpserver.h"
#include "platform/yaml/json.h"

namespace gatehouse {

namespace hs = platform::httpserver;
namespace http = platform::http;
namespace url = platform::url;
using platform::Error;
using platform::Errorf;
using platform::Result;

namespace {

// Serves both as the text searched for in a path and as the segment joined to it; JoinPath cleans
// away the doubled slash that the leading one causes.
constexpr std::string_view kSelectProvider = "/select-provider";
constexpr std::string_view kCodeChallengeMethodS256 = "S256";
constexpr std::string_view kQuarrySurface = "quarry";

// The console with the process's own terminal and browser where the caller set none.
struct Terminal {
  // The streams are borrowed, so those in the Console must outlive this object.
  std::istream& in;
  std::ostream& out;
  std::function<Result<>(const std::string&)> openBrowser;
};

Terminal TerminalOf(const Console& console) {
  // Each of the three is chosen by itself: a caller that sets only Out still reads from the
  // process's standard input and opens the platform's browser.
  return Terminal{console.In != nullptr ? *console.In : platform::Stdin(),
                  console.Out != nullptr ? *console.Out : platform::Stdout(),
                  console.OpenBrowser ? console.OpenBrowser : platform::browser::OpenURL};
}

// An exact comparison; any other surface, an empty one included, gets the bramble wording. The
// answer changes printed text and nothing else in the flow.
bool IsQuarry(const AuthorizationCodeFlowParams& params) { return params.CLISurface == kQuarrySurface; }

Result<std::string> RandomBytes(std::size_t n) {
  Result<std::string> bytes = platform::random::Bytes(n);
  if (!bytes) return Errorf("failed to generate random byte sequence: %v", bytes.error());
  return bytes;
}

// `u`'s path with `segment` joined to it, cleaned as a path.
void JoinPath(url::URL& u, std::string_view segment) {
  // The leading slash makes the result absolute even when the URL has no path: "" and
  // "oauth/v1alpha1/token" give "/oauth/v1alpha1/token", and "/auth/" with "/select-provider"
  // gives "/auth/select-provider".
  std::string joined = "/";
  joined += u.path;
  joined += '/';
  joined += segment;
  u.path = platform::vfs::CleanPath(joined);
  // It still spelled the path as it was before the join.
  u.raw_path.clear();
}

// An absolute URL with a host: a relative one would send the person, or their code,
// nowhere the configuration names.
Result<url::URL> ParseAbsolute(std::string_view text) {
  Result<url::URL> u = url::ParseRequestURI(text);
  if (!u) return u.error();
  if (!u->IsAbs() || u->host.empty()) return Errorf("parse %q: not an absolute URL with a host", text);
  return u;
}

// Opens the sign-in page and waits, with no time limit, for the first callback's result.
Result<TokenParams> OpenBrowserAndWaitForAuthorizationCode(const FrontChannelParams& params, const Terminal& term,
                                                           bool aws_allowed) {
  // Shared ownership, because the handlers and the server's failure callback hold the object as
  // well and may still use it while this function is returning.
  auto results = std::make_shared<CallbackResults>();
  hs::ServeMux mux;
  // Two fixed, distinct paths: registering them cannot fail.
  (void)mux.Handle("/create_kubeconfig", detail::FrontChannelCallbackHandler(params.sessionNonce, results));
  (void)mux.Handle("/aws/token", aws_allowed ? detail::AwsTokenCallbackHandler(params.audience, results)
                                             : detail::RefusedAWSTokenCallbackHandler(results));
  // A server that stops serving can deliver no callback, so its failure ends the wait.
  Result<std::unique_ptr<hs::LoopbackServer>> server = hs::LoopbackServer::Start(
      std::move(mux),
      [results](const Error& err) { (void)results->TryPut(Errorf("failed to start local HTTP server: %v", err)); });
  if (!server) {
    return Errorf("could not start callback HTTP server: %v",
                  Errorf("error in server setup with net.Listen(): %v", server.error()));
  }
  // The server shuts down on every way out from here: when it goes out of scope.
  Result<std::string> login_url = detail::BuildFrontChannelLoginURL(params, (*server)->Address(), (*server)->Port());
  // The URL can be built only once the server is running, since it carries the server's address
  // and port. A login URI that does not parse is therefore noticed here, with the server already
  // up.
  if (!login_url) return login_url.error();
  // A browser that did not open is no failure: the person can visit the printed URL by hand, and
  // the wait below is the same in both cases.
  if (term.openBrowser(*login_url)) {
    term.out << platform::Sprintf("Your browser has been opened to visit:\n\n%s\n", *login_url);
  } else {
    term.out << platform::Sprintf(
        "Please visit the following URL on this machine, or initiate the login with the --no-browser flag to log "
        "in remotely from a different machine:\n\n%s\n",
        *login_url);
  }
  // Blocks until something is put: a code, an AWS token, or an error from a handler or from the
  // server.
  return results->Take();
}

Result<TokenParams> NoBrowserAuthorizationCodeFlow(const AuthorizationCodeFlowParams& params,
                                                   const CodeChallengeRecord& challenge, const Terminal& term) {
  // Only the challenge goes into the URL. The verifier stays in this process, which must therefore
  // keep running until the code is pasted back, as a new run would make a different pair.
  const std::string bootstrap_url = detail::BuildRemoteBootstrapURL(params.LoginURI, params.Audience, challenge);
  if (IsQuarry(params)) {
    term.out << platform::Sprintf(
        "\nYou are authorizing quarry CLI without access to a web browser. Please run the following command on a "
        "machine with a web browser and copy its output back here.\n\nquarry auth login --remote-bootstrap=\"%s\"\n\n",
        bootstrap_url);
  } else {
    term.out << platform::Sprintf(
        "\nYou are authorizing bramble CLI without access to a web browser. Please run the following command on a "
        "machine with a web browser and copy its output back here.\nUse login-config-cert parameter in the command "
        "below if trusted certificates are not used.\n\nbramble kestrel auth login --server %s "
        "--remote-bootstrap=\"%s\"\n\n",
        params.LoginURI.String(), bootstrap_url);
  }
  term.out << std::string("Enter the output of the above command: \n");
  // End of input counts as an empty line and gives an empty code, not an error.
  return TokenParams{std::string(kFlowTypePKCE), platform::ReadLine(term.in).value_or("")};
}

// A declined confirmation yields an empty code, which nobody exchanges.
Result<TokenParams> RemoteBootstrapAuthorizationCodeFlow(const AuthorizationCodeFlowParams& params,
                                                         const Terminal& term) {
  const std::string login_uri = params.LoginURI.String();
  const std::string warning =
      IsQuarry(params)
          ? std::string(
                "DO NOT PROCEED UNLESS YOU ARE BOOTSTRAPPING QUARRY ON A TRUSTED MACHINE WITHOUT A WEB "
                "BROWSER AND THE ABOVE COMMAND WAS THE OUTPUT OF 'quarry auth login --no-browser' FROM THE "
                "TRUSTED MACHINE.")
          : platform::Sprintf(
                "DO NOT PROCEED UNLESS YOU ARE BOOTSTRAPPING BRAMBLE ON A TRUSTED MACHINE WITHOUT A WEB BROWSER AND "
                "THE ABOVE COMMAND WAS THE OUTPUT OF 'bramble kestrel auth login --server %s --no-browser' FROM THE "
                "TRUSTED MACHINE.",
                login_uri);
  // Asked before the bootstrap URL is even parsed, so nothing is opened or listened on without a
  // yes. The Console is rebuilt from the resolved streams, so the prompt uses the same terminal as
  // the rest of the flow.
  if (!detail::PromptForYesOrNo(Console{&term.in, &term.out, term.openBrowser}, warning)) {
    return TokenParams{std::string(kFlowTypePKCE), ""};
  }
  Result<FrontChannelParams> front =
      detail::NewFrontChannelParamsFromRemoteBootstrap(params.RemoteBootstrapURL, params.LoginURI);
  // The challenge in these parameters comes from the URL and belongs to the verifier on the other
  // machine, which is why the code obtained here has to travel back there.
  if (!front) return front.error();
  // The result goes to the other machine as text: an AWS sign-in cannot be one.
  Result<TokenParams> got = OpenBrowserAndWaitForAuthorizationCode(*front, term, /*aws_allowed=*/false);
  if (!got) return got.error();
  if (IsQuarry(params)) {
    term.out << std::string(
        "\nCopy the following line back to the quarry CLI waiting to continue the login flow.\n\nWARNING: The "
        "following line enables access to your Cairn resources. ONLY COPY IT TO A MACHINE YOU TRUST AND RAN 'quarry "
        "auth login --no-browser' EARLY ON.\n\n\n");
  } else {
    term.out << platform::Sprintf(
        "\nCopy the following line back to the bramble CLI waiting to continue the login flow.\n\nWARNING: The "
        "following line enables access to your cluster. ONLY COPY IT TO A MACHINE YOU TRUST AND RAN 'bramble "
        "kestrel auth login --server %s --no-browser' EARLY ON.\n\n\n",
        login_uri);
  }
  // What the browser posted, shown as text to copy: nothing in it may drive the terminal.
  term.out << platform::Printable(got->value) + "\n";
  // The printed line is the real product of this variant: RunAuthorizationCodeFlow drops the value
  // and reports success without a token.
  return got;
}

// The front channel's result, by the variant the parameters choose.
Result<TokenParams> AuthorizationCodeUsingFrontChannel(const AuthorizationCodeFlowParams& params,
                                                       const CodeChallengeRecord& challenge, const Terminal& term) {
  // NoBrowser is tested first, so a RemoteBootstrapURL given without it has no effect.
  if (!params.NoBrowser) {
    Result<FrontChannelParams> front =
        detail::NewFrontChannelParams(params.LoginURI.String(), params.Audience, challenge);
    if (!front) return front.error();
    return OpenBrowserAndWaitForAuthorizationCode(*front, term, /*aws_allowed=*/true);
  }
  // With NoBrowser set, a bootstrap URL marks this machine as the one that has the browser.
  // `challenge` is not passed on, because the one inside the URL takes its place.
  if (!params.RemoteBootstrapURL.empty()) return RemoteBootstrapAuthorizationCodeFlow(params, term);
  return NoBrowserAuthorizationCodeFlow(params, challenge, term);
}

}  // namespace

Result<CodeChallengeRecord> detail::NewCodeChallengeRecord() {
  Result<platform::pkce::Pair> pair = platform::pkce::New();
  if (!pair) return pair.error();
  // The method is a fixed text sent along with the challenge, so it has to name the way
  // platform::pkce::New derives the challenge from the verifier. Changing one without the other
  // would make the exchange fail.
  return CodeChallengeRecord{.codeVerifier = std::move(pair->verifier),
                             .codeChallenge = std::move(pair->challenge),
                             .codeChallengeMethod = std::string(kCodeChallengeMethodS256)};
}

Result<std::string> detail::GenerateRandomString() {
  Result<std::string> bytes = RandomBytes(16);
  if (!bytes) return Errorf("failed to generate random string: %v", bytes.error());
  // 16 bytes are 128 bits, which take 22 base64 characters; the loop below adds two '=' to reach
  // 24, the next multiple of four.
  std::string text = platform::base64::RawURLEncode(*bytes);
  while (text.size() % 4 != 0) text += '=';
  return text;
}

Result<FrontChannelParams> detail::NewFrontChannelParams(std::string base_url, std::string audience,
                                                         const CodeChallengeRecord& challenge) {
  // A new nonce for every sign-in. It goes into the login URL and to the callback handler, so both
  // must get it from the same FrontChannelParams.
  Result<std::string> nonce = detail::GenerateRandomString();
  if (!nonce) return Errorf("unable to generate random session nonce: %v", nonce.error());
  // Filled by position with values that are all strings: a swapped pair would compile and end up
  // under the wrong query parameter.
  return FrontChannelParams{std::move(base_url), std::move(*nonce), std::move(audience), challenge.codeChallenge,
                            challenge.codeChallengeMethod};
}

Result<std::string> detail::BuildFrontChannelLoginURL(const FrontChannelParams& params, const std::string& address,
                                                      int port) {
  Result<url::URL> u = ParseAbsolute(params.loginURI);
  if (!u) return Errorf("unable to parse Gatehouse login URL (%s): %v", params.loginURI, u.error());
  // A URL from BuildRemoteBootstrapURL already contains the segment and must not get it twice; a
  // plain login URI with the path "/auth" becomes "/auth/select-provider".
  if (u->path.find(kSelectProvider) == std::string::npos) JoinPath(*u, kSelectProvider);
  // Starts from the URL's own query, so configured parameters survive. Set replaces a value
  // already there, so the challenge in a bootstrap URL is not repeated.
  url::Values query = u->Query();
  query.Set("port", std::to_string(port));
  query.Set("address", address);
  // An empty audience is left out instead of being sent as an empty value.
  if (!params.audience.empty()) query.Set("audience", params.audience);
  query.Set("nonce", params.sessionNonce);
  query.Set("code_challenge", params.codeChallenge);
  query.Set("code_challenge_method", params.codeChallengeMethod);
  u->raw_query = query.Encode();
  u->force_query = false;
  return u->String();
}

std::string detail::BuildRemoteBootstrapURL(const url::URL& login_uri, const std::string& audience,
                                            const CodeChallengeRecord& challenge) {
  url::URL u = login_uri;
  JoinPath(u, kSelectProvider);
  // Port, address and nonce are missing on purpose: they belong to the machine that runs the
  // callback server, which adds its own in BuildFrontChannelLoginURL.
  url::Values query = login_uri.Query();
  query.Set("code_challenge", challenge.codeChallenge);
  query.Set("code_challenge_method", challenge.codeChallengeMethod);
  if (!audience.empty()) query.Set("audience", audience);
  u.raw_query = query.Encode();
  u.force_query = false;
  return u.String();
}

Result<FrontChannelParams> detail::NewFrontChannelParamsFromRemoteBootstrap(const std::string& remote_bootstrap_url,
                                                                            const url::URL& login_uri) {
  Result<url::URL> u = ParseAbsolute(remote_bootstrap_url);
  if (!u) return Errorf("invalid remote bootstrap URL: %v", u.error());
  // The URL was pasted in by a person, so it must name the server this machine is configured for
  // before any sign-in page is opened from it.
  if (u->host != login_uri.host) return Errorf("URL %q does not match config URL %q", u->host, login_uri.host);
  // Same host, other scheme: an http URL would carry the sign-in and the code in the clear.
  if (u->scheme != login_uri.scheme) {
    return Errorf("URL scheme %q does not match config URL scheme %q", u->scheme, login_uri.scheme);
  }
  const url::Values query = u->Query();
  CodeChallengeRecord challenge;
  challenge.codeChallenge = query.Get("code_challenge");
  // Without the challenge the server could not tie the code to the other machine's verifier, and
  // without the method it would not know how to compare the two.
  if (challenge.codeChallenge.empty()) return Error("invalid remote bootstrap URL, code challenge is not specified");
  challenge.codeChallengeMethod = query.Get("code_challenge_method");
  if (challenge.codeChallengeMethod.empty()) {
    return Error("invalid remote bootstrap URL, code challenge method is not specified");
  }
  // The whole URL becomes the base, its path and query included. A missing audience is accepted
  // and simply stays out of the login URL.
  return detail::NewFrontChannelParams(remote_bootstrap_url, query.Get("audience"), challenge);
}

bool detail::PromptForYesOrNo(const Console& console, const std::string& message) {
  const Terminal term = TerminalOf(console);
  term.out << message + "\n";
  for (;;) {
    term.out << std::string("Do you want to continue (y/N)? \n");
    std::optional<std::string> line = platform::ReadLine(term.in);
    if (!line) return false;  // nobody can answer any more
    // " YES " becomes "yes" and is accepted. An empty line is not taken as a no, in spite of the
    // capital N in the prompt: the question is asked again.
    const std::string answer = platform::ToLower(platform::TrimSpace(*line));
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    term.out << platform::Sprintf("'%s' is not a valid response. Please enter 'y' or 'n'.\n", answer);
  }
}

Result<TokenRecord> detail::ExchangeAuthorizationCodeForToken(const std::string& code,
                                                              const std::string& login_uri_text,
                                                              const std::string& code_verifier) {
  Result<url::URL> u = ParseAbsolute(login_uri_text);
  if (!u) return Errorf("unable to parse login URL (%s): %v", login_uri_text, u.error());
  // The endpoint lies below the login URI's own path: "/auth" gives "/auth/oauth/v1alpha1/token".
  // A query in the login URI stays on the request.
  JoinPath(*u, "oauth/v1alpha1/token");
  // User information would become a second credential on the request; a fragment is
  // never sent.
  u->user.reset();
  u->fragment.clear();
  url::Values form;
  form.Set("code", code);
  // The server can derive the challenge from this verifier and compare it with the one sent at
  // sign-in, so it must come from the same CodeChallengeRecord.
  form.Set("code_verifier", code_verifier);
  form.Set("grant_type", "authorization_code");
  http::Request req;
  req.method = "POST";
  req.url = u->String();
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = form.Encode();
  Result<http::Response> resp = http::DefaultClient().Do(req);
  if (!resp) {
    // Tells an answer that broke off while its body was read from a server that was not reached.
    if (platform::Is(resp.error(), http::ErrReadingBody())) {
      return Errorf("unable to read authorization code exchange response: %v ", resp.error());
    }
    return Errorf("unable to reach server for authorization code exchange: %v", resp.error());
  }
  // Taken before the body is parsed, so that the time spent here does not push the computed expiry
  // later.
  const auto read_at = std::chrono::system_clock::now();
  // A parse error is kept and not returned yet, because its wording depends on the status examined
  // next.
  Result<nlohmann::json> doc = platform::ParseJSON(resp->body);
  // Only 200 to 299 counts as success; a 302 or a 400 is read as an error document.
  if (resp->status_code < 200 || resp->status_code > 299) {
    std::string error, description;
    // Carries a parse error over into `decoded`, so that text that is not JSON and JSON of the
    // wrong shape end in the same message. The success branch below does the same.
    Result<> decoded = doc ? Result<>() : Result<>(doc.error());
    if (decoded) {
      const platform::JSONField fields[] = {{"error", &error}, {"error_description", &description}};
      decoded = platform::DecodeJSONObject(*doc, fields, "codeExchangeFailureResponse");
    }
    if (!decoded) return Errorf("token exchange failed, unable to parse server's response: %v", decoded.error());
    return Errorf("token exchange failed, server responded with: \"%s %s\"", platform::Excerpt(error),
                  platform::Excerpt(description));
  }
  TokenRecord record;
  // Optional, so that an answer without expires_in stays distinct from one that says 0;
  // ExpiryAfter receives that difference.
  std::optional<std::int64_t> expires_in;
  std::string token_type;
  Result<> decoded = doc ? Result<>() : Result<>(doc.error());
  if (decoded) {
    const platform::JSONField fields[] = {
        {"access_token", &record.Token}, {"expires_in", &expires_in}, {"token_type", &token_type}};
    decoded = platform::DecodeJSONObject(*doc, fields, "codeExchangeSuccessResponse");
  }
  if (!decoded) return Errorf("unable to parse server's success response: %v", decoded.error());
  record.ExpiryTime = ExpiryAfter(read_at, expires_in);
  return record;
}

Result<std::optional<TokenRecord>> RunAuthorizationCodeFlow(const TokenAcquirer& service,
                                                            const AuthorizationCodeFlowParams& params,
                                                            const Console& console) {
  // Made before the variant is known. The remote-bootstrap side and an AWS sign-in leave it
  // unused.
  Result<CodeChallengeRecord> challenge = detail::NewCodeChallengeRecord();
  if (!challenge) return Errorf("could not generate code challenge record: %v", challenge.error());
  const Terminal term = TerminalOf(console);
  Result<TokenParams> got = AuthorizationCodeUsingFrontChannel(params, *challenge, term);
  if (!got) return Errorf("could not get an authorization code: %v", got.error());
  // Here the value is an AWS subject token and not a code, so it must not reach the code exchange.
  // Only the local browser variant registers a handler that accepts one.
  if (got->flowType == kFlowTypeAWS) {
    Result<TokenExchangeResponse> exchanged =
        service.TokenExchangeFlow(TokenExchangeFlowParams{.SubjectToken = got->value,
                                                          .SubjectTokenType = std::string(oauth::kTokenTypeAWS),
                                                          .Audience = params.Audience,
                                                          .ActorToken = "",
                                                          .ActorTokenType = ""});
    if (!exchanged) return Errorf("AWS token exchange failed for audience %v: %v", params.Audience, exchanged.error());
    const auto now = std::chrono::system_clock::now();
    return std::optional<TokenRecord>(TokenRecord{exchanged->AccessToken, ExpiryAfter(now, exchanged->ExpiresIn)});
  }
  // The remote-bootstrap variant printed the code for the other machine (or the person
  // declined); there is nothing to exchange here.
  if (params.NoBrowser && !params.RemoteBootstrapURL.empty()) return std::optional<TokenRecord>();
  // Both remaining variants end here, the local browser and the code pasted from another machine.
  // In each the challenge sent out was made from this verifier.
  Result<TokenRecord> record =
      detail::ExchangeAuthorizationCodeForToken(got->value, params.LoginURI.String(), challenge->codeVerifier);
  if (!record) return Errorf("could not authenticate: %v", record.error());
  return std::optional<TokenRecord>(std::move(*record));
}

// Defined with the flow it runs; the service's other calls are in service.cpp.
Result<std::optional<TokenRecord>> GatehouseService::AuthorizationCodeFlow(
    const AuthorizationCodeFlowParams& params) const {
  // Passes itself as the TokenAcquirer, so an AWS result comes back to this same object's
  // TokenExchangeFlow.
  return RunAuthorizationCodeFlow(*this, params, console_);
}

}  // namespace gatehouse
