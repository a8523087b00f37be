// The agent's only way to the backend: JSON over HTTP(S) with a bearer token, one operation per
// endpoint. Non-2xx answers become an Error carrying a core::StatusError ("<path> returned <status>:
// <body>"); transport failures read "post <path>: <cause>" / "get <path>: <cause>".
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/payloads.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

struct curl_slist;

namespace tamro::backend {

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

// libcurl-backed client. Immutable after construction and safe for concurrent use: each request
// borrows a transfer handle from a small pool, so connections are kept alive between the requests of
// a cycle. TLS peers are verified against the system trust store; proxies come from the standard
// environment variables, except for a loopback backend, which is always reached directly. Redirects
// are followed (up to 10). The token never appears in an error text.
class Client final : public Sender {
 public:
  // Trailing "/" of base_url are removed; a time-out of zero or less means 10 seconds. The time-out
  // covers the whole exchange; a context deadline that comes earlier wins.
  Client(std::string base_url, std::string token, std::chrono::milliseconds timeout);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& base_url() const { return base_url_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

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
  struct Handle;

  // One exchange with base URL + path: POST when body is set, GET otherwise. The answer body on 2xx
  // (kept only when keep_body), a StatusError or a transport error otherwise.
  core::Result<std::string> request(const core::Context& ctx, const std::string& path, const std::string* body,
                                    bool keep_body);
  core::Status post_json(const core::Context& ctx, const std::string& path, const core::Json& value);
  // POST of a document already encoded (or the error of its encoding).
  core::Status post_text(const core::Context& ctx, const std::string& path, core::Result<std::string> encoded);
  std::unique_ptr<Handle> acquire();
  void release(std::unique_ptr<Handle> h);
  // Whether base URL + path parses ("build request: ..." otherwise) and names a loopback host;
  // remembered per path.
  core::Result<bool> check_url(const std::string& path);

  struct KnownPath {
    std::string path;
    bool loopback = false;
  };

  std::string base_url_;
  std::string token_;
  std::chrono::milliseconds timeout_;
  bool token_ok_ = false;
  // Built once from the token; null when it cannot go into a header.
  curl_slist* post_headers_ = nullptr;
  curl_slist* get_headers_ = nullptr;

  std::mutex pool_mu_;  // guards pool_ and known_paths_
  std::vector<std::unique_ptr<Handle>> pool_;
  std::vector<KnownPath> known_paths_;
};

// Standard reason phrase of an HTTP status code ("Not Found"), empty when unknown.
std::string_view http_reason_phrase(int code);

}  // namespace tamro::backend
