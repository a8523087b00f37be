// The agent's only way to the backend: JSON over HTTP(S) with a bearer token, one operation per
// endpoint. Non-2xx answers (redirects included) become an Error carrying a StatusError ("<path>
// returned <status>: <body>"); transport failures read "post <path>: <cause>" / "get <path>: <cause>".
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "backend/payloads.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"

namespace tamro::backend {

// The record of an answer outside 200-299, attached to the Error it produced (error.detail<StatusError>()).
struct StatusError final : core::ErrorDetail {
  std::string path;
  int status_code = 0;
  std::string status;  // "404 Not Found"
  std::string body;    // first 4096 bytes, trimmed

  std::string text() const { return path + " returned " + status + ": " + body; }
};

// The Error of a non-2xx answer: its text, status code and record.
core::Error status_error(StatusError se);

// What the log shipper needs from the backend: log batches only.
class LogsSender {
 public:
  virtual ~LogsSender() = default;
  virtual core::Status Logs(const core::Context& ctx, const LogsPayload& payload) = 0;
};

// Everything the Runner sends or fetches; Client is the real one, tests use fakes.
class Sender : public LogsSender {
 public:
  virtual core::Status Register(const core::Context& ctx, const AgentRegisterPayload& payload) = 0;
  virtual core::Status Heartbeat(const core::Context& ctx, const HeartbeatPayload& payload) = 0;
  virtual core::Status Inventory(const core::Context& ctx, const InventoryPayload& payload) = 0;
  virtual core::Status Metrics(const core::Context& ctx, const MetricsPayload& payload) = 0;
  virtual core::Status Checks(const core::Context& ctx, const ChecksPayload& payload) = 0;
  virtual core::Status Discovery(const core::Context& ctx, const DiscoveryPayload& payload) = 0;
  virtual core::Result<AgentPolicyPayload> Policy(const core::Context& ctx, const std::string& agent_id) = 0;
  virtual core::Result<RemediationTasksPayload> RemediationTasks(const core::Context& ctx,
                                                                 const std::string& agent_id) = 0;
  virtual core::Status RemediationResult(const core::Context& ctx, const std::string& agent_id,
                                         const RemediationResultPayload& payload) = 0;
  // POST of any JSON value to base URL + path (action events, spool replay).
  virtual core::Status Post(const core::Context& ctx, const std::string& path, const core::Json& value) = 0;
};

// The real client, on the shared HTTP transport. Immutable after construction and safe for
// concurrent use; connections are kept alive between the requests of a cycle. TLS peers are
// verified against the system trust store; the proxy is chosen once from the environment for the
// base URL (core::proxy_for_url), a loopback backend always being reached directly. Redirects are
// not followed. A 2xx answer body kept for decoding is limited to 8 MiB. The token's value never
// appears in an error text: it is replaced by "[REDACTED]" wherever the backend echoes it.
class Client final : public Sender {
 public:
  // Trailing "/" of base_url are removed; a time-out of zero or less means 10 seconds. The time-out
  // covers the whole exchange; a context deadline that comes earlier wins.
  Client(std::string base_url, std::string token, std::chrono::milliseconds timeout);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& base_url() const { return base_url_; }
  std::chrono::milliseconds timeout() const { return http_.options().timeout; }
  // The proxy chosen for the base URL; empty when it is reached directly.
  const std::string& proxy() const { return http_.options().proxy; }

  core::Status Register(const core::Context& ctx, const AgentRegisterPayload& payload) override;
  core::Status Heartbeat(const core::Context& ctx, const HeartbeatPayload& payload) override;
  core::Status Inventory(const core::Context& ctx, const InventoryPayload& payload) override;
  core::Status Metrics(const core::Context& ctx, const MetricsPayload& payload) override;
  core::Status Checks(const core::Context& ctx, const ChecksPayload& payload) override;
  core::Status Discovery(const core::Context& ctx, const DiscoveryPayload& payload) override;
  core::Status Logs(const core::Context& ctx, const LogsPayload& payload) override;
  core::Result<AgentPolicyPayload> Policy(const core::Context& ctx, const std::string& agent_id) override;
  core::Result<RemediationTasksPayload> RemediationTasks(const core::Context& ctx,
                                                         const std::string& agent_id) override;
  core::Status RemediationResult(const core::Context& ctx, const std::string& agent_id,
                                 const RemediationResultPayload& payload) override;
  core::Status Post(const core::Context& ctx, const std::string& path, const core::Json& value) override;

 private:
  // One exchange with base URL + path: POST when body is set, GET otherwise. The answer body on 2xx
  // (kept only for a GET), a StatusError or a transport error otherwise.
  core::Result<std::string> request(const core::Context& ctx, const std::string& path, const std::string* body);
  template <class T>
  core::Result<T> get_json(const core::Context& ctx, const std::string& path);
  core::Status post_json(const core::Context& ctx, const std::string& path, const core::Json& value);
  // POST of a document already encoded (or the error of its encoding).
  core::Status post_text(const core::Context& ctx, const std::string& path, core::Result<std::string> encoded);
  // Whether base URL + path parses ("build request: ..." otherwise); remembered per path.
  core::Status check_url(const std::string& path);
  // The first `limit` bytes of an answer body, with every occurrence of the token replaced, also
  // one that the limit would cut.
  std::string redacted_body(std::string_view body, size_t limit) const;

  std::string base_url_;
  std::string token_;
  core::HttpClient http_;

  std::mutex paths_mu_;  // guards known_paths_
  std::vector<std::string> known_paths_;
};

}  // namespace tamro::backend
