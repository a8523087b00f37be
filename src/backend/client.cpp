#include "backend/client.h"

#include <algorithm>
#include <memory>

#include "core/strings.h"

namespace tamro::backend {
namespace {

// How many distinct paths have their URL check remembered; a client uses a handful.
constexpr size_t kMaxKnownPaths = 64;
constexpr std::string_view kRedacted = "[REDACTED]";

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

core::HttpClientOptions transport_options(const std::string& base_url, const std::string& token,
                                          std::chrono::milliseconds timeout) {
  core::HttpClientOptions o;
  o.timeout = timeout;
  o.proxy = core::proxy_for_url(base_url);
  o.headers = {{"Authorization", "Bearer " + token}};
  o.content_type = "application/json";
  return o;
}

template <class T>
core::Result<T> decode_answer(const std::string& path, const std::string& body) {
  auto j = core::parse_json(body);
  if (!j) return core::fail(j.error().wrap("decode " + path));
  T out;
  if (auto st = from_json(*j, out); !st) return core::fail(st.error().wrap("decode " + path));
  return out;
}

}  // namespace

core::Error status_error(StatusError se) {
  std::string text = se.text();
  const int code = se.status_code;
  return core::Error::with_detail(std::move(text), code, std::make_shared<const StatusError>(std::move(se)));
}

Client::Client(std::string base_url, std::string token, std::chrono::milliseconds timeout)
    : base_url_(trim_trailing_slashes(std::move(base_url))),
      token_(std::move(token)),
      http_(transport_options(base_url_, token_, timeout)) {}

core::Status Client::check_url(const std::string& path) {
  {
    std::lock_guard lock(paths_mu_);
    if (std::find(known_paths_.begin(), known_paths_.end(), path) != known_paths_.end()) return {};
  }
  // The URL itself stays out of the error text (it may carry credentials).
  if (auto st = core::check_http_url(base_url_ + path); !st) return core::fail(st.error().wrap("build request"));
  std::lock_guard lock(paths_mu_);
  if (known_paths_.size() < kMaxKnownPaths &&
      std::find(known_paths_.begin(), known_paths_.end(), path) == known_paths_.end())
    known_paths_.push_back(path);
  return {};
}

std::string Client::redacted_body(std::string_view body, size_t limit) const {
  if (token_.empty()) return std::string(body.substr(0, limit));
  std::string out;
  size_t pos = 0;
  const size_t end = std::min(limit, body.size());
  while (pos < end) {
    const size_t at = body.find(token_, pos);
    if (at == std::string_view::npos || at >= end) {
      out.append(body.substr(pos, end - pos));
      break;
    }
    out.append(body.substr(pos, at - pos)).append(kRedacted);
    pos = at + token_.size();
  }
  return out;
}

core::Result<std::string> Client::request(const core::Context& ctx, const std::string& path, const std::string* body) {
  if (auto st = check_url(path); !st) return core::fail(st.error());
  const std::string url = base_url_ + path;
  // A 2xx answer to a POST is read and dropped; one to a GET is decoded, so it is bounded. An
  // error body is read a token's length further than it is kept, so that an echoed token cut by
  // the limit is still recognised.
  core::HttpBodyLimits limits;
  limits.mode = body ? core::BodyMode::Drain : core::BodyMode::Keep;
  limits.max_error_body = core::kMaxErrorBody + token_.size();
  auto answer = body ? http_.post(ctx, url, *body, limits) : http_.get(ctx, url, limits);
  if (!answer) return core::fail(answer.error().redacted(token_).wrap((body ? "post " : "get ") + path));
  if (answer->ok()) return std::move(answer->body);

  StatusError se;
  se.path = path;
  se.status_code = answer->status_code;
  se.status = token_.empty() ? answer->status() : core::replace_all(answer->status(), token_, kRedacted);
  se.body = std::string(core::trim_space(redacted_body(answer->body, core::kMaxErrorBody)));
  return core::fail(status_error(std::move(se)));
}

template <class T>
core::Result<T> Client::get_json(const core::Context& ctx, const std::string& path) {
  auto body = request(ctx, path, nullptr);
  if (!body) return core::fail(body.error());
  auto out = decode_answer<T>(path, *body);
  if (!out) return core::fail(out.error().redacted(token_));
  return out;
}

core::Status Client::post_text(const core::Context& ctx, const std::string& path, core::Result<std::string> encoded) {
  if (!encoded) return core::fail(encoded.error().wrap("marshal payload"));
  auto r = request(ctx, path, &*encoded);
  if (!r) return core::fail(r.error());
  return {};
}

core::Status Client::post_json(const core::Context& ctx, const std::string& path, const core::Json& value) {
  return post_text(ctx, path, core::encode_json(value));
}

core::Status Client::Register(const core::Context& ctx, const AgentRegisterPayload& p) {
  return post_json(ctx, "/api/v1/agents/register", to_json(p));
}
core::Status Client::Heartbeat(const core::Context& ctx, const HeartbeatPayload& p) {
  static const std::string path = "/api/v1/agents/heartbeat";
  return post_text(ctx, path, encode_heartbeat(p));
}
core::Status Client::Inventory(const core::Context& ctx, const InventoryPayload& p) {
  static const std::string path = "/api/v1/ingest/inventory";
  return post_text(ctx, path, encode_inventory(p));
}
core::Status Client::Metrics(const core::Context& ctx, const MetricsPayload& p) {
  static const std::string path = "/api/v1/ingest/metrics";
  return post_text(ctx, path, encode_metrics(p));
}
core::Status Client::Checks(const core::Context& ctx, const ChecksPayload& p) {
  static const std::string path = "/api/v1/ingest/checks";
  return post_text(ctx, path, encode_checks(p));
}
core::Status Client::Discovery(const core::Context& ctx, const DiscoveryPayload& p) {
  return post_json(ctx, "/api/v1/ingest/discovery", to_json(p));
}
core::Status Client::Logs(const core::Context& ctx, const LogsPayload& p) {
  return post_json(ctx, "/api/v1/ingest/logs", to_json(p));
}
core::Status Client::RemediationResult(const core::Context& ctx, const std::string& agent_id,
                                       const RemediationResultPayload& p) {
  return post_json(ctx, "/api/v1/agents/" + agent_id + "/remediation/results", to_json(p));
}
core::Status Client::Post(const core::Context& ctx, const std::string& path, const core::Json& value) {
  return post_json(ctx, path, value);
}

core::Result<AgentPolicyPayload> Client::Policy(const core::Context& ctx, const std::string& agent_id) {
  return get_json<AgentPolicyPayload>(ctx, "/api/v1/agents/" + agent_id + "/policy");
}

core::Result<RemediationTasksPayload> Client::RemediationTasks(const core::Context& ctx, const std::string& agent_id) {
  return get_json<RemediationTasksPayload>(ctx, "/api/v1/agents/" + agent_id + "/remediation/tasks");
}

}  // namespace tamro::backend
