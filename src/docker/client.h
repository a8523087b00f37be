// dockerAPIClient: the Docker Engine's HTTP API over its Unix socket, read-only (GET only). One
// client serves one collection: its requests reuse one connection, and dropping the client closes
// it, so nothing stays open from one cycle to the next.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/http.h"
#include "docker/requester.h"

namespace tamro::docker {

// Largest 2xx answer kept. The engine's own documents stay far below it even on large hosts; a
// bigger one fails the request ("answer body exceeds N bytes") instead of exhausting memory.
inline constexpr size_t kMaxEngineAnswer = size_t{64} << 20;
// How much of a non-2xx answer's body goes into the error text.
inline constexpr size_t kMaxPingErrorBody = 1024;
inline constexpr size_t kMaxGetErrorBody = 2048;

// The socket setting of the docker, docker_swarm and disk_storage_breakdown entries names the engine's
// Unix socket. One rule for all its readers: a blank setting means the default socket; connections
// use the trimmed path (socketPath); the Docker collector's checks name the socket as the setting
// writes it (socketAsWritten), and it is that path the collector looks for.
std::string socketPath(std::string_view setting);
std::string socketAsWritten(std::string_view setting);

// dockerAPIClient
class APIClient final : public Requester {
 public:
  // newDockerAPIClient: every request goes to `socket`; `timeout` bounds each whole exchange, from
  // connecting to the end of the body (zero or less: 10 seconds). No proxy, no TLS.
  APIClient(std::string socket, std::chrono::milliseconds timeout);

  // The whole answer, within the same memory limit as GetKept.
  core::Result<core::Json> Get(const core::Context& ctx, std::string_view path) override;
  core::Result<core::Json> GetKept(const core::Context& ctx, std::string_view path, const KeyFilter& keep) override;
  core::Status Ping(const core::Context& ctx) override;

 private:
  core::Result<core::Json> get(const core::Context& ctx, std::string_view path, const KeyFilter* keep);

  core::HttpClient client_;
  // Every request goes to the socket whatever the host says; the engine ignores it.
  static constexpr std::string_view kBaseURL = "http://docker";
};

// The client's time-out for a `timeout_seconds` setting: 10 seconds when it is not positive.
std::chrono::milliseconds requestTimeout(int64_t timeoutSeconds);

}  // namespace tamro::docker
