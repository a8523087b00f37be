// Runs the real tamro-agent binary for integration tests: a scratch directory, a loopback-only
// configuration, and a child process whose standard error (JSON log lines) and standard output are
// collected line by line while it runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scratch.h"

namespace tamro::testing {

// A configuration that keeps every side effect inside `dir` and every packet on loopback: the
// backend is 127.0.0.1, the gateway probe pings 127.0.0.1, discovery (unless asked for), remediation
// and log collection are off (the remote policy too, unless asked for), and the resource sampler is off
// and takes its shortest pause when it is switched on.
struct AgentConfig {
  std::string server_url;  // http(s)://127.0.0.1:<port>
  std::string dir;         // scratch directory of the test
  int interval_seconds = 1;
  int timeout_seconds = 5;  // of every backend request
  bool remote_policy = false;
  std::string resource_top = "false";  // the collector's enabled mode
  int resource_top_sample_seconds = 1;
  std::string agent_extra;       // more YAML lines under agent: (two-space indented)
  std::string server_extra;      // more YAML lines under server:
  std::string collectors_extra;  // more YAML lines under collectors:
  std::string discovery = "  enabled: false\n";  // the YAML lines under discovery:
  std::string remediation = "  enabled: false\n";  // the YAML lines under remediation:

  std::string spool_dir() const { return dir + "/spool"; }
  std::string policy_cache_file() const { return dir + "/policy-cache.json"; }

  std::string yaml() const {
    std::ostringstream y;
    y << "agent:\n"
      << "  server_url: " << server_url << "\n"
      << "  interval_seconds: " << interval_seconds << "\n"
      << agent_extra << "server:\n"
      << "  timeout_seconds: " << timeout_seconds << "\n"
      << server_extra << "spool:\n"
      << "  path: " << spool_dir() << "\n"
      << "remote_policy:\n"
      << "  enabled: " << (remote_policy ? "true" : "false") << "\n"
      << "  cache_file: " << policy_cache_file() << "\n"
      << "discovery:\n"
      << discovery
      << "remediation:\n"
      << remediation
      << "logs:\n"
      << "  enabled: false\n"
      << "  spool:\n"
      << "    dir: " << dir << "/logs-spool\n"
      << "collectors:\n"
      << "  network_probe:\n"
      << "    enabled: \"true\"\n"
      << "    target_mode: manual\n"
      << "    target_ip: 127.0.0.1\n"
      << "  resource_top:\n"
      << "    enabled: \"" << resource_top << "\"\n"
      << "    sample_seconds: " << resource_top_sample_seconds << "\n"
      << collectors_extra;
    return y.str();
  }

  // Writes the file into dir and returns its path.
  std::string write(const std::string& name = "config.yml") const {
    const std::string path = dir + "/" + name;
    write_text_file(path, yaml());
    return path;
  }
};

// The child's whole environment: PATH with the loopback-only stand-ins first, plus the given
// variables. Nothing else is inherited, so no proxy or server-URL override can leak in.
inline std::vector<std::string> agent_environment(const std::map<std::string, std::string>& vars) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> env;
  env.push_back(std::string("PATH=") + TAMRO_TEST_DATA + "/bin:" + (path && *path ? path : "/usr/bin:/bin"));
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  return env;
}

class AgentProcess {
 public:
  using Clock = std::chrono::steady_clock;

  AgentProcess() = default;
  ~AgentProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
    join_readers();
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Starts TAMRO_AGENT_BINARY with `args` (without the program name) and exactly `env`.
  void start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2 failed");

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);

    // The test process's signal mask and dispositions must not reach the agent.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_s{TAMRO_AGENT_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int rc = ::posix_spawn(&pid_, TAMRO_AGENT_BINARY, &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      pid_ = -1;
      throw std::runtime_error("posix_spawn failed: " + std::to_string(rc));
    }
    out_reader_ = std::thread([this, fd = out_pipe[0]] { read_lines(fd, out_lines_); });
    err_reader_ = std::thread([this, fd = err_pipe[0]] { read_lines(fd, err_lines_); });
  }

  pid_t pid() const { return pid_; }

  // Standard error lines (the JSON log) and standard output lines seen so far.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return err_lines_;
  }
  std::vector<std::string> stdout_lines() const {
    std::lock_guard lock(mu_);
    return out_lines_;
  }
  std::string stderr_text() const {
    std::string all;
    for (const auto& l : lines()) all += l + "\n";
    return all;
  }

  // Every log line that parses as a JSON object, in order.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines()) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (!j.is_discarded() && j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }
  std::vector<nlohmann::json> events(const std::string& message) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events())
      if (e.value("message", "") == message) out.push_back(std::move(e));
    return out;
  }
  size_t count(const std::string& message) const { return events(message).size(); }

  // The n-th (1-based) log line with this message; nullopt when it did not come within `timeout`
  // or the agent's log ended first.
  std::optional<nlohmann::json> wait_for_log(const std::string& message,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                             size_t n = 1) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mu_);
    size_t scanned = 0, seen = 0;
    for (;;) {
      for (; scanned < err_lines_.size(); ++scanned) {
        auto j = nlohmann::json::parse(err_lines_[scanned], nullptr, false);
        if (j.is_discarded() || !j.is_object() || j.value("message", "") != message) continue;
        if (++seen == n) return j;
      }
      if (err_eof_) return std::nullopt;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && scanned == err_lines_.size())
        return std::nullopt;
    }
  }

  void signal(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }
  void terminate() { signal(SIGTERM); }
  void kill() { signal(SIGKILL); }

  // The exit status (0–255), or -signal when a signal ended it; nullopt when it is still running
  // after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + timeout;
    while (!exited_) {
      if (reap(false)) break;
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    join_readers();
    return status_;
  }

  // Starts and waits for the end, for runs that exit by themselves (-once, -test, failures).
  int run(const std::vector<std::string>& args, const std::vector<std::string>& env,
          std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    start(args, env);
    auto st = wait_exit(timeout);
    if (!st) {
      kill();
      wait_exit(std::chrono::seconds(10));
      throw std::runtime_error("agent did not exit in time; log:\n" + stderr_text());
    }
    return *st;
  }

  bool exited() const { return exited_; }

 private:
  bool reap(bool block) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r != pid_) return false;
    exited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1;
    return true;
  }

  void join_readers() {
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  void read_lines(int fd, std::vector<std::string>& into) {
    std::string pending;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      bool added = false;
      std::lock_guard lock(mu_);
      while ((nl = pending.find('\n')) != std::string::npos) {
        into.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        added = true;
      }
      if (added) cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    if (!pending.empty()) into.push_back(pending);
    if (&into == &err_lines_) err_eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::thread out_reader_, err_reader_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_lines_, err_lines_;
  bool err_eof_ = false;
};

}  // namespace tamro::testing
