// One Swarm pass (CollectDockerSwarm with every switch on) against the private test engine, as the
// cycle runs it: a new client per pass, dropped at its end. Reported per pass: engine requests, the
// connections to the engine they used (distinct sockets seen after each request), checks made and the
// agent's own CPU (RUSAGE_SELF: the engine's CPU is not in it); after all passes: descriptors and
// resident memory left behind. Set up and run by bench/swarm_pass.sh; without a test engine it
// reports an error and skips.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "collectors/swarm/swarm.h"
#include "docker/client.h"
#include "self_usage.h"

namespace {

using namespace tamro;
using namespace tamro::bench;

// The inodes of this process's sockets connected to the engine's socket (libcurl's own wake-up
// socket pairs have no peer path and are left out).
std::set<std::string> engineConnections(const std::string& socketPath) {
  std::set<std::string> out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[PATH_MAX];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0 || !std::string_view(target, n).starts_with("socket:")) continue;
      sockaddr_un peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(std::atoi(e->d_name), reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
          peer.sun_family == AF_UNIX && socketPath == peer.sun_path)
        out.emplace(target, n);
    }
    ::closedir(d);
  }
  return out;
}

// The real client, counting its requests and the sockets open after each.
class Counting final : public docker::Requester {
 public:
  // With a socket path, the engine connections open after each request are collected.
  Counting(docker::Requester& inner, std::string watchedSocket) : inner_(inner), watched_(std::move(watchedSocket)) {}
  core::Result<core::Json> Get(const core::Context& ctx, std::string_view path) override {
    ++requests;
    auto r = inner_.Get(ctx, path);
    if (!watched_.empty()) sockets.merge(engineConnections(watched_));
    return r;
  }
  core::Result<core::Json> GetKept(const core::Context& ctx, std::string_view path,
                                   const docker::KeyFilter& keep) override {
    ++requests;
    auto r = inner_.GetKept(ctx, path, keep);
    if (!watched_.empty()) sockets.merge(engineConnections(watched_));
    return r;
  }
  core::Status Ping(const core::Context& ctx) override { return inner_.Ping(ctx); }
  long requests = 0;
  std::set<std::string> sockets;

 private:
  docker::Requester& inner_;
  std::string watched_;
};

config::CollectorRaw swarmSettings(const char* socket) {
  config::CollectorRaw s;
  s.enabled = "true";
  s.socket = socket;
  s.timeout_seconds = 10;
  s.manager_only_checks = true;
  s.collect_nodes = s.collect_services = s.collect_tasks = true;
  s.collect_networks = s.collect_overlay_networks = s.collect_manager_quorum = true;
  s.expected_managers_min = 3;
  return s;
}

void BM_SwarmPass(benchmark::State& state) {
  const char* socket = std::getenv("TAMRO_TEST_DOCKER_SOCKET");
  if (!socket) {
    state.SkipWithError("no test engine: run bench/swarm_pass.sh");
    for (auto _ : state) {
    }
    return;
  }
  const auto settings = swarmSettings(socket);
  const auto ctx = core::Context::background();
  struct Pass {
    size_t checks;
    long requests;
    std::set<std::string> sockets;
  };
  const auto pass = [&](bool watchSockets) {
    docker::APIClient client(settings.socket, docker::requestTimeout(settings.timeout_seconds));
    Counting counting(client, watchSockets ? settings.socket : "");
    auto checks = collectors::collectDockerSwarm(ctx, core::Time::now(), counting, settings);
    benchmark::DoNotOptimize(checks.data());
    return Pass{checks.size(), counting.requests, std::move(counting.sockets)};
  };

  // One pass first, watching the sockets, so that what is allocated once is not counted as growth.
  const auto first = pass(true);
  const long connections = static_cast<long>(first.sockets.size());

  const long fdsBefore = countEntries("/proc/self/fd");
  const long rssBefore = residentKiB();
  const double cpuBefore = ownCpuMs();
  for (auto _ : state) pass(false);
  const double passes = static_cast<double>(state.iterations());
  state.counters["requests_per_pass"] = static_cast<double>(first.requests);
  state.counters["connections_per_pass"] = static_cast<double>(connections);
  state.counters["checks"] = static_cast<double>(first.checks);
  state.counters["own_cpu_ms_per_pass"] = (ownCpuMs() - cpuBefore) / passes;
  state.counters["fds_left"] = static_cast<double>(countEntries("/proc/self/fd") - fdsBefore);
  state.counters["rss_growth_kib"] = static_cast<double>(residentKiB() - rssBefore);
}

[[maybe_unused]] const int kRegistered = [] {
  const char* passes = std::getenv("TAMRO_BENCH_SWARM_PASSES");
  benchmark::RegisterBenchmark("BM_SwarmPass", BM_SwarmPass)
      ->Iterations(passes ? std::atol(passes) : 20)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return 0;
}();

}  // namespace
