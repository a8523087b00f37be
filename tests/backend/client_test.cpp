/*
 * Exercises the backend Client end to end against local HTTP servers. FakeBackend records each
 * request it answers (method, path, headers, body, connection) and can be told per path what to
 * answer. RawHttpServer replies with fixed bytes, so status lines can be shaped by hand. Each test
 * builds a Client from a base URL, the bearer token and a time-out, drives it through the send and
 * fetch helpers or Post, then checks both the returned result and what the server saw. Errors are
 * read through message(), status_code() and the StatusError detail, which only answers outside 2xx
 * produce.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "backend/client.h"
#include "support/fake_backend.h"
#include "support/raw_http_server.h"

namespace {

using namespace tamro::backend;
using tamro::core::Context;
using tamro::core::Json;
using tamro::core::Time;
using tamro::testing::closed_port;
using tamro::testing::FakeBackend;
using tamro::testing::Gate;
using tamro::testing::RawHttpServer;
using namespace std::chrono_literals;

// Every Client here sends this token, and several tests search error texts for it to show it is
// kept out.
constexpr const char* kToken = "s3cr3t-token";

// The requests came in this order, each with the token, a content type only where there is a
// body (a POST), and no body on a GET.
void expectRequests(const std::vector<tamro::testing::RecordedRequest>& reqs,
                    const std::vector<std::pair<std::string, std::string>>& want) {
  // An ASSERT here returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test too; the size check comes first so the indexing below stays in range.
  ASSERT_EQ(reqs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reqs[i].method, want[i].first) << i;
    EXPECT_EQ(reqs[i].path, want[i].second) << i;
    EXPECT_EQ(reqs[i].header("Authorization"), std::string("Bearer ") + kToken) << i;
    // Checks presence only, so a GET carrying any Content-Type fails, as does a POST without one.
    EXPECT_EQ(reqs[i].has_header("Content-Type"), want[i].first == "POST") << i;
    if (want[i].first == "GET") {
      EXPECT_EQ(reqs[i].body, "") << i;
    }
  }
}

// Fixed heartbeat reused by most tests; its exact JSON encoding is pinned in the first test.
HeartbeatPayload heartbeat() {
  HeartbeatPayload h;
  h.agent_id = "ab12";
  h.status = "ok";
  // Nanoseconds since the epoch with a zero sub-second part, so the encoded observed_at below
  // carries whole seconds in UTC with a Z suffix.
  h.observed_at = Time::from_unix_nano(1781410764000000000);
  return h;
}

TEST(BackendClient, PostSendsJsonWithBearerAndAcceptsAny2xxBody) {
  FakeBackend fb;
  // A 201 with a non-JSON text body still counts as success, because send decodes nothing from a
  // POST answer.
  fb.respond("/api/v1/agents/heartbeat", 201, "this is not json", "text/plain");
  Client c(fb.url(), kToken, 5s);
  auto st = send(c, Context::background(), heartbeat());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto reqs = fb.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/agents/heartbeat");
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // Field order is agent_id, status, observed_at, payload, and an unset payload is written as null
  // rather than left out.
  EXPECT_EQ(reqs[0].body, R"({"agent_id":"ab12","status":"ok","observed_at":"2026-06-14T04:19:24Z","payload":null})");
}

// One call per public operation in a fixed order, each hitting FakeBackend's default answer, which
// must be a success since every call is asserted true.
TEST(BackendClient, EveryOperationUsesItsMethodAndPath) {
  FakeBackend fb;
  Client c(fb.url(), kToken, 5s);
  const auto ctx = Context::background();
  ASSERT_TRUE(send(c, ctx, AgentRegisterPayload{}));
  ASSERT_TRUE(send(c, ctx, heartbeat()));
  ASSERT_TRUE(send(c, ctx, InventoryPayload{}));
  ASSERT_TRUE(send(c, ctx, MetricsPayload{}));
  ASSERT_TRUE(send(c, ctx, ChecksPayload{}));
  ASSERT_TRUE(send(c, ctx, DiscoveryPayload{}));
  ASSERT_TRUE(send(c, ctx, LogsPayload{}));
  ASSERT_TRUE(fetch_policy(c, ctx, "ab12"));
  ASSERT_TRUE(fetch_remediation_tasks(c, ctx, "ab12"));
  ASSERT_TRUE(send_remediation_result(c, ctx, "ab12", RemediationResultPayload{}));
  // The raw Post is called last, so reqs.back() below is its request.
  ASSERT_TRUE(c.Post(ctx, "/api/v1/ingest/actions", R"({"b":1,"a":2})"));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"POST", "/api/v1/agents/register"},  {"POST", "/api/v1/agents/heartbeat"},
      {"POST", "/api/v1/ingest/inventory"}, {"POST", "/api/v1/ingest/metrics"},
      {"POST", "/api/v1/ingest/checks"},    {"POST", "/api/v1/ingest/discovery"},
      {"POST", "/api/v1/ingest/logs"},      {"GET", "/api/v1/agents/ab12/policy"},
      {"GET", "/api/v1/agents/ab12/remediation/tasks"}, {"POST", "/api/v1/agents/ab12/remediation/results"},
      {"POST", "/api/v1/ingest/actions"}};
  auto reqs = fb.requests();
  ASSERT_NO_FATAL_FAILURE(expectRequests(reqs, want));
  // Post sends the document as it stands.
  EXPECT_EQ(reqs.back().body, R"({"b":1,"a":2})");
}

// For a non-2xx answer, send fails with a StatusError holding the code, the request path, a status
// text and the body trimmed of surrounding whitespace; message() joins them as path, "returned",
// status, colon, body.
TEST(BackendClient, NonSuccessAnswersBecomeStatusErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want_body;
    std::string want_status;
  };
  // 10000 bytes in all: the 4096-byte cut keeps the 4090 a's plus 6 of the 10 spaces, trimming
  // then drops those spaces, leaving exactly 4090 a's, and no b arrives.
  const std::string big = std::string(4090, 'a') + std::string(10, ' ') + std::string(5900, 'b');
  const Case cases[] = {
      {"404 with padded body", 404, "  agent not found \n", "agent not found", "404 Not Found"},
      {"503 busy", 503, "busy", "busy", "503 Service Unavailable"},
      {"500 empty body", 500, "", "", "500 Internal Server Error"},
      {"10000-byte body cut at 4096 then trimmed", 502, big, std::string(4090, 'a'), "502 Bad Gateway"},
      {"301 without location", 301, "moved", "moved", "301 Moved Permanently"},
  };
  for (const auto& c : cases) {
    // A fresh FakeBackend per case keeps one case's answer from reaching the next.
    FakeBackend fb;
    fb.respond("/api/v1/agents/heartbeat", c.status, c.body, "text/plain");
    Client client(fb.url(), kToken, 5s);
    auto st = send(client, Context::background(), heartbeat());
    ASSERT_FALSE(st.has_value()) << c.name;
    const auto* se = st.error().detail<StatusError>();
    ASSERT_NE(se, nullptr) << c.name;
    EXPECT_EQ(se->status_code, c.status) << c.name;
    // status_code() on the error must agree with the detail, so callers can branch on the code
    // without reaching for StatusError.
    EXPECT_EQ(st.error().status_code(), c.status) << c.name;
    EXPECT_EQ(se->path, "/api/v1/agents/heartbeat") << c.name;
    EXPECT_EQ(se->status, c.want_status) << c.name;
    EXPECT_EQ(se->body, c.want_body) << c.name;
    EXPECT_EQ(st.error().message(), "/api/v1/agents/heartbeat returned " + c.want_status + ": " + c.want_body) << c.name;
    // The token goes out in the Authorization header but must not show up in the error text.
    EXPECT_EQ(st.error().message().find(kToken), std::string::npos) << c.name;
  }
}

// The status text is the code plus the server's reason phrase when one is sent; without a phrase a
// standard name is used if the code has one, else the bare number, as with 599.
TEST(BackendClient, StatusTextTakesTheServersReasonOrTheStandardOne) {
  struct Case {
    const char* name;
    const char* status_line;
    const char* want;
  };
  const Case cases[] = {
      {"own reason phrase", "HTTP/1.1 404 Agent Unknown", "404 Agent Unknown"},
      {"no reason phrase", "HTTP/1.1 404", "404 Not Found"},
      {"unknown code without phrase", "HTTP/1.1 599", "599"},
  };
  for (const auto& c : cases) {
    // RawHttpServer sends these bytes verbatim, so the status line can omit its reason phrase; the
    // 4-byte body matches Content-Length: 4.
    RawHttpServer raw(
        RawHttpServer::fixed(std::string(c.status_line) + "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope"));
    Client client(raw.url(), kToken, 5s);
    auto st = client.Post(Context::background(), "/x", "{}");
    ASSERT_FALSE(st.has_value()) << c.name;
    ASSERT_NE(st.error().detail<StatusError>(), nullptr) << c.name << ": " << st.error().message();
    EXPECT_EQ(st.error().message(), std::string("/x returned ") + c.want + ": nope") << c.name;
  }
}

// A redirect is not followed (a POST would arrive as a body-less GET and look delivered): it fails
// like any other answer outside 2xx, so that the caller keeps the report.
TEST(BackendClient, RedirectsAreStatusErrors) {
  FakeBackend fb;
  // One POST route and one GET route both redirect, to cover each method.
  for (const char* from : {"/api/v1/agents/heartbeat", "/api/v1/agents/ab12/policy"}) {
    fb.handle(from, [&fb](const httplib::Request& req, httplib::Response& res) {
      // 301 for the heartbeat POST and 307 for the policy GET, both pointing at /elsewhere on the
      // same server.
      res.status = req.method == "POST" ? 301 : 307;
      res.set_header("Location", fb.url() + "/elsewhere");
      res.set_content("moved", "text/plain");
    });
  }
  Client c(fb.url(), kToken, 5s);
  auto st = send(c, Context::background(), heartbeat());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "/api/v1/agents/heartbeat returned 301 Moved Permanently: moved");
  EXPECT_EQ(st.error().status_code(), 301);
  ASSERT_NE(st.error().detail<StatusError>(), nullptr);
  auto p = fetch_policy(c, Context::background(), "ab12");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "/api/v1/agents/ab12/policy returned 307 Temporary Redirect: moved");
  // No request reached the redirect target, showing that neither redirect was followed.
  EXPECT_EQ(fb.request_count("/elsewhere"), 0u);
}

// Wherever the server echoes the token, in the body or the reason phrase, the error text shows
// [REDACTED] instead; StatusError's text() yields the same redacted string as message().
TEST(BackendClient, EchoedTokenNeverReachesAnErrorText) {
  struct Case {
    const char* name;
    std::string token;
    std::string answer;  // whole HTTP answer to the policy GET
    std::string want;    // the error text
  };
  // Builds a whole HTTP answer with a matching Content-Length and Connection: close.
  const auto answer = [](const std::string& status_line, const std::string& body) {
    return status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::string path = "/api/v1/agents/ab12/policy";
  // With 4090 filler bytes, the 4096-byte cut keeps only the first 6 bytes of the 12-byte token
  // and drops the zzz; the expected text shows even that partial token is redacted.
  const std::string filler(4090, 'a');
  // In the last case an empty token replaces nothing, and the body "Bearer " loses only its
  // trailing space to trimming.
  const Case cases[] = {
      {"401 body echoing the header", kToken,
       answer("HTTP/1.1 401 Unauthorized", std::string("bad credentials: Authorization: Bearer ") + kToken + "\n"),
       path + " returned 401 Unauthorized: bad credentials: Authorization: Bearer [REDACTED]"},
      {"every occurrence", kToken, answer("HTTP/1.1 403 Forbidden", std::string(kToken) + "/" + kToken),
       path + " returned 403 Forbidden: [REDACTED]/[REDACTED]"},
      {"token cut by the error-body limit", kToken, answer("HTTP/1.1 400 Bad Request", filler + kToken + "zzz"),
       path + " returned 400 Bad Request: " + filler + "[REDACTED]"},
      {"token in the reason phrase", kToken, answer(std::string("HTTP/1.1 401 Bearer ") + kToken, "no"),
       path + " returned 401 Bearer [REDACTED]: no"},
      {"empty token replaces nothing", "", answer("HTTP/1.1 401 Unauthorized", "Bearer "),
       path + " returned 401 Unauthorized: Bearer"},
  };
  for (const auto& c : cases) {
    RawHttpServer raw(RawHttpServer::fixed(c.answer));
    Client client(raw.url(), c.token, 5s);
    auto p = fetch_policy(client, Context::background(), "ab12");
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().message(), c.want) << c.name;
    ASSERT_NE(p.error().detail<StatusError>(), nullptr) << c.name;
    EXPECT_EQ(p.error().detail<StatusError>()->text(), c.want) << c.name;
  }

  // A 2xx answer that does not decode: the decoder's words quote the body.
  RawHttpServer raw(RawHttpServer::fixed(answer("HTTP/1.1 200 OK", std::string(R"({"echo":"Bearer )") + kToken)));
  Client client(raw.url(), kToken, 5s);
  auto p = fetch_policy(client, Context::background(), "ab12");
  ASSERT_FALSE(p.has_value());
  // Decode failures are prefixed with "decode", the path and a colon.
  EXPECT_TRUE(p.error().message().starts_with("decode " + path + ": ")) << p.error().message();
  EXPECT_EQ(p.error().message().find(kToken), std::string::npos) << p.error().message();
}

// A huge answer is never held whole: a 2xx body to decode stops the request at 8 MiB, an error
// body is cut at 4096 bytes, and a 2xx body to a POST is read and dropped.
TEST(BackendClient, HugeAnswersKeepMemoryBounded) {
  struct Case {
    const char* name;
    int status;
    bool post;
    std::string want_error;  // empty: success
  };
  const std::string path = "/api/v1/agents/ab12/policy";
  // 8388608 is 8 << 20, the 8 MiB cap named in the message; the error case expects exactly 4096
  // x's, the error-body limit, with nothing left to trim.
  const Case cases[] = {
      {"policy answer past 8 MiB", 200, false, "get " + path + ": answer body exceeds 8388608 bytes"},
      {"huge error answer", 500, false, path + " returned 500 Internal Server Error: " + std::string(4096, 'x')},
      {"huge answer to a POST", 200, true, ""},
  };
  for (const auto& c : cases) {
    FakeBackend fb;
    fb.handle(path, [&](const httplib::Request&, httplib::Response& res) {
      // Every case streams 64 MiB (64 << 20 bytes), eight times the decode cap, with the case's
      // status.
      tamro::testing::stream_body(res, c.status, size_t{64} << 20);
    });
    // 30s leaves room for the POST case, which reads and drops all 64 MiB before succeeding.
    Client client(fb.url(), kToken, 30s);
    tamro::core::Status st;
    if (c.post) {
      st = client.Post(Context::background(), path, "{}");
    } else if (auto p = fetch_policy(client, Context::background(), "ab12"); !p) {
      st = tamro::core::fail(p.error());
    }
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.want_error) << c.name;
    }
  }
}

// The proxy is chosen once, for the backend's own URL; nothing is sent here.
TEST(BackendClient, ProxyComesFromTheEnvironmentForTheBaseUrl) {
  ::setenv("HTTP_PROXY", "http://127.0.0.1:3128", 1);
  // HTTP_PROXY applies to the plain-http base URL, and a trailing slash on the base does not
  // change that.
  EXPECT_EQ(Client("http://backend.example:8080/", kToken, 5s).proxy(), "http://127.0.0.1:3128");
  // An https base does not take HTTP_PROXY.
  EXPECT_EQ(Client("https://backend.example", kToken, 5s).proxy(), "");
  // A loopback base gets no proxy even with HTTP_PROXY set.
  EXPECT_EQ(Client("http://127.0.0.1:8080", kToken, 5s).proxy(), "");
  ::setenv("NO_PROXY", ".example", 1);
  // NO_PROXY ".example" matches backend.example as a domain suffix, so the proxy is dropped.
  EXPECT_EQ(Client("http://backend.example:8080", kToken, 5s).proxy(), "");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
}

// Decoding tolerates missing and unknown fields but not a wrong top-level shape or non-JSON text.
TEST(BackendClient, PolicyAnswersDecodeOrFailNamingThePath) {
  FakeBackend fb;
  Client c(fb.url(), kToken, 5s);
  const auto ctx = Context::background();

  fb.respond("/api/v1/agents/ab12/policy", 200, "{}");
  auto p = fetch_policy(c, ctx, "ab12");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // An empty object decodes to defaults: empty strings, zero, and absent optional lists.
  EXPECT_EQ(p->agent_id, "");
  EXPECT_EQ(p->policy_version, 0);
  EXPECT_FALSE(p->systemd.ignored_services.has_value());

  // The extra key x is ignored.
  fb.respond("/api/v1/agents/ab12/policy", 200,
             R"({"agent_id":"ab12","policy_version":3,"systemd":{"ignored_services":["nginx"]},"x":1})");
  p = fetch_policy(c, ctx, "ab12");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->policy_version, 3);
  EXPECT_EQ(p->systemd.ignored_services, std::vector<std::string>{"nginx"});

  // HTML with status 200 fails as a decode error, so no StatusError is attached.
  fb.respond("/api/v1/agents/ab12/policy", 200, "<html>oops</html>", "text/html");
  p = fetch_policy(c, ctx, "ab12");
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().message().starts_with("decode /api/v1/agents/ab12/policy: ")) << p.error().message();
  EXPECT_EQ(p.error().detail<StatusError>(), nullptr);

  // Each respond replaces the earlier answer for the same path, so every fetch sees the newest
  // one.
  fb.respond("/api/v1/agents/ab12/policy", 404, "unknown agent");
  p = fetch_policy(c, ctx, "ab12");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "/api/v1/agents/ab12/policy returned 404 Not Found: unknown agent");

  fb.respond("/api/v1/agents/ab12/remediation/tasks", 200,
             R"({"agent_id":"ab12","tasks":[{"id":5,"action_id":"journald_vacuum","timeout_seconds":30}]})");
  auto t = fetch_remediation_tasks(c, ctx, "ab12");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  ASSERT_TRUE(t->tasks.has_value());
  ASSERT_EQ(t->tasks->size(), 1u);
  EXPECT_EQ((*t->tasks)[0].id, 5);
  EXPECT_EQ((*t->tasks)[0].action_id, "journald_vacuum");

  // A JSON array where an object is expected fails, and the message names the target type.
  fb.respond("/api/v1/agents/ab12/remediation/tasks", 200, "[]");
  t = fetch_remediation_tasks(c, ctx, "ab12");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(),
            "decode /api/v1/agents/ab12/remediation/tasks: json: cannot unmarshal array into RemediationTasksPayload");
}

// Any number of trailing slashes is stripped, so base_url() equals the server URL and paths join
// without a doubled slash.
TEST(BackendClient, TrailingSlashesOfTheBaseUrlAreDropped) {
  FakeBackend fb;
  Client c(fb.url() + "///", kToken, 5s);
  EXPECT_EQ(c.base_url(), fb.url());
  ASSERT_TRUE(send(c, Context::background(), heartbeat()));
  ASSERT_TRUE(fetch_policy(c, Context::background(), "ab12"));
  auto reqs = fb.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v1/agents/heartbeat");
  EXPECT_EQ(reqs[1].path, "/api/v1/agents/ab12/policy");
}

// Zero or negative time-outs fall back to 10 seconds, while positive ones are kept to the
// millisecond; only timeout() is read, so the port-1 URL is never contacted.
TEST(BackendClient, NonPositiveTimeOutMeansTenSeconds) {
  EXPECT_EQ(Client("http://127.0.0.1:1", kToken, 0ms).timeout(), 10s);
  EXPECT_EQ(Client("http://127.0.0.1:1", kToken, -5ms).timeout(), 10s);
  EXPECT_EQ(Client("http://127.0.0.1:1", kToken, 2500ms).timeout(), 2500ms);
}

TEST(BackendClient, UnencodablePayloadFailsBeforeAnythingIsSent) {
  FakeBackend fb;
  Client c(fb.url(), kToken, 5s);
  // The sample's value is NaN, which JSON cannot represent, so marshalling fails.
  MetricsPayload m{"ab12", std::vector<MetricSample>{{"x", std::nan(""), "", Json(), Time()}}};
  auto st = send(c, Context::background(), m);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "marshal payload: json: unsupported value: NaN");
  // Marshalling fails before any connection is made, so the server counts zero requests.
  EXPECT_EQ(fb.request_count(), 0u);
}

// Failures below HTTP carry no StatusError and name the step: "post" plus the path for a send,
// "get" plus the path for a fetch, "build request" when the URL cannot become a request.
TEST(BackendClient, TransportFailuresNameTheOperationAndPath) {
  struct Case {
    const char* name;
    std::string base;
    std::string want_prefix;
  };
  // Port 99999999 is outside the 16-bit port range, so the URL cannot be parsed; a base without a
  // scheme only has to fail with some non-empty message.
  const Case cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(closed_port()), "post /api/v1/agents/heartbeat: "},
      {"unparsable URL", "http://127.0.0.1:99999999", "build request: "},
      {"no scheme", "127.0.0.1:8080", ""},
  };
  for (const auto& c : cases) {
    Client client(c.base, kToken, 5s);
    auto st = send(client, Context::background(), heartbeat());
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().detail<StatusError>(), nullptr) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(c.want_prefix)) << c.name << ": " << st.error().message();
    // Requires text after the prefix, so an empty cause fails the test.
    EXPECT_GT(st.error().message().size(), c.want_prefix.size()) << c.name;
    EXPECT_EQ(st.error().message().find(kToken), std::string::npos) << c.name;
  }
  Client refused("http://127.0.0.1:" + std::to_string(closed_port()), kToken, 5s);
  auto p = fetch_policy(refused, Context::background(), "ab12");
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().message().starts_with("get /api/v1/agents/ab12/policy: ")) << p.error().message();
}

// Lower-case http_proxy and ALL_PROXY both point at a closed port, so the send succeeds only if
// the loopback FakeBackend is reached directly.
TEST(BackendClient, LoopbackBackendIsNeverReachedThroughAProxy) {
  FakeBackend fb;
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  ::setenv("http_proxy", dead_proxy.c_str(), 1);
  ::setenv("ALL_PROXY", dead_proxy.c_str(), 1);
  // The Client is built while the variables are set, since the proxy is chosen at construction.
  Client c(fb.url(), kToken, 5s);
  auto st = send(c, Context::background(), heartbeat());
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  // The variables are unset before this ASSERT, so a failure that returns early cannot leave them
  // set for later tests.
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(fb.request_count(), 1u);
}

// A CR/LF in the token would split the Authorization header, so the client refuses it with a
// header-value error before connecting.
TEST(BackendClient, TokenWithLineBreakIsRefusedUnsent) {
  FakeBackend fb;
  Client c(fb.url(), "abc\r\nX-Injected: 1", 5s);
  auto st = send(c, Context::background(), heartbeat());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "post /api/v1/agents/heartbeat: invalid header field value for \"Authorization\"");
  EXPECT_EQ(fb.request_count(), 0u);
}

// The handler blocks on the gate, so only the 200ms client time-out can end the exchange, and it
// ends as a plain transport failure, neither a StatusError nor a context error.
TEST(BackendClient, TimeOutEndsASlowExchange) {
  FakeBackend fb;
  Gate gate;
  fb.handle("/api/v1/ingest/checks", [&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.status = 200;
  });
  Client c(fb.url(), kToken, 200ms);
  auto st = send(c, Context::background(), ChecksPayload{});
  // Releasing after send returns lets the blocked handler finish instead of leaving the server
  // thread waiting.
  gate.release();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("post /api/v1/ingest/checks: ")) << st.error().message();
  EXPECT_EQ(st.error().detail<StatusError>(), nullptr);
  EXPECT_FALSE(st.error().is_context_error());
}

// A cancel during the exchange aborts it, and a context that is already cancelled stops the next
// call before anything is sent.
TEST(BackendClient, CancellingTheContextAbortsTheExchange) {
  FakeBackend fb;
  Gate gate;
  fb.handle("/api/v1/ingest/checks", [&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.status = 200;
  });
  Client c(fb.url(), kToken, 60s);
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  // The canceller waits until the server holds the request, so the cancel lands mid-exchange
  // rather than before sending.
  std::thread canceller([&, cancel = cancel] {
    if (fb.wait_for_requests(1)) cancel();
  });
  auto st = send(c, ctx, ChecksPayload{});
  canceller.join();
  gate.release();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "post /api/v1/ingest/checks: context canceled");
  EXPECT_TRUE(st.error().is_canceled());

  // Already cancelled: nothing is sent.
  fb.clear();
  // ctx stays cancelled, so this fetch fails up front; fb.clear() resets the count, so zero proves
  // nothing was sent.
  auto p = fetch_policy(c, ctx, "ab12");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "get /api/v1/agents/ab12/policy: context canceled");
  EXPECT_EQ(fb.request_count(), 0u);
}

// With a 60s client time-out and a 200ms context deadline, the deadline ends the exchange and is
// reported as a deadline error.
TEST(BackendClient, ContextDeadlineShorterThanTheTimeOutWins) {
  FakeBackend fb;
  Gate gate;
  fb.handle("/api/v1/ingest/checks", [&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.status = 200;
  });
  Client c(fb.url(), kToken, 60s);
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 200ms);
  auto st = send(c, ctx, ChecksPayload{});
  gate.release();
  // cancel runs after the send has already failed and only releases the context.
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "post /api/v1/ingest/checks: context deadline exceeded");
  EXPECT_TRUE(st.error().is_deadline_exceeded());
}

// The self-signed certificate fails the TLS handshake, so no request is recorded and no
// StatusError exists.
TEST(BackendClient, SelfSignedCertificateIsRefused) {
  tamro::testing::SelfSignedCert cert;
  ASSERT_TRUE(cert.ok());
  FakeBackend tls(cert);
  Client c(tls.url(), kToken, 5s);
  auto st = send(c, Context::background(), heartbeat());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("post /api/v1/agents/heartbeat: ")) << st.error().message();
  EXPECT_EQ(st.error().detail<StatusError>(), nullptr);
  EXPECT_EQ(tls.request_count(), 0u);
}

// Five exchanges, one of them an error answer, share a single connection, which requires each
// answer to be read to its end.
TEST(BackendClient, RequestsOfOneClientShareAKeptAliveConnection) {
  FakeBackend fb;
  Client c(fb.url(), kToken, 5s);
  const auto ctx = Context::background();
  fb.respond("/api/v1/ingest/inventory", 503, "later");
  ASSERT_TRUE(send(c, ctx, heartbeat()));
  ASSERT_TRUE(fetch_policy(c, ctx, "ab12"));
  ASSERT_FALSE(send(c, ctx, InventoryPayload{}));  // a small error answer is read whole
  ASSERT_TRUE(send(c, ctx, ChecksPayload{}));
  ASSERT_TRUE(send(c, ctx, MetricsPayload{}));
  EXPECT_EQ(fb.request_count(), 5u);
  EXPECT_EQ(fb.distinct_connections(), 1u);
}

// Pooled handles keep their set-up between requests: one whose exchange was cut short, timed out
// or answered with an error still sends the next request whole, with its own method and body.
TEST(BackendClient, AHandleReusedAfterAFailedExchangeSendsTheNextRequestWhole) {
  FakeBackend fb;
  Gate gate;
  // The 10000-byte 502 body exceeds the 4096-byte error limit, so that exchange ends with bytes
  // unread, yet the next request on the handle must still be sent correctly.
  fb.respond("/api/v1/agents/heartbeat", 502, std::string(10000, 'x'), "text/plain");
  fb.respond("/api/v1/agents/ab12/policy", 200, R"({"agent_id":"ab12","policy_version":3})", "application/json");
  fb.handle("/slow", [&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.status = 200;
  });
  Client c(fb.url(), kToken, 300ms);
  const auto ctx = Context::background();
  ASSERT_FALSE(send(c, ctx, heartbeat()));  // error body read up to its limit only
  auto p = fetch_policy(c, ctx, "ab12");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->policy_version, 3);
  // /slow blocks past the 300ms time-out, leaving a handle whose exchange was cut off mid-way.
  ASSERT_FALSE(c.Post(ctx, "/slow", R"({"a":1})"));  // times out
  gate.release();
  ASSERT_TRUE(send(c, ctx, ChecksPayload{"ab12", std::vector<CheckResult>{}}));
  p = fetch_policy(c, ctx, "ab12");
  ASSERT_TRUE(p.has_value()) << p.error().message();

  const std::vector<std::pair<std::string, std::string>> want = {
      {"POST", "/api/v1/agents/heartbeat"}, {"GET", "/api/v1/agents/ab12/policy"}, {"POST", "/slow"},
      {"POST", "/api/v1/ingest/checks"}, {"GET", "/api/v1/agents/ab12/policy"}};
  auto reqs = fb.requests();
  ASSERT_NO_FATAL_FAILURE(expectRequests(reqs, want));
  // The checks POST must carry its own body, not one left over from the earlier /slow request.
  EXPECT_EQ(reqs[3].body, R"({"agent_id":"ab12","checks":[]})");
}

// Four threads each post ten times through one Client at once; all 40 must succeed, and each of
// /t0 to /t3 must get exactly ten.
TEST(BackendClient, OneClientServesSeveralThreadsAtOnce) {
  FakeBackend fb;
  Client c(fb.url(), kToken, 10s);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        if (c.Post(Context::background(), "/t" + std::to_string(t), R"({"i":)" + std::to_string(i) + "}")) ++ok;
    });
  }
  for (auto& th : threads) th.join();
  // ok is atomic because all four threads increment it.
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(fb.request_count(), 40u);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(fb.request_count("/t" + std::to_string(t)), 10u);
}

}  // namespace
