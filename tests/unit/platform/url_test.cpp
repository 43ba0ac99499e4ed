/*
 * Checks the URL code from text to parts and back: parsing, exact error messages, resolving
 * relative references, escaping, query forms and the loopback test. Most cases sit in tables that
 * feed a string to Parse or ParseRequestURI and compare fields or the text written back. The two
 * parsers differ on purpose, the second taking neither a relative name nor an empty string.
 */
#include "platform/net/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/matchers.h"

namespace platform::url {
namespace {

using testkit::FailsWithMessage;
using testkit::Succeeds;

// The scheme is lowered while the host keeps its case. The path is decoded, yet String() must
// still give %2F back: built from the decoded "/a b/c/d" alone, it would turn that escaped slash
// into a separator. A bare "?" survives too, although raw_query is empty.
TEST(URLParse, SplitsAbsoluteURLsIntoTheirParts) {
  struct Case {
    std::string raw, scheme, host, hostname, port, path, raw_query, fragment, string;
  };
  const Case cases[] = {
      {"https://example.com:8443/a/b?x=1&y=2#frag", "https", "example.com:8443", "example.com", "8443", "/a/b",
       "x=1&y=2", "frag", "https://example.com:8443/a/b?x=1&y=2#frag"},
      {"HTTP://Example.com", "http", "Example.com", "Example.com", "", "", "", "", "http://Example.com"},
      {"http://[::1]:8080/x", "http", "[::1]:8080", "::1", "8080", "/x", "", "", "http://[::1]:8080/x"},
      {"http://h/a%20b/c%2Fd", "http", "h", "h", "", "/a b/c/d", "", "", "http://h/a%20b/c%2Fd"},
      {"http://h/p?", "http", "h", "h", "", "/p", "", "", "http://h/p?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<URL> u = Parse(c.raw);
    ASSERT_THAT(u, Succeeds());
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.raw_query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->String(), c.string);
  }
}

// The password is held decoded, so String() has to escape its "@" again or the userinfo would seem
// to end there. Redacted() keeps the user name and replaces the whole password.
TEST(URLParse, UserinfoIsDecodedAndRedactedInMessages) {
  Result<URL> u = Parse("https://alice:s%40cret@h/x");
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->user);
  EXPECT_EQ(u->user->username, "alice");
  EXPECT_EQ(u->user->password, "s@cret");
  EXPECT_EQ(u->String(), "https://alice:s%40cret@h/x");
  EXPECT_EQ(u->Redacted(), "https://alice:xxxxx@h/x");
}

TEST(URLParse, RejectsMalformedInput) {
  struct Case {
    std::string raw;
    // Selects the parser: true for ParseRequestURI, false for Parse, which also reads relative
    // references. That is why "1a:b/c" fails as a path: a scheme cannot start with a digit, and a
    // colon may not stand in the first segment of a relative path.
    bool request_uri;
    std::string message;
  };
  const Case cases[] = {
      {"config.yaml", true, R"(parse "config.yaml": invalid URI for request)"},
      {"", true, R"(parse "": empty url)"},
      {"://x", false, R"(parse "://x": missing protocol scheme)"},
      {"http://a b/", true, R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://h:80x/", true, R"(parse "http://h:80x/": invalid port ":80x" after host)"},
      {"http://h/%zz", true, R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", false, R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h/\n", true, "parse \"http://h/\\n\": invalid control character in URL"},
      {"http://[::1/", true, R"(parse "http://[::1/": missing ']' in host)"},
      {"a:b/c", false, ""},  // a scheme "a" with an opaque part: valid
      {"1a:b/c", false, R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<URL> u = c.request_uri ? ParseRequestURI(c.raw) : Parse(c.raw);
    // An empty message marks input that must parse.
    if (c.message.empty()) {
      EXPECT_TRUE(u);
    } else {
      EXPECT_THAT(u, FailsWithMessage(c.message));
    }
  }
}

// A request URI has no fragment, so "#" is an ordinary path character and must leave as %23, or a
// later reader would cut the path there. An empty path is requested as "/".
TEST(URLParse, RequestURIKeepsAHashInThePath) {
  Result<URL> u = ParseRequestURI("https://h/a#b?c=d");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/a#b");
  EXPECT_EQ(u->raw_query, "c=d");
  EXPECT_EQ(u->RequestURI(), "/a%23b?c=d");
  EXPECT_EQ(Parse("https://h")->RequestURI(), "/");
}

TEST(URLResolve, FollowsTheStandardReferenceResolution) {
  // Examples of RFC 3986 section 5.4 against its base.
  Result<URL> base = Parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  // A relative path replaces what follows the base's last slash, so "g" turns /b/c/d;p into
  // /b/c/g. "?y" keeps the path, "#s" keeps path and query, and "//g" keeps just the scheme.
  // Surplus ".." steps stop at the root, as "../../../g" shows.
  const std::pair<std::string, std::string> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other:8443/x", "https://other:8443/x"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    // Parse must accept references without a scheme, even the empty one, for the resolver to have
    // something to work on.
    Result<URL> r = Parse(ref);
    ASSERT_THAT(r, Succeeds());
    EXPECT_EQ(base->ResolveReference(*r).String(), want);
  }
}

TEST(URLEscape, QueryComponentsRoundTrip) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  // Includes a literal plus, which has to be escaped because a bare one reads back as a space, and
  // bytes that are not valid UTF-8.
  for (std::string s : {"", "plain", "a+b c", "=&?#%", "\x01\xff", "日本"}) {
    Result<std::string> back = QueryUnescape(QueryEscape(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(QueryUnescape("a+b%20c").value(), "a b c");
  // In a path a plus is just a plus; only the query form reads it as a space.
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  EXPECT_THAT(QueryUnescape("100%"), FailsWithMessage(R"(invalid URL escape "%")"));
}

TEST(URLQuery, FormsEncodeSortedAndParseBack) {
  Values form;
  form.Set("redirect_uri", "http://localhost:8000/callback");
  form.Set("grant_type", "authorization_code");
  form.Add("scope", "openid");
  form.Add("scope", "email profile");
  // Keys come out sorted, whatever order they were set in, but the values of one key stay in the
  // order added: "openid" precedes "email profile".
  EXPECT_EQ(form.Encode(),
            "grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A8000%2Fcallback"
            "&scope=openid&scope=email+profile");
  Result<Values> parsed = ParseQuery(form.Encode());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, form);
  EXPECT_EQ(parsed->Get("scope"), "openid");
  // A missing key reads as an empty string, so only Has() tells it from a key with an empty value.
  EXPECT_EQ(parsed->Get("missing"), "");

  Result<Values> semicolon = ParseQuery("a=1;b=2&c=3");
  EXPECT_THAT(semicolon, FailsWithMessage("invalid semicolon separator in query"));
  // The lenient reader keeps the good pairs.
  Values lenient = Parse("http://h/?a=1;b=2&c=3&d=%zz&e")->Query();
  // Pairs end at "&" alone, so "a=1;b=2" is one bad pair and is dropped whole. "d" goes for its
  // broken escape, while "e" counts as a key even without an equals sign.
  EXPECT_FALSE(lenient.Has("a"));
  EXPECT_EQ(lenient.Get("c"), "3");
  EXPECT_FALSE(lenient.Has("d"));
  EXPECT_TRUE(lenient.Has("e"));
}

TEST(URLHost, LoopbackIsLocalhostOr127Slash8OrIPv6One) {
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  // Names are not looked up, and the short or mapped spellings of 127.0.0.1 are not
  // what an address of the loopback net is written as.
  for (const char* host : {"", "localhost.", "localhost.example.com", "127.0.0.1.nip.io", "126.255.255.255",
                           "128.0.0.1", "0.0.0.0", "127.1", "::", "::ffff:127.0.0.1", "[::1]", "::1%lo"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
  // A URL's Hostname() is what it takes.
  auto u = Parse("http://[::1]:8000/cb");
  ASSERT_THAT(u, Succeeds());
  // Hostname() strips the brackets and yields "::1"; the bracketed spelling is refused above.
  EXPECT_TRUE(IsLoopbackHost(u->Hostname()));
}

}  // namespace
}  // namespace platform::url
