#include "backend/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>

#include "core/strings.h"

namespace tamro::backend {
namespace {

constexpr size_t kMaxErrorBody = 4096;
constexpr size_t kMaxIdleHandles = 8;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}


bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// localhost, 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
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

namespace {

struct Response {
  long code = 0;             // of the latest status line seen
  std::string reason;        // its reason phrase as the server wrote it
  std::string body;          // the whole 2xx body when kept; at most 4096 bytes of an error body
  bool keep_success_body = false;
  bool cut_short = false;    // stopped reading an error body at its limit
};

// Status lines arrive through the header callback; after redirects or interim answers the last one
// is the answer's.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto sp2 = rest.find(' ');
    const std::string_view code = rest.substr(0, sp2);
    r->code = 0;
    for (char c : code) {
      if (c < '0' || c > '9') break;
      r->code = r->code * 10 + (c - '0');
    }
    r->reason = sp2 == std::string_view::npos ? std::string() : std::string(core::trim_space(rest.substr(sp2 + 1)));
    r->body.clear();
    r->cut_short = false;
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  const size_t len = size * n;
  if (r->code >= 200 && r->code <= 299) {
    if (r->keep_success_body) r->body.append(data, len);
    return len;
  }
  // An error answer: keep its start and stop reading once the limit is reached.
  const size_t room = kMaxErrorBody - std::min(kMaxErrorBody, r->body.size());
  r->body.append(data, std::min(room, len));
  if (len > room) {
    r->cut_short = true;
    return 0;
  }
  return len;
}

// A header list built from lines; null when one could not be added.
curl_slist* header_list(std::initializer_list<std::string> lines) {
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

struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
};

// How many distinct paths have their URL check remembered; a client uses a handful.
constexpr size_t kMaxKnownPaths = 64;

template <class T>
core::Result<T> decode_answer(const std::string& path, const std::string& body) {
  auto j = core::parse_json(body);
  if (!j) return core::fail(j.error().wrap("decode " + path));
  T out;
  if (auto st = from_json(*j, out); !st) return core::fail(st.error().wrap("decode " + path));
  return out;
}

}  // namespace

// One transfer handle with its own connection cache (the multi handle owns it), used by one request
// at a time. What never changes between requests is set when it is created; the answer and the
// error text of the current request live here too, so the handle's pointers to them stay valid.
struct Client::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string url;

  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (!easy) return;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "tamro-agent/" TAMRO_VERSION);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &resp);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &resp);
  }
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

Client::Client(std::string base_url, std::string token, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), token_(std::move(token)), timeout_(timeout) {
  global_init();
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  if (timeout_.count() <= 0) timeout_ = std::chrono::seconds(10);
  // The token does not change: the header lists are built once. A token with a line break gets
  // none, every request is refused before it is sent.
  token_ok_ = valid_header_value(token_);
  if (token_ok_) {
    const std::string auth = "Authorization: Bearer " + token_;
    // No "Expect: 100-continue" round trip before larger bodies.
    post_headers_ = header_list({auth, "Content-Type: application/json", "Expect:"});
    get_headers_ = header_list({auth, "Expect:"});
  }
}

Client::~Client() {
  // The idle handles point at the header lists: they go first.
  pool_.clear();
  curl_slist_free_all(post_headers_);
  curl_slist_free_all(get_headers_);
}

std::unique_ptr<Client::Handle> Client::acquire() {
  {
    std::lock_guard lock(pool_mu_);
    if (!pool_.empty()) {
      auto h = std::move(pool_.back());
      pool_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

core::Result<bool> Client::check_url(const std::string& path) {
  {
    std::lock_guard lock(pool_mu_);
    for (const auto& k : known_paths_)
      if (k.path == path) return k.loopback;
  }
  // The URL itself stays out of the error text (it may carry credentials).
  const std::string url = base_url_ + path;
  UrlHandle u;
  if (!u.u) return core::fail("build request: out of memory");
  if (const CURLUcode rc = curl_url_set(u.u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return core::fail(std::string("build request: ") + curl_url_strerror(rc));
  bool loopback = false;
  char* host = nullptr;
  if (curl_url_get(u.u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    loopback = is_loopback_host(host);
    curl_free(host);
  }
  std::lock_guard lock(pool_mu_);
  if (known_paths_.size() < kMaxKnownPaths &&
      std::none_of(known_paths_.begin(), known_paths_.end(), [&](const KnownPath& k) { return k.path == path; }))
    known_paths_.push_back({path, loopback});
  return loopback;
}

void Client::release(std::unique_ptr<Handle> h) {
  std::lock_guard lock(pool_mu_);
  if (pool_.size() < kMaxIdleHandles) pool_.push_back(std::move(h));
}

core::Result<std::string> Client::request(const core::Context& ctx, const std::string& path, const std::string* body,
                                          bool keep_body) {
  using Clock = core::Context::Clock;
  const char* verb = body ? "post " : "get ";

  // Building the request: the URL must parse.
  auto loopback = check_url(path);
  if (!loopback) return core::fail(loopback.error());
  // A token with a line break would smuggle headers; it is refused before anything is sent.
  if (!token_ok_) return core::fail(verb + path + ": invalid header field value for \"Authorization\"");

  if (auto err = ctx.err()) return core::fail(err->wrap(verb + path));

  // The exchange ends at the client's time-out or at the context's deadline, whichever is first.
  long timeout_ms = static_cast<long>(timeout_.count());
  const auto deadline = ctx.deadline();
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return core::fail(core::Error::deadline_exceeded().wrap(verb + path));
    timeout_ms = std::min<long>(timeout_ms, static_cast<long>(left));
  }

  curl_slist* headers = body ? post_headers_ : get_headers_;
  if (!headers) return core::fail("build request: out of memory");

  auto handle = acquire();
  if (!handle->multi || !handle->easy) return core::fail("build request: cannot create transfer handle");
  CURL* e = handle->easy;
  CURLM* m = handle->multi;
  handle->url.assign(base_url_).append(path);
  Response& resp = handle->resp;
  resp.code = 0;
  resp.reason.clear();
  resp.body.clear();
  resp.keep_success_body = keep_body;
  resp.cut_short = false;
  char* errbuf = handle->errbuf;
  errbuf[0] = '\0';

  curl_easy_setopt(e, CURLOPT_URL, handle->url.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  // A backend on this host is reached directly, whatever proxy the environment names; any other
  // one through the environment's proxy.
  curl_easy_setopt(e, CURLOPT_PROXY, *loopback ? "" : nullptr);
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
    return core::fail("build request: cannot start transfer");
  }
  const int cancel_fd = ctx.cancel_fd();
  CURLcode result = CURLE_OK;
  std::optional<core::Error> failure;
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      failure = core::Error(curl_multi_strerror(mc));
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
    const CURLMcode pc = curl_multi_poll(m, cancel_fd >= 0 ? &extra : nullptr, cancel_fd >= 0 ? 1u : 0u, wait_ms, nullptr);
    if (pc != CURLM_OK) {
      failure = core::Error(curl_multi_strerror(pc));
      break;
    }
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  curl_multi_remove_handle(m, e);
  // The caller's body must not stay referenced by the pooled handle.
  if (body) curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);

  // What is needed of the answer is taken out before the handle goes back to the pool.
  std::optional<core::Error> outcome;
  std::string answer;
  const bool answered = result == CURLE_OK || (result == CURLE_WRITE_ERROR && resp.cut_short);
  if (failure) {
    outcome = failure->wrap(verb + path);
  } else if (!answered) {
    // The context's own end explains a time-out or abort better than the transport's words.
    if (auto err = ctx.err()) {
      outcome = err->wrap(verb + path);
    } else {
      std::string cause(core::trim_space(errbuf));
      if (cause.empty()) cause = curl_easy_strerror(result);
      outcome = core::Error(verb + path + ": " + cause);
    }
  } else if (code >= 200 && code <= 299) {
    answer = std::move(resp.body);
  } else {
    core::StatusError se;
    se.path = path;
    se.status_code = static_cast<int>(code);
    std::string reason = resp.code == code ? resp.reason : std::string();
    if (reason.empty()) reason = std::string(http_reason_phrase(static_cast<int>(code)));
    se.status = std::to_string(code) + (reason.empty() ? "" : " " + reason);
    se.body = std::string(core::trim_space(resp.body));
    outcome = core::Error::status(std::move(se));
  }
  release(std::move(handle));
  if (outcome) return core::fail(std::move(*outcome));
  return answer;
}

core::Status Client::post_text(const core::Context& ctx, const std::string& path, core::Result<std::string> encoded) {
  if (!encoded) return core::fail(encoded.error().wrap("marshal payload"));
  auto r = request(ctx, path, &*encoded, false);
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
  const std::string path = "/api/v1/agents/" + agent_id + "/policy";
  auto body = request(ctx, path, nullptr, true);
  if (!body) return core::fail(body.error());
  return decode_answer<AgentPolicyPayload>(path, *body);
}

core::Result<RemediationTasksPayload> Client::RemediationTasks(const core::Context& ctx, const std::string& agent_id) {
  const std::string path = "/api/v1/agents/" + agent_id + "/remediation/tasks";
  auto body = request(ctx, path, nullptr, true);
  if (!body) return core::fail(body.error());
  return decode_answer<RemediationTasksPayload>(path, *body);
}

}  // namespace tamro::backend
