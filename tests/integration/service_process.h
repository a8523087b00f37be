// Real server software for discovery tests: Debian's nginx and redis-server started from a private
// configuration in a scratch directory, listening on loopback only, stopped by their PID.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "integration/agent_process.h"

extern char** environ;

namespace tamro::testing {

// Whether something accepts connections on 127.0.0.1:port.
inline bool loopback_port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return open;
}

// One program started with posix_spawn, its output going to `log`; SIGTERM to its PID (then
// SIGKILL) when the object goes.
class ServiceProcess {
 public:
  ServiceProcess(const std::vector<std::string>& argv, const std::string& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    if (::posix_spawnp(&pid_, raw[0], &fa, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ServiceProcess() { stop(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Waits until 127.0.0.1:port accepts connections, up to `limit`; false when the process ended
  // first or the time ran out.
  bool wait_for_port(int port, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (loopback_port_open(port)) return true;
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// nginx on 127.0.0.1:port with a stub_status page at /nginx_status, everything it writes under dir.
inline std::unique_ptr<ServiceProcess> start_nginx(const TempDir& dir, int port) {
  const std::string d = dir.path();
  write_text_file(dir.file("nginx.conf"),
                  "daemon off;\n"
                  "worker_processes 1;\n"
                  "pid " + d + "/nginx.pid;\n"
                  "error_log " + d + "/nginx-error.log;\n"
                  "events { worker_connections 64; }\n"
                  "http {\n"
                  "  access_log off;\n"
                  "  client_body_temp_path " + d + "/body;\n"
                  "  proxy_temp_path " + d + "/proxy;\n"
                  "  fastcgi_temp_path " + d + "/fastcgi;\n"
                  "  uwsgi_temp_path " + d + "/uwsgi;\n"
                  "  scgi_temp_path " + d + "/scgi;\n"
                  "  server {\n"
                  "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
                  "    location = /nginx_status { stub_status; }\n"
                  "    location / { return 404; }\n"
                  "  }\n"
                  "}\n");
  auto p = std::make_unique<ServiceProcess>(
      std::vector<std::string>{"nginx", "-p", d, "-e", d + "/nginx-error.log", "-c", dir.file("nginx.conf")},
      dir.file("nginx.out"));
  if (!p->wait_for_port(port)) return nullptr;
  return p;
}

// redis-server on 127.0.0.1:port, no persistence, its files under dir.
inline std::unique_ptr<ServiceProcess> start_redis(const TempDir& dir, int port) {
  write_text_file(dir.file("redis.conf"),
                  "bind 127.0.0.1\n"
                  "port " + std::to_string(port) + "\n"
                  "protected-mode yes\n"
                  "daemonize no\n"
                  "dir " + dir.path() + "\n"
                  "save \"\"\n"
                  "appendonly no\n"
                  "logfile \"\"\n");
  auto p = std::make_unique<ServiceProcess>(std::vector<std::string>{"redis-server", dir.file("redis.conf")},
                                            dir.file("redis.out"));
  if (!p->wait_for_port(port)) return nullptr;
  return p;
}

}  // namespace tamro::testing
