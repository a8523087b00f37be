// One discovery scan of this host with the production hooks (processes, units, ports, modules,
// loopback probes), and the resident size across many scans. bench/discovery_scan.sh runs these
// with extra processes and listening sockets on the host.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "discovery/host_probes.h"
#include "discovery/scanner.h"
#include "self_usage.h"

namespace {

using namespace tamro;

discovery::Scanner hostScanner() {
  config::DiscoveryConfig cfg;
  cfg.enabled = true;
  cfg.mode = "safe";
  return discovery::NewScanner(cfg, nullptr);
}

// The kernel's count of processes created since boot (every fork or clone on the host).
double forksSinceBoot() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "processes") {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

double childCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Wall time (real) and this process's CPU (all threads) per scan. Counters: what the host showed
// (processes, listening sockets), services found, processes created on the host per scan (the
// scan's own commands plus whatever else ran meanwhile: an upper bound) and the CPU of the
// commands the scan ran.
void BM_DiscoveryScan(benchmark::State& state) {
  const auto scanner = hostScanner();
  const auto ctx = core::Context::background();
  size_t services = 0;
  const double forks0 = forksSinceBoot();
  const double child0 = childCPUSeconds();
  for (auto _ : state) {
    auto snap = scanner.Scan(ctx);
    services = snap.Services.size();
    benchmark::DoNotOptimize(snap);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["forks_per_scan"] = (forksSinceBoot() - forks0) / n;
  state.counters["commands_cpu_ms_per_scan"] = (childCPUSeconds() - child0) * 1000 / n;
  state.counters["services"] = static_cast<double>(services);
  state.counters["host_processes"] = static_cast<double>(discovery::listProcesses()->size());
  if (auto ports = discovery::listListeningPorts(ctx)) state.counters["listening_sockets"] = static_cast<double>(ports->size());
}
BENCHMARK(BM_DiscoveryScan)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Resident size after the first 100 scans and after DISCOVERY_SCANS (default 1,000) scans in all.
void BM_DiscoveryScanMemory(benchmark::State& state) {
  const auto scanner = hostScanner();
  const auto ctx = core::Context::background();
  const char* env = std::getenv("DISCOVERY_SCANS");
  const int scans = env && std::atoi(env) > 100 ? std::atoi(env) : 1000;
  for (auto _ : state) {
    double early = 0;
    for (int i = 1; i <= scans; ++i) {
      benchmark::DoNotOptimize(scanner.Scan(ctx));
      if (i == 100) early = double(bench::residentKiB());
    }
    state.counters["rss_kib_after_100"] = early;
    state.counters["rss_kib_after_all"] = double(bench::residentKiB());
    state.counters["rss_growth_kib"] = double(bench::residentKiB()) - early;
  }
}
BENCHMARK(BM_DiscoveryScanMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
