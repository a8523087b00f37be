// One systemd pass against the private test systemd: the service checks of the debian profile plus
// 10 extra services, then the health pass with every failed unit (and, on request, its status). Reported per pass:
// systemctl commands started, the agent's own CPU (RUSAGE_SELF: the children's CPU is not in it);
// after all passes: descriptors, resident memory and child processes left behind.
// Set up and run by bench/systemd_pass.sh; without a test systemd it reports an error and skips.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "collectors/systemd/systemd_health.h"
#include "collectors/systemd/systemd_services.h"
#include "self_usage.h"

namespace {

using namespace tamro;
using namespace tamro::bench;

// Processes whose parent is this one (zombies included).
long children() {
  long n = 0;
  const std::string self = std::to_string(::getpid());
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::string state, ppid;
      std::istringstream(line.substr(close + 2)) >> state >> ppid;
      if (ppid == self) ++n;
    }
    ::closedir(d);
  }
  return n;
}

void BM_SystemdPass(benchmark::State& state) {
  const char* bin = std::getenv("TAMRO_TEST_SYSTEMD_BIN");
  if (!bin || !std::getenv("TAMRO_TEST_SYSTEMD_PID")) {
    state.SkipWithError("no test systemd: run bench/systemd_pass.sh");
    for (auto _ : state) {
    }
    return;
  }
  const std::string path = std::string(bin) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);

  long commands = 0;
  collectors::Systemctl sys;
  sys.run = [&commands](const core::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                        const core::CommandOptions& options) {
    ++commands;
    return core::run_command(ctx, program, args, options);
  };
  config::CollectorRaw services;
  services.enabled = "true";
  services.use_os_defaults = true;
  services.failed_is_critical = true;
  services.required_services_are_critical = true;
  for (int i = 1; i <= 10; ++i) services.extra_services.push_back("tamro-bench-extra-" + std::to_string(i));
  config::CollectorRaw health;
  health.enabled = "true";
  health.collect_failed_units = true;
  // Off by default, as in the configuration; TAMRO_BENCH_UNIT_STATUS=1 adds one status command per unit.
  const char* withStatus = std::getenv("TAMRO_BENCH_UNIT_STATUS");
  health.include_unit_status = withStatus && std::string(withStatus) == "1";
  runtime::OSProfile profile;
  profile.Profile = "debian";
  const auto ctx = core::Context::background();

  // One pass first, so that what is allocated once (the profile table, libc's caches) is not counted
  // as growth.
  collectors::CollectSystemd(ctx, core::Time::now(), services, profile, sys);
  collectors::CollectSystemdHealth(ctx, core::Time::now(), health, profile, sys);
  commands = 0;
  const long fdsBefore = countEntries("/proc/self/fd");
  const long rssBefore = residentKiB();
  const double cpuBefore = ownCpuMs();
  std::size_t failedUnits = 0;
  for (auto _ : state) {
    const auto t = core::Time::now();
    auto s = collectors::CollectSystemd(ctx, t, services, profile, sys);
    auto h = collectors::CollectSystemdHealth(ctx, t, health, profile, sys);
    if (s.error || h.error) {
      state.SkipWithError((s.error ? s.error : h.error)->message().c_str());
      break;
    }
    failedUnits = h.snapshot.FailedUnits.size();
    benchmark::DoNotOptimize(s.checks.data());
    benchmark::DoNotOptimize(h.checks.data());
  }
  const double passes = static_cast<double>(state.iterations());
  state.counters["commands_per_pass"] = commands / passes;
  state.counters["own_cpu_ms_per_pass"] = (ownCpuMs() - cpuBefore) / passes;
  state.counters["failed_units"] = static_cast<double>(failedUnits);
  state.counters["fds_left"] = static_cast<double>(countEntries("/proc/self/fd") - fdsBefore);
  state.counters["rss_growth_kib"] = static_cast<double>(residentKiB() - rssBefore);
  state.counters["children_left"] = static_cast<double>(children());
}

[[maybe_unused]] const int kRegistered = [] {
  const char* passes = std::getenv("TAMRO_BENCH_SYSTEMD_PASSES");
  benchmark::RegisterBenchmark("BM_SystemdPass", BM_SystemdPass)
      ->Iterations(passes ? std::atol(passes) : 20)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return 0;
}();

}  // namespace
