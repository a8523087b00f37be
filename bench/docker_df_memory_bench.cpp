// Memory taken by decoding a large /system/df answer (60 MB, under the client's 64 MiB cap): the
// whole tree first (the former way) against the kept part only (docker/answer.h), each in a child
// process of its own so that one does not leave pages to the other. Reported: the answer's size and
// the child's peak resident memory above what it had with the answer text already in memory (the
// body the HTTP client holds). Run by bench/docker_df_memory.sh.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "docker/answer.h"
#include "docker/records.h"

namespace {

using namespace tamro;

// VmHWM (peak resident set) in KiB.
long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}

// Resets VmHWM to the current resident set.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// About `bytes` of df answer shaped as the engine writes it: images and containers with every key
// the engine sends, most of which no record reads.
std::string syntheticDF(size_t bytes) {
  std::string text = R"({"LayersSize":123456789,"Images":[)";
  for (int i = 0; text.size() < bytes / 3; ++i) {
    if (i) text += ',';
    text += R"({"Containers":0,"Created":1700000000,"Id":"sha256:)" + std::string(56, 'a') + std::to_string(i) +
            R"(","Labels":{"org.opencontainers.image.source":"https://example.invalid/repo","maintainer":"x"},)"
            R"("ParentId":"","RepoDigests":["repo@sha256:)" + std::string(64, 'b') + R"("],"RepoTags":["app:)" +
            std::to_string(i) + R"("],"SharedSize":0,"Size":1000,"VirtualSize":0})";
  }
  text += R"(],"Containers":[)";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i) text += ',';
    text += R"({"Id":")" + std::string(60, 'c') + std::to_string(i) + R"(","Names":["/c)" + std::to_string(i) +
            R"("],"Image":"app:1","ImageID":"sha256:x","Command":"/bin/sh -c 'sleep 1'","Created":1700000000,)"
            R"("Ports":[{"PrivatePort":80,"Type":"tcp"}],"SizeRw":0,"SizeRootFs":0,"Labels":{"a":"b"},)"
            R"("State":"running","Status":"Up","HostConfig":{"NetworkMode":"default"},)"
            R"("NetworkSettings":{"Networks":{"bridge":{"IPAMConfig":null,"Links":null,"Aliases":null,)"
            R"("NetworkID":")" + std::string(64, 'd') + R"(","EndpointID":"","Gateway":"","IPAddress":"",)"
            R"("IPPrefixLen":0,"IPv6Gateway":"","GlobalIPv6Address":"","GlobalIPv6PrefixLen":0,"MacAddress":""}}},)"
            R"("Mounts":[{"Type":"volume","Name":"v)" + std::to_string(i) +
            R"(","Source":"/var/lib/docker/volumes/v/_data","Destination":"/data","Driver":"local","Mode":"z",)"
            R"("RW":true,"Propagation":""}]})";
  }
  text += R"(],"Volumes":[],"BuildCache":[],"BuilderSize":42})";
  return text;
}

// state.range(0): 0 the whole tree, 1 the kept part, 2 the kept part without the memory limit.
void BM_DockerDFDecode(benchmark::State& state) {
  const bool kept = state.range(0) >= 1;
  const std::string text = syntheticDF(size_t{60} << 20);
  long growthKiB = -1, records = -1;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      resetPeak();
      const long before = peakKiB();
      docker::dockerDF df;
      bool ok = false;
      if (kept) {
        auto doc = docker::decodeKept(text, &docker::dockerDF::kKeys, core::Context::background(),
                                      state.range(0) == 2 ? SIZE_MAX : docker::kMaxDecodedAnswer);
        ok = doc && decode(*doc, df);
      } else {
        auto doc = core::parse_json(text);
        ok = doc && decode(*doc, df);
      }
      const long out[2] = {ok ? peakKiB() - before : -1, long(df.Images.size() + df.Containers.size())};
      (void)!::write(fds[1], out, sizeof out);
      ::_exit(0);
    }
    ::close(fds[1]);
    long in[2] = {-1, -1};
    (void)!::read(fds[0], in, sizeof in);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    growthKiB = in[0];
    records = in[1];
  }
  if (growthKiB < 0) state.SkipWithError("decoding failed");
  state.counters["answer_mib"] = double(text.size()) / (1 << 20);
  state.counters["peak_growth_mib"] = double(growthKiB) / 1024;
  state.counters["records"] = double(records);
}
BENCHMARK(BM_DockerDFDecode)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
