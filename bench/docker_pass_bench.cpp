// The Docker passes against the private test engine: the Docker collector, resource top's
// container names and the disk storage breakdown, each on a new client per pass as in the cycle.
// Reported per pass: engine requests, commands started, the agent's own CPU (RUSAGE_SELF: the
// engine's and the children's CPU are not in it), the most descriptors open beyond the baseline
// during a pass (the client's connection and its transfer handle's wake-up pair); after all passes:
// descriptors and resident memory left behind.
// Set up and run by bench/docker_pass.sh; without a test engine it reports an error and skips.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "collectors/docker/container_metadata.h"
#include "collectors/docker/docker.h"
#include "collectors/disk_storage/disk_storage.h"
#include "docker/client.h"
#include "self_usage.h"

namespace {

using namespace tamro;
using namespace tamro::bench;

// Counts the requests of a pass and the descriptors open after each.
struct Counting : docker::Requester {
  docker::Requester& inner;
  long& requests;
  long& peakFds;
  Counting(docker::Requester& i, long& r, long& p) : inner(i), requests(r), peakFds(p) {}
  core::Result<core::Json> Get(const core::Context& ctx, std::string_view path) override {
    ++requests;
    auto r = inner.Get(ctx, path);
    peakFds = std::max(peakFds, openFds());
    return r;
  }
  core::Result<core::Json> GetKept(const core::Context& ctx, std::string_view path,
                                   const docker::KeyFilter& keep) override {
    ++requests;
    auto r = inner.GetKept(ctx, path, keep);
    peakFds = std::max(peakFds, openFds());
    return r;
  }
  core::Status Ping(const core::Context& ctx) override {
    ++requests;
    auto r = inner.Ping(ctx);
    peakFds = std::max(peakFds, openFds());
    return r;
  }
};

// Runs `pass` (given the request and command counters and the peak descriptor count) once to warm
// up, then once per iteration, and reports the counters.
void runPasses(benchmark::State& state, const std::function<void(long&, long&, long&)>& pass) {
  if (!std::getenv("TAMRO_TEST_DOCKER_SOCKET")) {
    state.SkipWithError("no test engine: run bench/docker_pass.sh");
    for (auto _ : state) {
    }
    return;
  }
  long requests = 0, commands = 0, peak = 0;
  pass(requests, commands, peak);
  requests = commands = 0;
  const long fdsBefore = openFds();
  peak = fdsBefore;
  const long rssBefore = residentKiB();
  const double cpuBefore = ownCpuMs();
  for (auto _ : state) pass(requests, commands, peak);
  const double passes = static_cast<double>(state.iterations());
  state.counters["requests_per_pass"] = requests / passes;
  state.counters["commands_per_pass"] = commands / passes;
  state.counters["own_cpu_ms_per_pass"] = (ownCpuMs() - cpuBefore) / passes;
  state.counters["peak_extra_fds"] = static_cast<double>(peak - fdsBefore);
  state.counters["fds_left"] = static_cast<double>(openFds() - fdsBefore);
  state.counters["rss_growth_kib"] = static_cast<double>(residentKiB() - rssBefore);
}

config::CollectorRaw dockerSettings() {
  config::CollectorRaw s;
  s.enabled = "true";
  s.socket = std::getenv("TAMRO_TEST_DOCKER_SOCKET") ? std::getenv("TAMRO_TEST_DOCKER_SOCKET") : "";
  s.collect_df = s.collect_images = s.collect_volumes = s.collect_containers = true;
  s.image_usage_warning_gb = 10;
  s.image_usage_critical_gb = 20;
  s.volume_usage_warning_gb = 20;
  s.volume_usage_critical_gb = 50;
  s.unused_images = {true, 168, true};
  s.unused_volumes.enabled = true;
  return s;
}

void BM_DockerPass(benchmark::State& state) {
  const auto s = dockerSettings();
  const auto ctx = core::Context::background();
  runPasses(state, [&](long& requests, long&, long& peak) {
    docker::APIClient client(s.socket, std::chrono::seconds(10));
    Counting engine(client, requests, peak);
    auto checks = collectors::collectDocker(ctx, core::Time::now(), engine, s);
    if (checks.size() != 5) state.SkipWithError("the Docker pass did not reach the engine");
    benchmark::DoNotOptimize(checks.data());
  });
}

void BM_DockerAttribution(benchmark::State& state) {
  const auto s = dockerSettings();
  const auto ctx = core::Context::background();
  runPasses(state, [&](long& requests, long&, long& peak) {
    docker::APIClient client(s.socket, std::chrono::seconds(5));
    Counting engine(client, requests, peak);
    auto meta = collectors::containerMetadata(ctx, engine);
    if (meta.empty()) state.SkipWithError("no containers from the engine");
    benchmark::DoNotOptimize(meta.size());
  });
}

void BM_DiskBreakdown(benchmark::State& state) {
  auto s = dockerSettings();
  s.enabled = "true";
  const auto ctx = core::Context::background();
  runPasses(state, [&](long& requests, long& commands, long& peak) {
    collectors::DiskStorageOptions o;
    o.runCommand = [&commands](const core::Context& c, const std::string& program, const std::vector<std::string>& args,
                               const core::CommandOptions& opts) {
      ++commands;
      return core::run_command(c, program, args, opts);
    };
    std::unique_ptr<docker::APIClient> client;
    o.engine = [&](const std::string& socket) -> std::unique_ptr<docker::Requester> {
      client = std::make_unique<docker::APIClient>(socket, std::chrono::seconds(10));
      return std::make_unique<Counting>(*client, requests, peak);
    };
    auto checks = collectors::CollectDiskStorageBreakdown(ctx, core::Time::now(), s, o);
    if (checks.empty() || !checks[0].evidence.contains("docker_layers_size_bytes"))
      state.SkipWithError("the breakdown did not reach the engine");
    benchmark::DoNotOptimize(checks.data());
  });
}

[[maybe_unused]] const int kRegistered = [] {
  const char* passes = std::getenv("TAMRO_BENCH_DOCKER_PASSES");
  const long n = passes ? std::atol(passes) : 20;
  using Fn = void (*)(benchmark::State&);
  const std::pair<const char*, Fn> passesToRun[] = {
      {"BM_DockerPass", BM_DockerPass}, {"BM_DockerAttribution", BM_DockerAttribution}, {"BM_DiskBreakdown", BM_DiskBreakdown}};
  for (const auto& [name, fn] : passesToRun)
    benchmark::RegisterBenchmark(name, fn)->Iterations(n)->Unit(benchmark::kMillisecond)->UseRealTime();
  return 0;
}();

}  // namespace
