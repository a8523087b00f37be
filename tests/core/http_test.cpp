#include "core/http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "support/fake_backend.h"
#include "support/raw_http_server.h"

namespace {

using tamro::core::BodyMode;
using tamro::core::Context;
using tamro::core::HttpBodyLimits;
using tamro::core::HttpClient;
using tamro::core::HttpClientOptions;
using tamro::testing::closed_port;
using tamro::testing::FakeBackend;
using tamro::testing::Gate;
using tamro::testing::RawHttpServer;
using tamro::testing::stream_body;
using namespace std::chrono_literals;

HttpClientOptions options(std::chrono::milliseconds timeout = 5s) {
  HttpClientOptions o;
  o.timeout = timeout;
  o.headers = {{"X-Agent", "a1"}};
  return o;
}

HttpBodyLimits limits(BodyMode mode, size_t max_body, size_t max_error_body = 4096) {
  HttpBodyLimits l;
  l.mode = mode;
  l.max_body = max_body;
  l.max_error_body = max_error_body;
  return l;
}

TEST(HttpClient, GetAndPostSendTheirHeadersAndReturnTheAnswer) {
  FakeBackend fb;
  fb.respond("/doc", 200, R"({"a":1})");
  fb.respond("/busy", 503, "  busy\n", "text/plain");
  HttpClient http(options());
  const auto ctx = Context::background();

  auto got = http.get(ctx, fb.url() + "/doc");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status_code, 200);
  EXPECT_EQ(got->status(), "200 OK");
  EXPECT_EQ(got->body, R"({"a":1})");

  auto posted = http.post(ctx, fb.url() + "/in", R"({"b":2})");
  ASSERT_TRUE(posted.has_value()) << posted.error().message();
  EXPECT_TRUE(posted->ok());

  // A non-2xx answer is an answer, with its body as sent.
  auto busy = http.get(ctx, fb.url() + "/busy");
  ASSERT_TRUE(busy.has_value()) << busy.error().message();
  EXPECT_FALSE(busy->ok());
  EXPECT_EQ(busy->status(), "503 Service Unavailable");
  EXPECT_EQ(busy->body, "  busy\n");

  const auto reqs = fb.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("X-Agent"), "a1");
  EXPECT_FALSE(reqs[0].has_header("Content-Type"));
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, "/in");
  EXPECT_EQ(reqs[1].header("X-Agent"), "a1");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[1].has_header("Expect"));
  EXPECT_EQ(reqs[1].body, R"({"b":2})");
  EXPECT_EQ(fb.distinct_connections(), 1u);
}

TEST(HttpClient, AnswerBodiesAreBoundedAsAsked) {
  struct Case {
    const char* name;
    int status;
    size_t size;
    HttpBodyLimits limits;
    std::string want_error;  // empty: an answer with want_body_size bytes
    size_t want_body_size;
  };
  const Case cases[] = {
      {"kept whole at its limit", 200, 100000, limits(BodyMode::Keep, 100000), "", 100000},
      {"kept body past its limit fails", 200, 100001, limits(BodyMode::Keep, 100000),
       "answer body exceeds 100000 bytes", 0},
      {"prefix keeps its start", 200, 100000, limits(BodyMode::Prefix, 1000), "", 1000},
      {"drain keeps nothing", 200, 100000, limits(BodyMode::Drain, 0), "", 0},
      {"error body cut without error", 500, 100000, limits(BodyMode::Keep, 10, 300), "", 300},
      {"huge body stops at the default limit", 200, size_t{64} << 20, HttpBodyLimits{},
       "answer body exceeds 8388608 bytes", 0},
  };
  for (const auto& c : cases) {
    FakeBackend fb;
    fb.handle("/body", [&](const httplib::Request&, httplib::Response& res) { stream_body(res, c.status, c.size); });
    HttpClient http(options());
    auto r = http.get(Context::background(), fb.url() + "/body", c.limits);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.want_error) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->status_code, c.status) << c.name;
      EXPECT_EQ(r->body, std::string(c.want_body_size, 'x')) << c.name;
    }
    // The handle that stopped a transfer serves the next request whole.
    auto next = http.get(Context::background(), fb.url() + "/small");
    ASSERT_TRUE(next.has_value()) << c.name << ": " << next.error().message();
    EXPECT_EQ(next->body, "{}") << c.name;
  }
}

TEST(HttpClient, RedirectsAreAnswersAndAreNotFollowed) {
  for (int code : {301, 302, 303, 307, 308}) {
    FakeBackend fb;
    fb.handle("/from", [&](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      res.set_header("Location", fb.url() + "/to");
      res.set_content("moved", "text/plain");
    });
    HttpClient http(options());
    auto got = http.get(Context::background(), fb.url() + "/from");
    auto posted = http.post(Context::background(), fb.url() + "/from", "{}");
    for (const auto* r : {&got, &posted}) {
      ASSERT_TRUE(r->has_value()) << code << ": " << (*r).error().message();
      EXPECT_EQ((*r)->status_code, code);
      EXPECT_EQ((*r)->body, "moved");
    }
    EXPECT_EQ(fb.request_count("/to"), 0u) << code;
    EXPECT_EQ(fb.request_count("/from"), 2u) << code;
  }
}

TEST(HttpClient, CancelAndDeadlineEndAWaitingExchange) {
  FakeBackend fb;
  Gate gate;
  fb.handle("/slow", [&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.status = 200;
  });
  HttpClient http(options(60s));

  auto [ctx, cancel] = Context::with_cancel(Context::background());
  std::thread canceller([&, cancel = cancel] {
    if (fb.wait_for_requests(1)) cancel();
  });
  auto r = http.get(ctx, fb.url() + "/slow");
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_TRUE(r.error().is_canceled());

  // Already cancelled: nothing is sent.
  fb.clear();
  r = http.post(ctx, fb.url() + "/slow", "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_canceled());
  EXPECT_EQ(fb.request_count(), 0u);

  auto [short_ctx, stop] = Context::with_timeout(Context::background(), 200ms);
  r = http.get(short_ctx, fb.url() + "/slow");
  stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_TRUE(r.error().is_deadline_exceeded());
  gate.release();
}

TEST(HttpClient, TimeOutEndsASlowExchange) {
  FakeBackend fb;
  Gate gate;
  fb.handle("/slow", [&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.status = 200;
  });
  HttpClient http(options(200ms));
  auto r = http.get(Context::background(), fb.url() + "/slow");
  gate.release();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().is_context_error());
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
}

TEST(HttpClient, HeaderWithLineBreakFailsEveryRequestUnsent) {
  FakeBackend fb;
  auto o = options();
  o.headers.push_back({"Authorization", "Bearer x\r\nX-Injected: 1"});
  HttpClient http(o);
  for (int i = 0; i < 2; ++i) {
    auto r = i == 0 ? http.get(Context::background(), fb.url() + "/x") : http.post(Context::background(), fb.url(), "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid header field value for \"Authorization\"");
  }
  EXPECT_EQ(fb.request_count(), 0u);
}

TEST(HttpClient, UnixSocketCarriesEveryRequestWhateverTheHost) {
  char dir_template[] = "/tmp/tamro-http-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string sock = dir + "/engine.sock";
  {
    RawHttpServer engine(sock, [](const std::string& req) -> std::string {
      if (req.starts_with("GET /_ping ")) return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK";
      return "HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\n\r\n{\"message\":\"none\"}\n";
    });
    auto o = options();
    o.unix_socket = sock;
    o.headers.clear();
    HttpClient http(o);
    auto ping = http.get(Context::background(), "http://docker/_ping");
    ASSERT_TRUE(ping.has_value()) << ping.error().message();
    EXPECT_EQ(ping->status(), "200 OK");
    EXPECT_EQ(ping->body, "OK");
    auto missing = http.post(Context::background(), "http://docker/networks/ingress", "{}");
    ASSERT_TRUE(missing.has_value()) << missing.error().message();
    EXPECT_EQ(missing->status(), "404 Not Found");
    EXPECT_EQ(missing->body, "{\"message\":\"none\"}\n");

    const auto reqs = engine.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[0].starts_with("GET /_ping HTTP/1.1\r\n")) << reqs[0];
    EXPECT_NE(reqs[0].find("\r\nHost: docker\r\n"), std::string::npos) << reqs[0];
    EXPECT_TRUE(reqs[1].starts_with("POST /networks/ingress HTTP/1.1\r\n")) << reqs[1];
    EXPECT_TRUE(reqs[1].ends_with("\r\n\r\n{}")) << reqs[1];
  }
  // A socket that is gone is a transport failure.
  std::filesystem::remove_all(dir);
  auto o = options();
  o.unix_socket = sock;
  HttpClient http(o);
  auto r = http.get(Context::background(), "http://docker/_ping");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message().empty());
}

// The proxy the caller chose carries the request; nothing goes to the target itself (here a closed
// loopback port).
TEST(HttpClient, RequestsGoThroughTheChosenProxy) {
  FakeBackend proxy;
  proxy.respond_default(200, "via proxy", "text/plain");
  auto o = options();
  o.proxy = proxy.url();
  HttpClient http(o);
  const std::string target = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  auto r = http.get(Context::background(), target);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "via proxy");
  const auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, target);
}

TEST(HttpClient, ProxyIsChosenFromTheEnvironmentLikeCommonTools) {
  struct Case {
    const char* name;
    std::string url;
    std::map<std::string, std::string> env;
    std::string want;  // "" = direct
  };
  const std::string P = "http://proxy.corp:3128";
  const std::string Q = "http://other.corp:8080";
  const Case cases[] = {
      {"upper-case HTTP_PROXY for http", "http://backend.example/x", {{"HTTP_PROXY", P}}, P},
      {"lower-case http_proxy for http", "http://backend.example/x", {{"http_proxy", P}}, P},
      {"lower case wins over upper case", "http://backend.example", {{"http_proxy", P}, {"HTTP_PROXY", Q}}, P},
      {"empty lower case counts as unset", "http://backend.example", {{"http_proxy", ""}, {"HTTP_PROXY", Q}}, Q},
      {"HTTPS_PROXY for https", "https://backend.example", {{"HTTPS_PROXY", P}}, P},
      {"https_proxy wins for https", "https://backend.example", {{"https_proxy", P}, {"HTTPS_PROXY", Q}}, P},
      {"http proxy not used for https", "https://backend.example", {{"http_proxy", P}}, ""},
      {"https proxy not used for http", "http://backend.example", {{"https_proxy", P}}, ""},
      {"ALL_PROXY not consulted", "http://backend.example", {{"ALL_PROXY", P}, {"all_proxy", P}}, ""},
      {"no variables", "http://backend.example", {}, ""},
      {"CGI environment ignores HTTP_PROXY", "http://backend.example", {{"HTTP_PROXY", P}, {"REQUEST_METHOD", "GET"}}, ""},
      {"CGI environment keeps http_proxy", "http://backend.example", {{"http_proxy", P}, {"REQUEST_METHOD", "GET"}}, P},
      {"loopback IPv4", "http://127.0.0.1:8080", {{"http_proxy", P}}, ""},
      {"loopback 127/8", "http://127.10.0.3", {{"http_proxy", P}}, ""},
      {"loopback IPv6", "http://[::1]:8080", {{"http_proxy", P}}, ""},
      {"localhost", "https://LocalHost:8443", {{"https_proxy", P}}, ""},
      {"name below localhost", "http://api.localhost", {{"http_proxy", P}}, ""},
      {"not loopback", "http://128.0.0.1", {{"http_proxy", P}}, P},
      {"no_proxy star", "http://backend.example", {{"http_proxy", P}, {"no_proxy", "*"}}, ""},
      {"no_proxy exact name", "http://backend.example", {{"http_proxy", P}, {"no_proxy", "backend.example"}}, ""},
      {"no_proxy name covers names below", "http://api.backend.example", {{"http_proxy", P}, {"no_proxy", "backend.example"}}, ""},
      {"no_proxy name is no mere suffix", "http://notbackend.example", {{"http_proxy", P}, {"no_proxy", "backend.example"}}, P},
      {"no_proxy leading dot covers the name", "http://backend.example", {{"http_proxy", P}, {"no_proxy", ".backend.example"}}, ""},
      {"no_proxy leading dot covers below", "http://a.b.backend.example", {{"http_proxy", P}, {"no_proxy", ".backend.example"}}, ""},
      {"no_proxy star-dot form", "http://a.backend.example", {{"http_proxy", P}, {"no_proxy", "*.backend.example"}}, ""},
      {"no_proxy list with spaces and case", "http://Backend.Example.", {{"http_proxy", P}, {"no_proxy", "x.org, BACKEND.example ,y"}}, ""},
      {"no_proxy other names only", "http://backend.example", {{"http_proxy", P}, {"no_proxy", "x.org,,y.net"}}, P},
      {"no_proxy IP", "http://10.1.2.3:8080", {{"http_proxy", P}, {"no_proxy", "10.1.2.3"}}, ""},
      {"no_proxy other IP", "http://10.1.2.4", {{"http_proxy", P}, {"no_proxy", "10.1.2.3"}}, P},
      {"no_proxy CIDR inside", "http://10.200.0.1", {{"http_proxy", P}, {"no_proxy", "10.0.0.0/8"}}, ""},
      {"no_proxy CIDR outside", "http://11.0.0.1", {{"http_proxy", P}, {"no_proxy", "10.0.0.0/8"}}, P},
      {"no_proxy CIDR odd prefix", "http://192.168.1.130", {{"http_proxy", P}, {"no_proxy", "192.168.1.128/25"}}, ""},
      {"no_proxy CIDR odd prefix outside", "http://192.168.1.127", {{"http_proxy", P}, {"no_proxy", "192.168.1.128/25"}}, P},
      {"no_proxy IPv6 CIDR", "http://[fd12::1]:80", {{"http_proxy", P}, {"no_proxy", "fd00::/8"}}, ""},
      {"no_proxy IPv6 address", "http://[2001:db8::1]", {{"http_proxy", P}, {"no_proxy", "[2001:db8::1]"}}, ""},
      {"no_proxy CIDR of the other family", "http://[::ffff:a00:1]", {{"http_proxy", P}, {"no_proxy", "10.0.0.0/8"}}, P},
      {"no_proxy bad CIDR ignored", "http://10.0.0.1", {{"http_proxy", P}, {"no_proxy", "10.0.0.0/99,10.0.0.0/x"}}, P},
      {"NO_PROXY upper case", "http://backend.example", {{"http_proxy", P}, {"NO_PROXY", "backend.example"}}, ""},
      {"no_proxy lower case wins", "http://backend.example", {{"http_proxy", P}, {"no_proxy", "x.org"}, {"NO_PROXY", "backend.example"}}, P},
      {"unparsable URL goes direct", "::not a url", {{"http_proxy", P}}, ""},
      {"other scheme goes direct", "ftp://backend.example", {{"http_proxy", P}, {"ftp_proxy", P}}, ""},
  };
  for (const auto& c : cases) {
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(tamro::core::proxy_for_url(c.url, lookup), c.want) << c.name;
  }
}

}  // namespace

namespace {

TEST(HttpUrl, RedactedUrlHidesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:secret@backend:8443/x", "https://user:xxxxx@backend:8443/x"},
      {"http://user@backend/", "http://user@backend/"},
      {"http://backend/a@b", "http://backend/a@b"},
      {"http://a:b@c:d@backend", "http://a:xxxxx@backend"},
      {"backend:8443", "backend:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tamro::core::redacted_url(in), want) << in;
}

}  // namespace
