#include "backend/client.h"

#include <algorithm>
#include <memory>

#include "core/strings.h"

namespace tamro::backend {
namespace {

// How many distinct paths have their URL check remembered; a client uses a handful.
constexpr size_t kMaxKnownPaths = 64;
constexpr std::string_view kRedacted = "[REDACTED]";

core::HttpClientOptions transport_options(const std::string& base_url, const std::string& token,
                                          std::chrono::milliseconds timeout) {
  core::HttpClientOptions o;
  o.timeout = timeout.count() > 0 ? timeout : std::chrono::seconds(10);
  o.proxy = core::proxy_for_url(base_url);
  o.headers = {{"Authorization", "Bearer " + token}};
  o.content_type = "application/json";
  return o;
}

}  // namespace

core::Error status_error(StatusError se) {
  std::string text = se.text();
  const int code = se.status_code;
  return core::Error::with_detail(std::move(text), code, std::make_shared<const StatusError>(std::move(se)));
}

std::string trim_base_url(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Client::Client(std::string base_url, std::string token, std::chrono::milliseconds timeout,
               std::shared_ptr<core::HttpTransport> transport)
    : base_url_(trim_base_url(std::move(base_url))),
      token_(std::move(token)),
      options_(transport_options(base_url_, token_, timeout)),
      http_(transport ? std::move(transport) : std::make_shared<core::HttpClient>(options_)) {}

core::Status Client::check_url(std::string_view path) {
  {
    std::lock_guard lock(paths_mu_);
    if (std::find(known_paths_.begin(), known_paths_.end(), path) != known_paths_.end()) return {};
  }
  // The URL itself stays out of the error text (it may carry credentials).
  if (auto st = core::check_http_url(base_url_ + std::string(path)); !st)
    return core::fail(st.error().wrap("build request"));
  std::lock_guard lock(paths_mu_);
  if (known_paths_.size() < kMaxKnownPaths &&
      std::find(known_paths_.begin(), known_paths_.end(), path) == known_paths_.end())
    known_paths_.emplace_back(path);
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

core::Result<std::string> Client::request(const core::Context& ctx, std::string_view path,
                                          const std::string_view* body) {
  if (auto st = check_url(path); !st) return core::fail(st.error());
  std::string url;
  url.reserve(base_url_.size() + path.size());
  url.append(base_url_).append(path);
  // A 2xx answer to a POST is read and dropped; one to a GET is decoded, so it is bounded. An
  // error body is read a token's length further than it is kept, so that an echoed token cut by
  // the limit is still recognised.
  core::HttpBodyLimits limits;
  limits.mode = body ? core::BodyMode::Drain : core::BodyMode::Keep;
  limits.max_error_body = core::kMaxErrorBody + token_.size();
  auto answer = body ? http_->post(ctx, url, *body, limits) : http_->get(ctx, url, limits);
  if (!answer) return core::fail(answer.error().redacted(token_).wrap((body ? "post " : "get ") + std::string(path)));
  if (answer->ok()) return std::move(answer->body);

  StatusError se;
  se.path = std::string(path);
  se.status_code = answer->status_code;
  se.status = token_.empty() ? answer->status() : core::replace_all(answer->status(), token_, kRedacted);
  se.body = std::string(core::trim_space(redacted_body(answer->body, core::kMaxErrorBody)));
  return core::fail(status_error(std::move(se)));
}

core::Status Client::Post(const core::Context& ctx, std::string_view path, std::string_view document) {
  auto r = request(ctx, path, &document);
  if (!r) return core::fail(r.error());
  return {};
}

core::Status Client::Get(const core::Context& ctx, std::string_view path, const BodyReader& read) {
  auto body = request(ctx, path, nullptr);
  if (!body) return core::fail(body.error());
  // A decoder's words may quote the body, and with it an echoed token.
  if (auto st = read(*body); !st) return core::fail(st.error().redacted(token_));
  return {};
}

}  // namespace tamro::backend
