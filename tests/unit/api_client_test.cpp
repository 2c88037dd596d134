/*
 * Unit tests for the API client's URL, proxy and redirect helpers, mostly written as tables of
 * inputs and expected results that a loop checks while streaming the input, so a failure names its
 * row. The pure helpers that split, resolve, escape and classify URLs or proxy settings are called
 * directly. Behaviour at the request level goes through an ApiClient whose transport is a
 * ScriptedTransport: it replays a fixed list of outcomes and keeps every HttpRequest it was
 * handed, so a test can count and inspect what went out. Tests that read proxy variables set them
 * case by case inside a test::ScopedEnv.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "api/api_error.h"
#include "api/client.h"
#include "api/url.h"
#include "support/env.h"

namespace qel {
namespace {

TEST(ProxyHost, TakesTheTextBetweenSchemeAndPortOrPath) {
  struct Case {
    std::string url;
    std::string host;
  };
  const Case cases[] = {
      {"https://api.example.com/api/v1", "api.example.com"},
      {"http://127.0.0.1:8080/api", "127.0.0.1"},
      {"HTTPS://API.Example.COM", "api.example.com"},
      {"api.example.com:99/x", "api.example.com"},
      {"api.example.com", "api.example.com"},
      {"http://a.example://b.example/x", "a.example"},
      {"http://h\xC3\x89llo.example/", "h\xC3\x89llo.example"},  // only A to Z are lowered
      {"http://user@host.example:1/", "host.example"},
      {"http://user:pw@127.0.0.1/api", "127.0.0.1"},
      {"http://a@b:pw@127.0.0.1:8/api", "127.0.0.1"},
      {"http://h.example/x@y", "h.example"},
      {"http://[::1]:8080/api/v1", "::1"},
      {"https://[FE80::1%25eth0]/api", "fe80::1%25eth0"},
      {"", ""},
  };
  // Each row is checked independently, and the URL is streamed so that a failure names its row.
  for (const auto& c : cases) EXPECT_EQ(proxy_host_of(c.url), c.host) << c.url;
}

TEST(NoProxy, EntriesAreReducedAndMatchTheHostOrItsSubdomains) {
  struct Case {
    std::string list;
    std::string host;
    bool excluded;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {"example.com", "badexample.com", false},
      {".example.com", "example.com", true},
      {".example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", true},
      {"*.*.example.com", "x.example.com", true},
      {"..example.com", "x.example.com", true},
      {"example.com:8080", "example.com", true},
      {"EXAMPLE.Com", "api.example.com", true},
      {".example.com", "notexample.com", false},
      {"*", "anything.at.all", true},
      {"other.org, * ,x", "anything", true},
      {"other.org,  example.com ", "api.example.com", true},
      {"other.org", "example.com", false},
      {"", "example.com", false},
      {" , ,", "example.com", false},
      {"com", "example.com", true},
      {"example.com", "example.com.evil.org", false},
      {"*example.com", "api.example.com", false},
      {"127.0.0.1", "127.0.0.1", true},
      // An IPv6 literal, with or without its brackets, with a port only in brackets.
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"[::1]:8080", "::1", true},
      {"other.org, [::1] ", "::1", true},
      {"[::2]", "::1", false},
      {"::2", "::1", false},
      {"fe80::1", "::1", false},
      {"[", "::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_excludes(c.list, c.host), c.excluded) << c.list << " / " << c.host;
  }
}

TEST(ProxyHost, DecidesTheProxyForTheRealHost) {
  struct Case {
    std::string base_url;
    std::string no_proxy;
    bool proxied;
  };
  const Case cases[] = {
      {"http://user:pw@127.0.0.1:8/api/v1", "127.0.0.1", false},
      {"http://[::1]:8080/api/v1", "::1", false},
      {"http://[::1]:8080/api/v1", "[::1]", false},
      {"http://[::1]:8080/api/v1", "[::2]", true},
      {"http://[::1]:8080/api/v1", "::2", true},
  };
  for (const auto& c : cases) {
    // Every other proxy variable, in both cases, is unset so that it cannot decide the result in
    // place of HTTP_PROXY and NO_PROXY.
    test::ScopedEnv env;
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "no_proxy",
                             "http_proxy"}) {
      env.unset(name);
    }
    env.set("HTTP_PROXY", "http://proxy.example:3128");
    env.set("NO_PROXY", c.no_proxy);
    EXPECT_EQ(proxy_from_environment(c.base_url).has_value(), c.proxied)
        << c.base_url << " / " << c.no_proxy;
  }
}

// A missing port defaults to 80 for http and to 1080 for every socks scheme. The user part runs to
// the last '@' and splits at its first ':', so "u:p:q@" gives user u and password "p:q". Trailing
// slashes are accepted. Unlike proxy_host_of, the host keeps its IPv6 brackets.
TEST(ProxyAddress, AcceptedForms) {
  using Kind = ProxySettings::Kind;
  struct Case {
    std::string address;
    Kind kind;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> user;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"proxy.example", Kind::http, "proxy.example", 80, {}, {}},
      {"http://proxy.example:3128", Kind::http, "proxy.example", 3128, {}, {}},
      {"http://proxy.example:3128///", Kind::http, "proxy.example", 3128, {}, {}},
      {"http://u:p@proxy.example:8", Kind::http, "proxy.example", 8, "u", "p"},
      {"u:p:q@proxy.example", Kind::http, "proxy.example", 80, "u", "p:q"},
      {"http://a@b:pw@proxy.example", Kind::http, "proxy.example", 80, "a@b", "pw"},
      {"socks5://proxy.example", Kind::socks, "proxy.example", 1080, {}, {}},
      {"socks4://proxy.example:9", Kind::socks, "proxy.example", 9, {}, {}},
      {"socks4a://proxy.example", Kind::socks, "proxy.example", 1080, {}, {}},
      {"socks://proxy.example", Kind::socks, "proxy.example", 1080, {}, {}},
      {"http://[::1]:3128", Kind::http, "[::1]", 3128, {}, {}},
  };
  for (const auto& c : cases) {
    const auto proxy = parse_proxy_address(c.address);
    ASSERT_TRUE(proxy) << c.address;
    EXPECT_EQ(proxy->kind, c.kind) << c.address;
    EXPECT_EQ(proxy->host, c.host) << c.address;
    EXPECT_EQ(proxy->port, c.port) << c.address;
    EXPECT_EQ(proxy->user, c.user) << c.address;
    EXPECT_EQ(proxy->password, c.password) << c.address;
  }
}

// These addresses are refused: https and unknown schemes, an uppercase scheme, an empty host, an
// empty, non-numeric or out-of-range port (99999), a user without a password, and a path after the
// port.
TEST(ProxyAddress, RefusedForms) {
  for (const std::string address :
       {"https://proxy.example:443", "ftp://proxy.example", "HTTP://proxy.example", "", "http://",
        "http://:3128", "http://proxy.example:", "http://proxy.example:99999",
        "http://proxy.example:abc", "http://user@proxy.example", "http://proxy.example:80/path"}) {
    EXPECT_FALSE(parse_proxy_address(address)) << address;
  }
}

// Under 301, 302 and 303, a POST becomes a body-less GET that keeps only Accept. Any other status
// refuses the POST, including 307 and 308, which would resend the body. The relative "/y" resolves
// against the request URL.
TEST(Redirects, MethodAndBodyFollowTheStatus) {
  const std::string body = "{\"a\":1}";
  HttpRequest post{"POST",
                   "http://a.example/api/v1/x",
                   {{"Accept", "application/json"},
                    {"Authorization", "Bearer k"},
                    {"Content-Type", "application/json"}},
                   body};
  for (std::uint16_t status : {301, 302, 303}) {
    const auto next = redirected_request(post, status, "/y");
    ASSERT_TRUE(next) << status;
    EXPECT_EQ(next->method, "GET");
    EXPECT_FALSE(next->body);
    EXPECT_EQ(next->url, "http://a.example/y");
    EXPECT_EQ(next->headers, (HttpHeaders{{"Accept", "application/json"}}));
  }
  for (std::uint16_t status : {307, 308, 300, 304, 305, 306, 309, 398}) {
    EXPECT_FALSE(redirected_request(post, status, "/y")) << status;
  }

  // Every header is dropped on a HEAD redirect, whether or not it names the key and whatever its
  // case.
  HttpRequest head{"HEAD", "http://a.example/x", {{"authorization", "Bearer k"}}, {}};
  for (std::uint16_t status : {301, 303, 307, 308}) {
    const auto next = redirected_request(head, status, "http://b.example:81/z");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->method, "HEAD");
    EXPECT_TRUE(next->headers.empty());  // the key never follows a redirect
  }
  // Body-less methods keep their method across 307 and 308, while PUT, DELETE and PATCH are
  // refused there but still turn into GET under 302.
  for (const std::string method : {"GET", "OPTIONS", "TRACE"}) {
    HttpRequest r{method, "http://a.example/x", {}, {}};
    ASSERT_TRUE(redirected_request(r, 307, "/z"));
    EXPECT_EQ(redirected_request(r, 308, "/z")->method, method);
  }
  for (const std::string method : {"PUT", "DELETE", "PATCH"}) {
    HttpRequest r{method, "http://a.example/x", {}, body};
    EXPECT_FALSE(redirected_request(r, 307, "/z")) << method;
    EXPECT_EQ(redirected_request(r, 302, "/z")->method, "GET") << method;
  }
}

// Answers each request with the next scripted outcome (JSON {} once they run out) and
// keeps what it was sent.
class ScriptedTransport : public Transport {
 public:
  // The outcomes are replayed in order, one per send.
  explicit ScriptedTransport(std::vector<HttpOutcome> outcomes) : outcomes_(std::move(outcomes)) {}
  // The request is recorded before the reply is chosen, so sent.size() is the 1-based number of
  // this call: the second send returns outcomes_[1], and any send past the list gets a 200 with
  // "{}".
  HttpOutcome send(const HttpRequest& request) override {
    sent.push_back(request);
    if (sent.size() <= outcomes_.size()) return outcomes_[sent.size() - 1];
    HttpReply done;
    done.status = 200;
    done.body = std::string("{}");
    return done;
  }
  // Left public so that tests can count and inspect the requests that reached the transport.
  std::vector<HttpRequest> sent;

 private:
  std::vector<HttpOutcome> outcomes_;
};

// Builds a reply of any status with a Location header and a JSON body, so the same helper serves
// redirects that are followed, refused or handed back.
HttpOutcome redirect(std::uint16_t status, std::string location) {
  HttpReply reply;
  reply.status = status;
  reply.headers = {{"Location", std::move(location)}};
  reply.body = std::string(R"({"id":9,"received":1})");
  return reply;
}

TEST(Redirects, EveryRequestButAGetFailsWhereTheRedirectWouldChangeOrHandItOver) {
  // A DELETE, or a POST of the sign-in, counts as done only when
  // the service itself answered it.
  const std::string body = "chunk bytes";
  for (const std::string method : {"PUT", "POST", "DELETE"}) {
    for (std::uint16_t status : {301, 302, 303, 307, 308, 300}) {
      auto transport = std::make_shared<ScriptedTransport>(
          std::vector<HttpOutcome>{redirect(status, "../elsewhere?x=1")});
      const ApiClient client{"http://a.example/api/v1", "k", transport};
      const auto request = api_request(client, method, "/c");
      const HttpOutcome outcome =
          method == "DELETE" ? request.send() : request.send(std::string_view(body));
      const auto* refused = std::get_if<RedirectNotFollowed>(&outcome);
      ASSERT_NE(refused, nullptr) << method << " " << status;
      EXPECT_EQ(refused->status, status);
      EXPECT_EQ(refused->location, "http://a.example/api/elsewhere?x=1");
      // Only one request reached the transport: nothing was followed.
      EXPECT_EQ(transport->sent.size(), 1u);

      const auto checked = check_response(outcome);
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(format_api_error(checked.error()),
                "The server redirected the request to http://a.example/api/elsewhere?x=1, "
                "which is not followed for a " + method + " request. (http_error, HTTP " +
                    std::to_string(status) + ")");
      // check_response reports the refusal as a non-retryable http_error whose text names the
      // target and the method.
      EXPECT_FALSE(is_retryable(checked.error()));
    }
  }

  // A GET follows a 302 and a 307, and a redirect it does not follow is its reply.
  for (std::uint16_t status : {302, 307}) {
    // A GET follows 302 and 307 with a second GET, and then takes the scripted "{}" reply.
    auto followed =
        std::make_shared<ScriptedTransport>(std::vector<HttpOutcome>{redirect(status, "/x")});
    const ApiClient client{"http://a.example/api/v1", "k", followed};
    EXPECT_TRUE(check_response(api_request(client, "GET", "/c").send()).ok());
    ASSERT_EQ(followed->sent.size(), 2u);
    EXPECT_EQ(followed->sent[1].method, "GET");
  }
  // A 300 under GET is neither followed nor refused: the 300 reply itself is returned.
  auto handed = std::make_shared<ScriptedTransport>(std::vector<HttpOutcome>{redirect(300, "/y")});
  const ApiClient plain{"http://a.example/api/v1", "k", handed};
  EXPECT_TRUE(std::holds_alternative<HttpReply>(api_request(plain, "GET", "/c").send()));

}

// Only the call that passes Connection::fresh sets fresh_connection. Every other helper, including
// api_post_json without that argument, leaves it false. Results are discarded because only the
// sent requests matter here.
TEST(Requests, OnlyWhatAsksForItGoesOutOnAConnectionOfItsOwn) {
  auto transport = std::make_shared<ScriptedTransport>(std::vector<HttpOutcome>{});
  const ApiClient client{"http://a.example/api/v1", "k", transport};
  (void)api_post_json(client, "/transfers", Json::object(), Connection::fresh);
  (void)api_post_json(client, "/auth/token", Json::object());
  (void)api_post(client, "/transfers/1/finalize");
  (void)api_get(client, "/me");
  (void)api_delete(client, "/transfers/1");
  ASSERT_EQ(transport->sent.size(), 5u);
  EXPECT_TRUE(transport->sent[0].fresh_connection);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_FALSE(transport->sent[i].fresh_connection) << i;
}

// leaves_tls compares schemes without regard to case and is true only from https to http.
TEST(Redirects, NeverFromHttpsToPlainHttp) {
  EXPECT_TRUE(leaves_tls("https://a.example/x", "http://a.example/x"));
  EXPECT_TRUE(leaves_tls("HTTPS://a.example/x", "Http://b.example:80/y"));
  for (const auto& [from, to] : {std::pair{"https://a.example/x", "https://b.example/y"},
                                 std::pair{"http://a.example/x", "http://b.example/y"},
                                 std::pair{"http://a.example/x", "https://a.example/x"}}) {
    EXPECT_FALSE(leaves_tls(from, to)) << from << " " << to;
  }

  struct Case {
    std::string method;
    std::uint16_t status;
    std::string location;
    std::string target;  // empty: refused
  };
  // From an https base, a redirect to plain http is refused whatever the status or host, even with
  // port 443. A scheme-relative "//b.example/me" inherits https and is followed, as are path-only
  // targets.
  const Case cases[] = {
      {"GET", 302, "http://a.example/api/v1/me", ""},
      {"GET", 307, "HTTP://a.example:443/me", ""},
      {"GET", 301, "http://b.example/gone", ""},
      {"GET", 303, "http://a.example/next", ""},
      {"GET", 302, "//b.example/me", "https://b.example/me"},
      {"GET", 308, "/api/v2/me", "https://a.example/api/v2/me"},
      {"GET", 301, "https://b.example/me", "https://b.example/me"},
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<ScriptedTransport>(
        std::vector<HttpOutcome>{redirect(c.status, c.location)});
    const ApiClient client{"https://a.example/api/v1", "k", transport};
    const HttpOutcome outcome = api_request(client, c.method, "/me").send();
    if (c.target.empty()) {
      const auto* failure = std::get_if<TransportFailure>(&outcome);
      ASSERT_NE(failure, nullptr) << c.location;
      // The description starts with the request URL and ends with the resolved target, and
      // check_response classes it as "network".
      EXPECT_EQ(failure->description,
                "https://a.example/api/v1/me: Insecure Redirect: not followed from https to " +
                    resolve_url("https://a.example/api/v1/me", c.location));
      EXPECT_EQ(transport->sent.size(), 1u) << c.location;
      const auto checked = check_response(outcome);
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().code, "network");
    } else {
      EXPECT_TRUE(check_response(outcome).ok()) << c.location;
      ASSERT_EQ(transport->sent.size(), 2u) << c.location;
      EXPECT_EQ(transport->sent[1].url, c.target);
    }
  }
}

// The fragment never survives resolution. An empty reference gives the base without its fragment,
// and "?q=3" replaces only the query. Dot segments are removed, and surplus ".." stops at the
// root.
TEST(ResolveUrl, ReferencesAgainstTheRequestUrl) {
  const std::string base = "http://a.example:8/api/v1/me?x=1#frag";
  struct Case {
    std::string reference;
    std::string resolved;
  };
  const Case cases[] = {
      {"https://b.example/p", "https://b.example/p"},
      {"//c.example/q", "http://c.example/q"},
      {"/root?y=2", "http://a.example:8/root?y=2"},
      {"other", "http://a.example:8/api/v1/other"},
      {"../up", "http://a.example:8/api/up"},
      {"./same/../x", "http://a.example:8/api/v1/x"},
      {"../../../../too/far", "http://a.example:8/too/far"},
      {"?q=3", "http://a.example:8/api/v1/me?q=3"},
      {"", "http://a.example:8/api/v1/me?x=1"},
      {"#only-fragment", "http://a.example:8/api/v1/me?x=1"},
      {"/a/b/../c/./d", "http://a.example:8/a/c/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_url(base, c.reference), c.resolved) << c.reference;
  // A base without a path gets a "/" before the relative reference.
  EXPECT_EQ(resolve_url("http://h.example", "x"), "http://h.example/x");
}

// read_url keeps the scheme's case, while url_scheme lowers it and returns "" when there is none.
// The host keeps its brackets, and bare_host removes them.
TEST(ReadUrl, SchemeUserPartHostPortPathQueryAndFragment) {
  const UrlParts full = read_url("HTTP://u:p@[::1]:8080/a/b?q=1#f");
  EXPECT_EQ(full.scheme, "HTTP");
  EXPECT_EQ(full.authority, "u:p@[::1]:8080");
  EXPECT_EQ(full.server.user, "u:p");
  EXPECT_EQ(full.server.host, "[::1]");
  EXPECT_EQ(bare_host(full.server.host), "::1");
  EXPECT_EQ(full.server.port, "8080");
  EXPECT_TRUE(full.server.well_formed);
  EXPECT_EQ(full.path, "/a/b");
  EXPECT_EQ(full.query, "q=1");
  EXPECT_EQ(full.fragment, "f");

  const UrlParts two_ats = read_url("https://a@b@h.example");
  EXPECT_EQ(two_ats.server.user, "a@b");
  EXPECT_EQ(two_ats.server.host, "h.example");
  // The port is optional: it is absent when there is no ':' and empty when the ':' has nothing
  // after it.
  EXPECT_FALSE(two_ats.server.port);
  EXPECT_EQ(two_ats.path, "");

  EXPECT_EQ(read_url("http://h.example:/x").server.port, "");
  // An unclosed bracket is kept as the host text and marks the server as not well formed.
  const UrlParts open_bracket = read_url("http://[::1/x");
  EXPECT_FALSE(open_bracket.server.well_formed);
  EXPECT_EQ(open_bracket.server.host, "[::1");
  // Without "//" there is no authority, and everything after the scheme is the path.
  const UrlParts mail = read_url("mailto:x@y");
  EXPECT_EQ(mail.scheme, "mailto");
  EXPECT_FALSE(mail.authority);
  EXPECT_EQ(mail.path, "x@y");
  EXPECT_EQ(url_scheme("HtTpS://x"), "https");
  EXPECT_EQ(url_scheme("no-scheme"), "");
}

// A web URL needs an http or https scheme in any case, then "//" and a non-empty, well-formed
// host. A space inside the path is allowed, but a leading space is not.
TEST(ReadUrl, OnlyAbsoluteHttpAndHttpsUrlsWithAHostAreWebUrls) {
  for (const std::string url : {"https://x.example/device?code=1", "HtTpS://x.example",
                                "http://[::1]:8/", "http://127.0.0.1", "HTTP://x.example/a b"}) {
    EXPECT_TRUE(is_web_url(url)) << url;
  }
  for (const std::string url :
       {"/usr/bin/id", "file:///etc/passwd", "--manual", "", "https:///etc/passwd",
        "https:x.example", "javascript:alert(1)", "https:\\\\x.example", "ftp://x.example",
        " https://x.example", "https://[::1", "https://[]/", "c:\\Windows\\notepad.exe",
        "mailto:a@b.example"}) {
    EXPECT_FALSE(is_web_url(url)) << url;
  }
}

// Spaces, tabs, quotes, angle brackets, backquotes and non-ASCII bytes become uppercase %XX.
// Existing escapes, brackets, '&' and '#' stay as they are, so text already escaped is not escaped
// twice.
TEST(EscapeUrl, OnlyBytesThatCannotStandInARequestLine) {
  EXPECT_EQ(escape_url_text("http://h/t?status=a b&c"), "http://h/t?status=a%20b&c");
  EXPECT_EQ(escape_url_text("/x?q=\xC8\x99\t\"<>`"), "/x?q=%C8%99%09%22%3C%3E%60");
  EXPECT_EQ(escape_url_text("/a%20b?x=1&y=[2]#f"), "/a%20b?x=1&y=[2]#f");
}

// Every trailing slash is removed, the key keeps its surrounding spaces, and an agent is always
// created.
TEST(MakeAgent, TrimsEveryTrailingSlashAndKeepsTheKey) {
  const ApiClient client = make_agent("http://h.example/api///", " k ");
  EXPECT_EQ(client.base_url, "http://h.example/api");
  EXPECT_EQ(client.key, " k ");
  EXPECT_NE(client.agent, nullptr);
}

}  // namespace
}  // namespace qel
