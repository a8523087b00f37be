// The agent's one HTTP/1.1 client transport, on libcurl: the backend (TLS, proxy), the Docker engine
// and discovery probes (a Unix socket). It never follows redirects, never reads proxy variables by
// itself, bounds every exchange by a time-out and the caller's Context, and never keeps more of an
// answer body than the caller allows.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

struct curl_slist;

namespace tamro::core {

// Largest 2xx answer body kept by default (8 MiB), and the default cut of any other answer's body.
inline constexpr size_t kMaxAnswerBody = size_t{8} << 20;
inline constexpr size_t kMaxErrorBody = 4096;

struct HttpClientOptions {
  // Bounds each whole exchange, from connecting to the last byte of the body; a context deadline
  // that comes earlier wins. Zero or less means 10 seconds.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // When set, every request goes over this Unix stream socket, whatever host the URL names.
  std::string unix_socket;
  // Proxy URL used for every request; empty means direct. The environment is not read here: see
  // proxy_for_url.
  std::string proxy;
  // Header lines sent with every request, as name and value. A value with a line break or a NUL
  // makes every request fail unsent.
  std::vector<std::pair<std::string, std::string>> headers;
  // Content-Type of POST bodies.
  std::string content_type = "application/json";
};

// What becomes of a 2xx answer's body.
enum class BodyMode {
  Keep,    // kept whole; one longer than max_body fails the request, the rest unread
  Prefix,  // its first max_body bytes are kept and the rest is not read
  Drain,   // read to its end and dropped, so that the connection stays reusable
};

struct HttpBodyLimits {
  BodyMode mode = BodyMode::Keep;
  size_t max_body = kMaxAnswerBody;       // of a 2xx answer
  size_t max_error_body = kMaxErrorBody;  // of any other answer: its first bytes, without error
};

struct HttpResponse {
  int status_code = 0;
  std::string reason;  // as the server wrote it; the standard phrase when it wrote none
  std::string body;
  // Where a 3xx answer's Location header points, resolved against the request's URL; empty when
  // the answer names none. Never followed by the client itself.
  std::string redirect_url{};

  bool ok() const { return status_code >= 200 && status_code <= 299; }
  // "404 Not Found"; the code alone when no phrase is known.
  std::string status() const;
};

// Something that carries a request to a URL and brings back its answer: HttpClient on the network,
// or a stand-in (the -test printer). Implementations are safe for concurrent use.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual Result<HttpResponse> get(const Context& ctx, const std::string& url, const HttpBodyLimits& limits = {}) = 0;
  virtual Result<HttpResponse> post(const Context& ctx, const std::string& url, std::string_view body,
                                    const HttpBodyLimits& limits = {}) = 0;
};

// Thread-safe and immutable after construction: each request borrows a transfer handle, set up once
// with the fixed options, from a small pool, so connections are kept alive between requests.
//
// Errors: the Context's own (canceled, deadline exceeded) when it ended first; "answer body exceeds
// <n> bytes"; "invalid header field value for "<name>""; otherwise libcurl's words for the failure
// (refused connection, time-out, TLS verification). A non-2xx answer, 3xx included, is an answer,
// not an error.
class HttpClient final : public HttpTransport {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }

  Result<HttpResponse> get(const Context& ctx, const std::string& url, const HttpBodyLimits& limits = {}) override;
  Result<HttpResponse> post(const Context& ctx, const std::string& url, std::string_view body,
                            const HttpBodyLimits& limits = {}) override;

 private:
  struct Handle;

  Result<HttpResponse> send(const Context& ctx, const std::string& url, const std::string_view* body,
                            const HttpBodyLimits& limits);
  std::unique_ptr<Handle> acquire();
  void release(std::unique_ptr<Handle> h);

  HttpClientOptions options_;
  std::string header_error_;  // why the headers cannot be sent; empty when they can
  // Built once; null when there is nothing to send or the list could not be built.
  curl_slist* get_headers_ = nullptr;
  curl_slist* post_headers_ = nullptr;
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Handle>> pool_;
};

// Whether `url` parses as requests will use it; libcurl's words otherwise.
Status check_http_url(const std::string& url);

// Scheme and host (lower case, without brackets, zone or trailing dot) and port (the scheme's
// default when the URL names none) of a URL as requests use it; nullopt when it does not parse.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  long port = 0;
  bool operator==(const UrlOrigin&) const = default;
};
std::optional<UrlOrigin> url_origin(std::string_view url);

// localhost, *.localhost, 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104: names and addresses that never
// leave the machine. `host` as url_origin gives it.
bool is_loopback_host(std::string_view host);

// The standard reason phrase of an HTTP status code ("Not Found"); empty when unknown.
std::string_view http_reason_phrase(int code);

// The URL as it may be logged: a password in its user part is replaced by "xxxxx"
// ("https://user:xxxxx@host/"); anything else is returned as it is.
std::string redacted_url(std::string_view url);

// The proxy for a request to `url`, from the environment as `lookup` reads it (null when a
// variable is unset); empty means direct.
// - https URLs use https_proxy, then HTTPS_PROXY; http URLs use http_proxy, then HTTP_PROXY: the
//   lower-case name wins when both are set, as in curl and wget. An empty value counts as unset.
//   HTTP_PROXY is ignored while REQUEST_METHOD is set (a CGI environment, where a client's "Proxy:"
//   header arrives as HTTP_PROXY). ALL_PROXY is not consulted. Other schemes go direct.
// - no_proxy, then NO_PROXY: comma-separated entries, each "*" (everything), an IP address, a
//   CIDR range ("10.0.0.0/8", "fd00::/8"), or a host name that matches itself and every name
//   below it, with or without a leading "." ("example.com" and ".example.com" both match
//   example.com and api.example.com). Names match without regard to letter case.
// - Loopback (localhost, *.localhost, 127.0.0.0/8, ::1) is always reached directly.
using EnvLookup = std::function<const char*(const char*)>;
std::string proxy_for_url(std::string_view url, const EnvLookup& lookup);
// The same, from this process's environment.
std::string proxy_for_url(std::string_view url);

}  // namespace tamro::core
