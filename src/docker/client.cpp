/*
 * Talks to the Docker Engine over its Unix socket through one HTTP client, and turns each reply
 * into either a parsed document or an error that carries the status code. Get and GetKept share
 * one private path: it reads the body up to the answer limit and hands it to decodeKept, with a
 * null filter for Get so the whole answer is kept. Ping reads only a short body. The free
 * functions turn raw settings into the socket path and time-out that the constructor takes.
 */
#include "docker/client.h"

#include <algorithm>
#include <utility>

#include "config/defaults.h"
#include "core/strings.h"

namespace tamro::docker {
namespace {

// The HTTP status code travels as the error's detail, with no wrapped cause; transport failures
// never come through here and keep their own error.
core::Error answerError(std::string text, const core::HttpResponse& res) {
  return core::Error::with_detail(std::move(text), res.status_code, nullptr);
}

}  // namespace

std::string socketPath(std::string_view setting) {
  const auto s = core::trim_space(setting);
  return std::string(s.empty() ? config::kDefaultDockerSocket : s);
}

// Unlike socketPath, a non-blank setting comes back untrimmed: " /x.sock " keeps its spaces, so
// the path matches the setting as written.
std::string socketAsWritten(std::string_view setting) {
  return std::string(core::trim_space(setting).empty() ? config::kDefaultDockerSocket : setting);
}

std::chrono::milliseconds requestTimeout(int64_t timeoutSeconds) {
  // Settings are bounded when the configuration is read; one day is far beyond any of them.
  if (timeoutSeconds <= 0) return std::chrono::seconds(config::kDefaultDockerTimeoutSeconds);
  return std::chrono::seconds(std::min<int64_t>(timeoutSeconds, 86400));
}

APIClient::APIClient(std::string socket, std::chrono::milliseconds timeout)
    : client_([&] {
        core::HttpClientOptions o;
        o.timeout = timeout;
        o.unix_socket = std::move(socket);
        return o;
      }()) {}

core::Status APIClient::Ping(const core::Context& ctx) {
  core::HttpBodyLimits limits;
  // A success needs no body; a short one is read so the connection stays reusable.
  limits.mode = core::BodyMode::Prefix;
  limits.max_body = kMaxPingErrorBody;
  limits.max_error_body = kMaxPingErrorBody;
  auto res = client_.get(ctx, std::string(kBaseURL) + "/_ping", limits);
  if (!res) return std::unexpected(res.error());
  if (res->ok()) return {};
  return std::unexpected(answerError(
      "docker ping returned " + res->status() + ": " + std::string(core::trim_space(res->body)), *res));
}

core::Result<core::Json> APIClient::Get(const core::Context& ctx, std::string_view path) {
  return get(ctx, path, nullptr);
}

core::Result<core::Json> APIClient::GetKept(const core::Context& ctx, std::string_view path, const KeyFilter& keep) {
  return get(ctx, path, &keep);
}

core::Result<core::Json> APIClient::get(const core::Context& ctx, std::string_view path, const KeyFilter* keep) {
  core::HttpBodyLimits limits;
  limits.mode = core::BodyMode::Keep;
  limits.max_body = kMaxEngineAnswer;
  limits.max_error_body = kMaxGetErrorBody;
  auto res = client_.get(ctx, std::string(kBaseURL) + std::string(path), limits);
  if (!res) return std::unexpected(res.error());
  if (!res->ok())
    return std::unexpected(answerError("docker get " + std::string(path) + " returned " + res->status() +
                                           ": " + std::string(core::trim_space(res->body)),
                                       *res));
  // Even with a null filter the body goes through decodeKept, so Get is held to the same
  // decoded-memory limit as GetKept.
  return decodeKept(res->body, keep, ctx);
}

}  // namespace tamro::docker
