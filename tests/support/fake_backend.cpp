/*
 * Runs an in-process HTTP or HTTPS server on a loopback port that records every request and
 * answers it from per-path settings. start() sends every method and path to serve() and runs the
 * accept loop on its own thread. serve() records the request and its connection under mu_, picks
 * the exact-path answer or the default, and wakes waiters on cv_. The query methods copy recorded
 * state under that same lock. closed_port, stream_body and SelfSignedCert are helpers for tests.
 */
#include "support/fake_backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tamro::testing {

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  // When the header is absent, the result is an empty string; when it repeats, the first stored
  // value wins.
  return it == headers.end() ? std::string() : it->second;
}

core::Json RecordedRequest::json() const {
  auto j = core::parse_json(body);
  // A body that fails to parse yields a default-constructed Json.
  return j ? *j : core::Json();
}

// Binding to port 0 (from the zeroed address) lets the kernel pick a free port, and getsockname
// reads it back. The socket is closed without ever listening, so connecting to the port is
// refused.
int closed_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

void stream_body(httplib::Response& res, int status, size_t size, char fill) {
  res.status = status;
  // One shared 64 KiB block serves every call, so memory stays fixed for any size and the lambda's
  // copies stay cheap. Example: size 100000 is written as 65536 bytes, then 34464.
  auto chunk = std::make_shared<const std::string>(64 * 1024, fill);
  res.set_content_provider(size, "text/plain", [chunk](size_t, size_t length, httplib::DataSink& sink) {
    // The offset is ignored because every byte is the same fill character.
    return sink.write(chunk->data(), std::min(length, chunk->size()));
  });
}

SelfSignedCert::SelfSignedCert() {
  key = EVP_EC_gen("P-256");
  cert = X509_new();
  // If key or certificate creation fails, whatever exists is freed by the destructor and ok()
  // reports false.
  if (!key || !cert) return;
  // Version 2 is X.509 v3, because the field is zero-based.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Validity runs from one hour back, which tolerates small clock skew, to one day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  // Issuer equals subject, so the certificate is self-signed.
  X509_set_issuer_name(cert, name);
  // On a signing failure cert becomes null, so ok() reports false.
  if (X509_sign(cert, key, EVP_sha256()) == 0) {
    X509_free(cert);
    cert = nullptr;
  }
}

SelfSignedCert::~SelfSignedCert() {
  if (cert) X509_free(cert);
  if (key) EVP_PKEY_free(key);
}

FakeBackend::FakeBackend() : server_(std::make_unique<httplib::Server>()) { start(); }

FakeBackend::FakeBackend(const SelfSignedCert& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.cert, tls.key)), tls_(true) {
  start();
}

FakeBackend::~FakeBackend() { stop(); }

void FakeBackend::start() {
  auto h = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  // The ".*" pattern matches any path, so every request reaches serve().
  server_->Get(".*", h);
  server_->Post(".*", h);
  server_->Put(".*", h);
  server_->Patch(".*", h);
  server_->Delete(".*", h);
  server_->set_keep_alive_max_count(1000);
  // Without it small answers wait for the client's delayed ACK.
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake backend: cannot bind 127.0.0.1");
  // The socket listens from here on; the accept loop runs on its own thread.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  for (int i = 0; i < 10000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeBackend::stop() {
  // After the join the thread is no longer joinable, so an explicit stop() followed by the
  // destructor's call is harmless.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string FakeBackend::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeBackend::respond(const std::string& path, int status, std::string body, std::string content_type) {
  std::lock_guard lock(mu_);
  answers_[path] = Answer{status, std::move(body), std::move(content_type), nullptr};
}

void FakeBackend::respond_default(int status, std::string body, std::string content_type) {
  std::lock_guard lock(mu_);
  default_answer_ = Answer{status, std::move(body), std::move(content_type), nullptr};
}

void FakeBackend::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  answers_[path] = Answer{200, "", "", std::move(handler)};
}

void FakeBackend::serve(const httplib::Request& req, httplib::Response& res) {
  Answer answer;
  {
    std::lock_guard lock(mu_);
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.headers = req.headers;
    r.body = req.body;
    r.remote_addr = req.remote_addr;
    r.remote_port = req.remote_port;
    requests_.push_back(std::move(r));
    // The set keys on address and port, so requests sharing one keep-alive connection count once.
    connections_.emplace(req.remote_addr, req.remote_port);
    auto it = answers_.find(req.path);
    answer = it == answers_.end() ? default_answer_ : it->second;
  }
  cv_.notify_all();
  if (answer.handler) {
    answer.handler(req, res);
    return;
  }
  res.status = answer.status;
  res.set_content(answer.body, answer.content_type.c_str());
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeBackend::requests_to(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

size_t FakeBackend::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

size_t FakeBackend::request_count(const std::string& path) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& r : requests_) n += r.path == path;
  return n;
}

void FakeBackend::clear() {
  std::lock_guard lock(mu_);
  // Configured answers survive; only the records are dropped.
  requests_.clear();
  connections_.clear();
}

bool FakeBackend::wait_for_requests(size_t n, std::chrono::milliseconds max_wait) const {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wakeups, and n of 0 returns true at once.
  return cv_.wait_for(lock, max_wait, [&] { return requests_.size() >= n; });
}

size_t FakeBackend::distinct_connections() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

}  // namespace tamro::testing
