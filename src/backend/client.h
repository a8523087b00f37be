// The agent's only way to the backend: JSON over HTTP(S) with a bearer token. Non-2xx answers
// (redirects included) become an Error carrying a StatusError ("<path> returned <status>: <body>"); transport failures read "post <path>: <cause>" / "get <path>: <cause>".
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/sender.h"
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

// The real client, on the shared HTTP transport. Immutable after construction and safe for
// concurrent use; connections are kept alive between the requests of a cycle. TLS peers are
// verified against the system trust store; the proxy is chosen once from the environment for the
// base URL (core::proxy_for_url), a loopback backend always being reached directly. Redirects are
// not followed. A 2xx answer body kept for decoding is limited to 8 MiB. The token's value never
// appears in an error text: it is replaced by "[REDACTED]" wherever the backend echoes it.
class Client final : public Sender {
 public:
  // Trailing "/" of base_url are removed; a time-out of zero or less means 10 seconds. The time-out
  // covers the whole exchange; a context deadline that comes earlier wins. Requests go over
  // `transport` when one is given (the -test printer), otherwise over an HttpClient with these settings.
  Client(std::string base_url, std::string token, std::chrono::milliseconds timeout,
         std::shared_ptr<core::HttpTransport> transport = nullptr);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& base_url() const { return base_url_; }
  std::chrono::milliseconds timeout() const { return options_.timeout; }
  // The proxy chosen for the base URL; empty when it is reached directly.
  const std::string& proxy() const { return options_.proxy; }

  core::Status Post(const core::Context& ctx, std::string_view path, std::string_view document) override;
  core::Status Get(const core::Context& ctx, std::string_view path, const BodyReader& read) override;

 private:
  // One exchange with base URL + path: POST when body is set, GET otherwise. The answer body on 2xx
  // (kept only for a GET), a StatusError or a transport error otherwise.
  core::Result<std::string> request(const core::Context& ctx, std::string_view path, const std::string_view* body);
  // Whether base URL + path parses ("build request: ..." otherwise); remembered per path.
  core::Status check_url(std::string_view path);
  // The first `limit` bytes of an answer body, with every occurrence of the token replaced, also
  // one that the limit would cut.
  std::string redacted_body(std::string_view body, size_t limit) const;

  std::string base_url_;
  std::string token_;
  core::HttpClientOptions options_;
  std::shared_ptr<core::HttpTransport> http_;

  std::mutex paths_mu_;  // guards known_paths_
  std::vector<std::string> known_paths_;
};

// A backend URL as the client uses it: without trailing "/".
std::string trim_base_url(std::string url);

}  // namespace tamro::backend
