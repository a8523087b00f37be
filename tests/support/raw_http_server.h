// A bare HTTP/1.1 listener, on 127.0.0.1 or on a Unix socket, for answers a regular server library
// would not write and for peers reached over a socket file. Each connection carries one request: it
// is read (headers, then the body by its Content-Length), recorded, answered with the bytes the
// responder returns, and closed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tamro::testing {

class RawHttpServer {
 public:
  // Takes the whole request (head and body) and returns the whole answer.
  using Responder = std::function<std::string(const std::string& request)>;

  // Always the same answer.
  static Responder fixed(std::string answer) {
    return [answer = std::move(answer)](const std::string&) { return answer; };
  }

  // On 127.0.0.1 at a free port.
  explicit RawHttpServer(Responder responder) : responder_(std::move(responder)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("raw server: bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    start();
  }

  // On a Unix stream socket at `socket_path` (which must not exist yet).
  RawHttpServer(const std::string& socket_path, Responder responder) : responder_(std::move(responder)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof a.sun_path) throw std::runtime_error("raw server: socket path too long");
    std::memcpy(a.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("raw server: bind");
    start();
  }

  ~RawHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  // "http://127.0.0.1:<port>" for the TCP listener.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void start() {
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        const std::string req = read_request(c);
        {
          std::lock_guard lock(mu_);
          requests_.push_back(req);
        }
        const std::string answer = responder_(req);
        [[maybe_unused]] auto w = ::write(c, answer.data(), answer.size());
        ::close(c);
      }
    });
  }

  static std::string read_request(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return req;
      req.append(buf, static_cast<size_t>(n));
    }
    size_t want = 0;
    if (auto p = req.find("Content-Length: "); p != std::string::npos) want = std::stoul(req.substr(p + 16));
    const size_t head = req.find("\r\n\r\n") + 4;
    while (req.size() - head < want) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    return req;
  }

  Responder responder_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace tamro::testing
