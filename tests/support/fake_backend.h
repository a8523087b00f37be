// An in-process stand-in for the backend: a cpp-httplib server on 127.0.0.1 at a free port that records
// every request and answers with a configurable status and body per path. Safe to query from the test
// thread while the server's threads answer.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"

namespace tamro::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  httplib::Headers headers;
  std::string body;
  std::string remote_addr;
  int remote_port = 0;

  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  // First value of a header ("" when absent); names are case-insensitive.
  std::string header(const std::string& name) const;
  // The body as JSON; null when it is not JSON.
  core::Json json() const;
};

// A throwaway self-signed certificate for 127.0.0.1 (EC P-256), made in memory.
struct SelfSignedCert {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  SelfSignedCert();
  ~SelfSignedCert();
  SelfSignedCert(const SelfSignedCert&) = delete;
  SelfSignedCert& operator=(const SelfSignedCert&) = delete;
  bool ok() const { return cert && key; }
};

// A free loopback port with nothing listening on it.
int closed_port();

// Answers with `size` bytes of `fill`, produced as they are sent (memory stays flat however large);
// stops when the client goes away.
void stream_body(httplib::Response& res, int status, size_t size, char fill = 'x');

// Lets a handler hold its answer until the test releases it (or a generous bound passes).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait(std::chrono::milliseconds max_wait = std::chrono::seconds(60)) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, max_wait, [this] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

class FakeBackend {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP.
  FakeBackend();
  // HTTPS with the given certificate (the certificate and key are copied by the server).
  explicit FakeBackend(const SelfSignedCert& tls);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for the TLS server).
  std::string url() const;

  // Answer for one exact path (any method). Without one, the default answer (200 "{}") is used.
  void respond(const std::string& path, int status, std::string body = "{}",
               std::string content_type = "application/json");
  void respond_default(int status, std::string body = "{}", std::string content_type = "application/json");
  // Full control over the answer for a path; runs on a server thread after the request is recorded.
  void handle(const std::string& path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  size_t request_count() const;
  size_t request_count(const std::string& path) const;
  void clear();
  // Blocks until at least n requests were recorded or max_wait passed; true when they were.
  bool wait_for_requests(size_t n, std::chrono::milliseconds max_wait = std::chrono::seconds(10)) const;
  // Number of distinct client connections (remote address and port) seen since the last clear().
  size_t distinct_connections() const;

  void stop();

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type;
    Handler handler;
  };

  void start();
  void serve(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = -1;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::set<std::pair<std::string, int>> connections_;
  std::map<std::string, Answer> answers_;
  Answer default_answer_{200, "{}", "application/json", nullptr};
};

}  // namespace tamro::testing
