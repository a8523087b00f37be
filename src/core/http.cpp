#include "core/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "core/strings.h"

namespace tamro::core {
namespace {

constexpr size_t kMaxIdleHandles = 8;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// A header list built from lines; null when one could not be added.
curl_slist* header_list(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = next;
  }
  return list;
}

// The current request's answer, filled by the header and body callbacks.
struct Answer {
  long code = 0;          // of the latest status line seen
  std::string reason;     // its reason phrase as the server wrote it
  std::string body;
  HttpBodyLimits limits;
  bool cut_short = false;   // stopped reading a body at its limit, as asked
  bool over_limit = false;  // a kept body went past its limit

  void reset(const HttpBodyLimits& l) {
    code = 0;
    reason.clear();
    body.clear();
    limits = l;
    cut_short = false;
    over_limit = false;
  }
};

// Status lines arrive through the header callback; after interim answers (or a proxy's CONNECT
// answer) the last one is the answer's.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto sp2 = rest.find(' ');
    a->code = 0;
    for (char c : rest.substr(0, sp2)) {
      if (c < '0' || c > '9' || a->code > 999) break;
      a->code = a->code * 10 + (c - '0');
    }
    a->reason = sp2 == std::string_view::npos ? std::string() : std::string(trim_space(rest.substr(sp2 + 1)));
    a->body.clear();
    a->cut_short = false;
  }
  return len;
}

// Returning less than len stops the transfer (a write error the request then explains).
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  const size_t len = size * n;
  const bool success = a->code >= 200 && a->code <= 299;
  const BodyMode mode = success ? a->limits.mode : BodyMode::Prefix;
  const size_t limit = success ? a->limits.max_body : a->limits.max_error_body;
  if (mode == BodyMode::Drain) return len;
  const size_t room = limit - std::min(limit, a->body.size());
  if (len <= room) {
    a->body.append(data, len);
    return len;
  }
  if (mode == BodyMode::Keep) {
    a->over_limit = true;
    return 0;
  }
  a->body.append(data, room);
  a->cut_short = true;
  return 0;
}

}  // namespace

std::string_view http_reason_phrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string HttpResponse::status() const {
  return reason.empty() ? std::to_string(status_code) : std::to_string(status_code) + " " + reason;
}

// One transfer handle with its own connection cache (the multi handle owns it), used by one request
// at a time. What never changes between requests is set when it is created; the answer and the
// error text of the current request live here too, so the handle's pointers to them stay valid.
struct HttpClient::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Answer answer;
  char errbuf[CURL_ERROR_SIZE] = {0};

  explicit Handle(const HttpClientOptions& o) : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (!easy) return;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is an answer like any other: following one would turn a POST into a body-less
    // GET that seems to succeed.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The proxy was chosen by the caller; libcurl must not read the environment again ("" as
    // proxy means direct; "" as no-proxy list means the proxy serves every host).
    curl_easy_setopt(easy, CURLOPT_PROXY, o.proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (!o.unix_socket.empty()) curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, o.unix_socket.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "tamro-agent/" TAMRO_VERSION);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  }
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  global_init();
  if (options_.timeout.count() <= 0) options_.timeout = std::chrono::seconds(10);
  // The headers do not change: the lists are built once. One that cannot be sent makes every
  // request fail before anything leaves (a line break would smuggle headers).
  std::vector<std::string> lines;
  for (const auto& [name, value] : options_.headers) {
    if (!valid_header_value(name) || !valid_header_value(value)) {
      header_error_ = "invalid header field value for \"" + name + "\"";
      return;
    }
    lines.push_back(name + ": " + value);
  }
  if (!lines.empty()) get_headers_ = header_list(lines);
  lines.push_back("Content-Type: " + options_.content_type);
  // No "Expect: 100-continue" round trip before larger bodies.
  lines.push_back("Expect:");
  post_headers_ = header_list(lines);
}

HttpClient::~HttpClient() {
  // The idle handles point at the header lists: they go first.
  pool_.clear();
  curl_slist_free_all(get_headers_);
  curl_slist_free_all(post_headers_);
}

std::unique_ptr<HttpClient::Handle> HttpClient::acquire() {
  {
    std::lock_guard lock(pool_mu_);
    if (!pool_.empty()) {
      auto h = std::move(pool_.back());
      pool_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>(options_);
}

void HttpClient::release(std::unique_ptr<Handle> h) {
  std::lock_guard lock(pool_mu_);
  if (pool_.size() < kMaxIdleHandles) pool_.push_back(std::move(h));
}

Result<HttpResponse> HttpClient::get(const Context& ctx, const std::string& url, const HttpBodyLimits& limits) {
  return send(ctx, url, nullptr, limits);
}

Result<HttpResponse> HttpClient::post(const Context& ctx, const std::string& url, std::string_view body,
                                      const HttpBodyLimits& limits) {
  return send(ctx, url, &body, limits);
}

Result<HttpResponse> HttpClient::send(const Context& ctx, const std::string& url, const std::string_view* body,
                                      const HttpBodyLimits& limits) {
  using Clock = Context::Clock;
  if (!header_error_.empty()) return fail(header_error_);
  if (auto err = ctx.err()) return fail(*err);

  // The exchange ends at the client's time-out or at the context's deadline, whichever is first.
  long timeout_ms = static_cast<long>(options_.timeout.count());
  const auto deadline = ctx.deadline();
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return fail(Error::deadline_exceeded());
    timeout_ms = std::min<long>(timeout_ms, static_cast<long>(left));
  }

  curl_slist* headers = body ? post_headers_ : get_headers_;
  if ((body || !options_.headers.empty()) && !headers) return fail("out of memory");

  auto handle = acquire();
  if (!handle->multi || !handle->easy) return fail("cannot create transfer handle");
  CURL* e = handle->easy;
  CURLM* m = handle->multi;
  Answer& answer = handle->answer;
  answer.reset(limits);
  char* errbuf = handle->errbuf;
  errbuf[0] = '\0';

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }

  // Driven through the multi interface so that a cancelled context interrupts the wait at once.
  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    if (body) curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    release(std::move(handle));
    return fail("cannot start transfer");
  }
  const int cancel_fd = ctx.cancel_fd();
  CURLcode result = CURLE_OK;
  std::optional<Error> failure;
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      failure = Error(curl_multi_strerror(mc));
      break;
    }
    bool finished = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (auto err = ctx.err()) {
      failure = *err;
      break;
    }
    int wait_ms = 1000;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
    }
    curl_waitfd extra{};
    extra.fd = cancel_fd;
    extra.events = CURL_WAIT_POLLIN;
    const CURLMcode pc =
        curl_multi_poll(m, cancel_fd >= 0 ? &extra : nullptr, cancel_fd >= 0 ? 1u : 0u, wait_ms, nullptr);
    if (pc != CURLM_OK) {
      failure = Error(curl_multi_strerror(pc));
      break;
    }
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  char* redirect = nullptr;
  if (code >= 300 && code <= 399) curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &redirect);
  const std::string redirect_url = redirect ? redirect : "";
  curl_multi_remove_handle(m, e);
  // The caller's body must not stay referenced by the pooled handle.
  if (body) curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);

  // What is needed of the answer is taken out before the handle goes back to the pool; the body's
  // buffer leaves with it, so an idle handle holds none.
  std::optional<Error> outcome;
  HttpResponse response;
  const bool answered = result == CURLE_OK || (result == CURLE_WRITE_ERROR && answer.cut_short);
  if (failure) {
    outcome = std::move(failure);
  } else if (result == CURLE_WRITE_ERROR && answer.over_limit) {
    outcome = Error("answer body exceeds " + std::to_string(answer.limits.max_body) + " bytes");
  } else if (!answered) {
    // The context's own end explains a time-out or abort better than the transport's words.
    if (auto err = ctx.err()) {
      outcome = *err;
    } else {
      std::string cause(trim_space(errbuf));
      if (cause.empty()) cause = curl_easy_strerror(result);
      outcome = Error(std::move(cause));
    }
  } else {
    response.status_code = static_cast<int>(code);
    response.reason = answer.code == code ? std::move(answer.reason) : std::string();
    if (response.reason.empty()) response.reason = std::string(http_reason_phrase(response.status_code));
    response.redirect_url = redirect_url;
  }
  response.body = std::exchange(answer.body, std::string());
  release(std::move(handle));
  if (outcome) return fail(std::move(*outcome));
  return response;
}

Status check_http_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return fail("out of memory");
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return {};
}

namespace {

// An IP address in network byte order: 4 bytes for IPv4, 16 for IPv6.
struct IpAddr {
  unsigned char bytes[16] = {};
  size_t len = 0;
};

std::optional<IpAddr> parse_ip(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.empty() || s.size() > 64) return std::nullopt;
  const std::string z(s);
  IpAddr ip;
  if (inet_pton(AF_INET, z.c_str(), ip.bytes) == 1) {
    ip.len = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, z.c_str(), ip.bytes) == 1) {
    ip.len = 16;
    return ip;
  }
  return std::nullopt;
}

bool same_prefix(const IpAddr& a, const IpAddr& b, size_t bits) {
  if (a.len != b.len || bits > a.len * 8) return false;
  const size_t whole = bits / 8, rest = bits % 8;
  if (std::memcmp(a.bytes, b.bytes, whole) != 0) return false;
  if (rest == 0) return true;
  const unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

bool is_loopback(std::string_view host, const std::optional<IpAddr>& ip) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (!ip) return false;
  if (ip->len == 4) return ip->bytes[0] == 127;
  static const unsigned char v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(ip->bytes, v6_loopback, 16) == 0 ||
         (std::memcmp(ip->bytes, v4_mapped, 12) == 0 && ip->bytes[12] == 127);
}

// Whether one no-proxy list names the host (lower case, without brackets or trailing dot).
bool no_proxy_matches(std::string_view list, std::string_view host, const std::optional<IpAddr>& ip) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string entry = to_lower(trim_space(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (const auto slash = entry.find('/'); slash != std::string::npos) {
      const auto net = parse_ip(std::string_view(entry).substr(0, slash));
      const std::string_view bits_text = std::string_view(entry).substr(slash + 1);
      size_t bits = 0;
      bool digits = !bits_text.empty() && bits_text.size() <= 3;
      for (char c : bits_text) {
        if (c < '0' || c > '9') digits = false;
        else bits = bits * 10 + static_cast<size_t>(c - '0');
      }
      if (net && ip && digits && same_prefix(*ip, *net, bits)) return true;
      continue;
    }
    if (const auto addr = parse_ip(entry)) {
      if (ip && same_prefix(*ip, *addr, addr->len * 8)) return true;
      continue;
    }
    std::string_view domain = entry;
    if (domain.starts_with("*.")) domain.remove_prefix(1);
    while (domain.starts_with(".")) domain.remove_prefix(1);
    while (domain.ends_with(".")) domain.remove_suffix(1);
    if (domain.empty()) continue;
    if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                           host[host.size() - domain.size() - 1] == '.'))
      return true;
  }
  return false;
}

// The first of the variables that is set to a non-empty value.
std::string_view first_set(const EnvLookup& lookup, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = lookup(name);
    if (v && *v) return v;
  }
  return {};
}

}  // namespace

std::optional<UrlOrigin> url_origin(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlOrigin> o;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    o.emplace();
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) o->scheme = to_lower(part);
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) o->host = to_lower(part);
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK && part) o->port = std::atol(part);
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (!o) return o;
  std::string& host = o->host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An IPv6 zone ("fe80::1%25eth0") is not part of the address.
  if (const auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  while (host.ends_with(".")) host.pop_back();
  return o;
}

bool is_loopback_host(std::string_view host) { return is_loopback(host, parse_ip(host)); }

std::string proxy_for_url(std::string_view url, const EnvLookup& lookup) {
  const auto origin = url_origin(url);
  if (!origin || origin->host.empty()) return {};
  const std::string& scheme = origin->scheme;
  const std::string& host = origin->host;

  const auto ip = parse_ip(host);
  if (is_loopback(host, ip)) return {};
  std::string_view proxy;
  if (scheme == "https") {
    proxy = first_set(lookup, {"https_proxy", "HTTPS_PROXY"});
  } else if (scheme == "http") {
    const char* cgi = lookup("REQUEST_METHOD");
    proxy = cgi && *cgi ? first_set(lookup, {"http_proxy"}) : first_set(lookup, {"http_proxy", "HTTP_PROXY"});
  }
  if (proxy.empty()) return {};
  if (no_proxy_matches(first_set(lookup, {"no_proxy", "NO_PROXY"}), host, ip)) return {};
  return std::string(proxy);
}

std::string proxy_for_url(std::string_view url) {
  return proxy_for_url(url, [](const char* name) -> const char* { return std::getenv(name); });
}

std::string redacted_url(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = url.substr(start, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "xxxxx" + std::string(url.substr(start + at));
}

}  // namespace tamro::core
