/*
 * Tests the resource-top collector: CollectTopProcesses reads a /proc tree twice around a pause,
 * keeps processes that pass the filters, and ranks them by CPU share and by resident memory. It
 * trims or masks command lines and groups the listed processes by systemd unit and by container.
 * BuildResourceTopChecks then turns the snapshot into a CPU check and a memory check. The
 * fixture's pause replacement copies every stat.after over its stat, so the second sample differs
 * by known ticks. Further tests cover the stat parser, byte formatting, name patterns, user
 * lookup, JSON shapes and the real /proc with spawned children.
 */
#include "collectors/host/resource_top.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "collectors/host/host_snapshot.h"
#include "collectors/host/host_test_support.h"

// The process environment, passed to posix_spawnp so children inherit the test's environment.
extern char** environ;

namespace tamro::collectors {
namespace {

using core::Json;
using testing::hostData;

// A background context is never cancelled, so every collection here runs through both samples.
const core::Context kNoCancel = core::Context::background();

// Total memory used with the fixture tree: 1 % is 10240 KiB.
constexpr double kFixtureMemory = 1024000.0 * 1024;
const std::string kContainerA = "3f4e1c2b9a8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f";
// A fixed time, compared with each check's checked_at.
const core::Time kT = core::Time::from_unix_nano(1'700'000'000'000'000'000);

// The settings a configured resource_top entry gets by default.
config::CollectorRaw defaults() {
  config::CollectorRaw s;
  s.enabled = "true";
  s.top_n = 10;
  s.sample_seconds = 2;
  s.min_cpu_percent = 1;
  s.min_memory_percent = 1;
  s.cmdline_max_length = 180;
  s.include_cmdline = true;
  s.aggregate_by_systemd_unit = true;
  s.aggregate_by_container = true;
  s.ignore_kernel_threads = true;
  s.collect_docker_containers = true;
  // Exact names and glob patterns mixed; the alert thresholds 80 and 50 are the edges the Checks
  // cases probe.
  s.ignore_processes = {"kthreadd", "kworker/*", "ksoftirqd/*", "rcu_*"};
  s.alert_cpu_process_percent = 80;
  s.alert_memory_process_percent = 50;
  s.send_even_without_alert = true;
  return s;
}

// The fixture process tree: each <pid>/stat (and the host's stat) has a stat.after that the pause
// moves into place, so the two samples differ by known ticks (1000 host ticks in all).
class HostResourceTopFixture : public ::testing::Test {
 protected:
  // The fixture tree is copied to a temporary place, so the stat rewrites made during the pause
  // never touch the shared test data.
  HostResourceTopFixture() : tree_(hostData("proc-top")) {
    options_.paths.proc_root = tree_.path();
    // Replaces the real wait: it records the requested length in pause_ and moves the second
    // samples into place instead of sleeping.
    options_.sleep = [this](const core::Context&, std::chrono::nanoseconds d) -> core::Status {
      pause_ = d;
      // Rewritten in place, as the kernel does: a stat file held open sees the new content.
      for (const auto& e : std::filesystem::recursive_directory_iterator(options_.paths.proc_root)) {
        if (e.path().filename() != "stat.after") continue;
        std::ifstream in(e.path());
        std::stringstream content;
        content << in.rdbuf();
        // Truncating the existing stat, rather than renaming stat.after over it, keeps the inode,
        // so a stat held open since the first sample reads the second.
        std::ofstream(e.path().parent_path() / "stat", std::ios::trunc) << content.str();
      }
      // An empty Status tells the collector the pause ended normally.
      return {};
    };
  }

  ResourceTopSnapshot collect(const config::CollectorRaw& s, int64_t n = 10) {
    // n is the top-N cut and kFixtureMemory the host total that memory shares are taken against;
    // the Docker settings are left empty.
    return CollectTopProcesses(kNoCancel, n, kFixtureMemory, s, config::CollectorRaw{}, options_);
  }

  static std::vector<int64_t> pids(const std::vector<ProcessInfo>& list) {
    std::vector<int64_t> out;
    for (const auto& p : list) out.push_back(p.PID);
    return out;
  }
  // Returns a pointer into list, valid only while that vector lives; null when the PID is not
  // listed.
  static const ProcessInfo* find(const std::vector<ProcessInfo>& list, int64_t pid) {
    auto it = std::find_if(list.begin(), list.end(), [pid](const ProcessInfo& p) { return p.PID == pid; });
    return it == list.end() ? nullptr : &*it;
  }

  testing::TempCopy tree_;
  ResourceTopOptions options_;
  // The length of the last pause asked for, zero until a collection runs.
  std::chrono::nanoseconds pause_{};
};

TEST_F(HostResourceTopFixture, RankingFiltersAndShares) {
  auto top = collect(defaults());
  // sample_seconds of 2 turns into a two-second pause.
  EXPECT_EQ(pause_, std::chrono::seconds(2));
  // Out: 1 and 2 (PID below 3), 15 (kworker pattern), 101 (0.5 % CPU, 0.9 % memory), 600 (no
  // status: ended), 1000 ("[weird]" reads as a kernel thread).
  EXPECT_EQ(pids(top.TopProcessesCPU), (std::vector<int64_t>{200, 400, 201, 102, 300, 500, 100, 700}));
  // The memory ranking holds the same eight processes as the CPU ranking, ordered by resident
  // size.
  EXPECT_EQ(pids(top.TopProcessesMemory), (std::vector<int64_t>{400, 700, 200, 201, 102, 100, 300, 500}));

  const ProcessInfo* app = find(top.TopProcessesCPU, 200);
  ASSERT_TRUE(app);
  EXPECT_DOUBLE_EQ(app->CPUPercent, 30);
  EXPECT_DOUBLE_EQ(app->MemoryRSS, 102400.0 * 1024);
  // 102400 KiB of the 1024000 KiB total is 10 %.
  EXPECT_DOUBLE_EQ(app->MemoryPercent, 10);
  // 102400 KiB is 100 MiB, shown with one decimal.
  EXPECT_EQ(app->MemoryRSSHuman, "100.0 MiB");
  EXPECT_EQ(app->Cmdline, "/usr/local/bin/app --serve");
  EXPECT_EQ(app->ContainerID, kContainerA);
  EXPECT_EQ(app->SystemdUnit, "");
  EXPECT_EQ(app->State, "S (sleeping)");
  EXPECT_EQ(app->User, "root");
  EXPECT_EQ(app->UserID, "0");
  EXPECT_EQ(app->Comm, "app");

  const ProcessInfo* master = find(top.TopProcessesCPU, 100);
  ASSERT_TRUE(master);  // 0.5 % CPU but 1.0 % memory: one minimum is enough
  EXPECT_DOUBLE_EQ(master->CPUPercent, 0.5);
  EXPECT_DOUBLE_EQ(master->MemoryPercent, 1);
  EXPECT_EQ(master->SystemdUnit, "nginx.service");

  const ProcessInfo* java = find(top.TopProcessesMemory, 400);
  ASSERT_TRUE(java);
  EXPECT_EQ(java->User, "4000000");  // no such user: the UID text
  EXPECT_EQ(java->Threads, 42);
  EXPECT_EQ(java->PPID, 1);
  // The virtual size is reported in bytes: 4096000 KiB times 1024.
  EXPECT_DOUBLE_EQ(java->VirtualMemory, 4096000.0 * 1024);
  EXPECT_EQ(java->SystemdUnit, "app.service");

  const ProcessInfo* scoped = find(top.TopProcessesCPU, 300);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->ContainerID, "");  // only a ".scope" piece, no "/docker/"
  EXPECT_EQ(scoped->SystemdUnit, "");

  const ProcessInfo* ticker = find(top.TopProcessesCPU, 500);
  ASSERT_TRUE(ticker);
  EXPECT_EQ(ticker->Cmdline, "ticker");  // empty command line: the name
  EXPECT_EQ(ticker->MemoryRSS, 0);

  const ProcessInfo* bigmem = find(top.TopProcessesMemory, 700);
  ASSERT_TRUE(bigmem);
  EXPECT_EQ(bigmem->CPUPercent, 0);  // unreadable stat: no CPU share
}

TEST_F(HostResourceTopFixture, SameResultWhenStatFilesCannotStayOpen) {
  // With a small descriptor limit every stat file is opened again for the second sample.
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  // Only the soft limit is lowered, to at most 512, which needs no privilege; it is put back right
  // after the collection so later tests keep the old limit.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto top = collect(defaults());
  ::setrlimit(RLIMIT_NOFILE, &old);
  // The ranking and the CPU share match the run with an ordinary limit.
  EXPECT_EQ(pids(top.TopProcessesCPU), (std::vector<int64_t>{200, 400, 201, 102, 300, 500, 100, 700}));
  ASSERT_TRUE(find(top.TopProcessesCPU, 100));
  EXPECT_DOUBLE_EQ(find(top.TopProcessesCPU, 100)->CPUPercent, 0.5);
}

TEST_F(HostResourceTopFixture, AggregatesOverTheListedProcesses) {
  auto top = collect(defaults());
  // Only the two units of listed processes appear; 200, the top CPU user, belongs to no unit.
  ASSERT_EQ(top.TopSystemdUnitsCPU.size(), 2u);
  EXPECT_EQ(top.TopSystemdUnitsCPU[0].Unit, "app.service");
  EXPECT_DOUBLE_EQ(top.TopSystemdUnitsCPU[0].CPUPercent, 15);
  const auto& nginx = top.TopSystemdUnitsCPU[1];
  EXPECT_EQ(nginx.Unit, "nginx.service");
  EXPECT_EQ(nginx.ProcessesCount, 2);
  // 3.5 is the sum of its members' shares: 100 contributes 0.5, so worker 102 adds 3.0; TopPIDs
  // follow the CPU ranking, 102 before 100.
  EXPECT_DOUBLE_EQ(nginx.CPUPercent, 3.5);
  EXPECT_EQ(nginx.TopPIDs, (std::vector<int64_t>{102, 100}));
  EXPECT_EQ(nginx.MainProcess, "nginx");
  EXPECT_EQ(nginx.CmdlineSample, "nginx: worker process");
  // 20480 KiB plus 10240 KiB is 30720 KiB, which prints as 30.0 MiB.
  EXPECT_DOUBLE_EQ(nginx.MemoryRSS, (20480.0 + 10240) * 1024);
  EXPECT_EQ(nginx.MemoryRSSHuman, "30.0 MiB");

  ASSERT_EQ(top.TopContainersCPU.size(), 1u);
  EXPECT_EQ(top.TopContainersCPU[0].ContainerID, kContainerA);
  EXPECT_EQ(top.TopContainersCPU[0].ProcessesCount, 2);
  // 200 brings 30 % of the 40, so the container's second process, 201, brings 10 %.
  EXPECT_DOUBLE_EQ(top.TopContainersCPU[0].CPUPercent, 40);
  EXPECT_EQ(top.TopContainersMemory.size(), 1u);
  // app.service leads the memory units, since its process 400 leads the memory ranking.
  EXPECT_EQ(top.TopSystemdUnitsMem[0].Unit, "app.service");

  auto s = defaults();
  s.aggregate_by_systemd_unit = false;
  s.aggregate_by_container = false;
  // With both groupings switched off the unit and container lists stay empty, though the process
  // lists are still filled.
  auto plain = collect(s);
  EXPECT_TRUE(plain.TopSystemdUnitsCPU.empty());
  EXPECT_TRUE(plain.TopContainersMemory.empty());
}

TEST_F(HostResourceTopFixture, TopNCutsBothLists) {
  // Every cut is the start of the full ranking; 100 and 300 have the same resident size, so the
  // cut at 6 falls between equals and keeps the one listed first.
  const std::vector<int64_t> cpu = {200, 400, 201, 102, 300, 500, 100, 700};
  const std::vector<int64_t> mem = {400, 700, 200, 201, 102, 100, 300, 500};
  for (int64_t n : {0, 1, 5, 6, 7, 8, 20}) {
    testing::TempCopy fresh(hostData("proc-top"));  // each collection moves the second samples in
    options_.paths.proc_root = fresh.path();
    auto cut = collect(defaults(), n);
    // Eight processes pass the filters, so a cut of 20 lists all eight and a cut of 0 lists none.
    const auto k = static_cast<std::ptrdiff_t>(std::min<int64_t>(n, 8));
    EXPECT_EQ(pids(cut.TopProcessesCPU), std::vector<int64_t>(cpu.begin(), cpu.begin() + k)) << n;
    EXPECT_EQ(pids(cut.TopProcessesMemory), std::vector<int64_t>(mem.begin(), mem.begin() + k)) << n;
  }
  // tree_ has not yet been sampled in this test, so its second samples are still waiting in
  // stat.after.
  options_.paths.proc_root = tree_.path();
  auto top = collect(defaults(), 2);
  // Units come from the two listed processes only.
  ASSERT_EQ(top.TopSystemdUnitsCPU.size(), 1u);
  // Of the two listed processes, 200 has no unit and 400 is in app.service, so exactly one unit
  // remains.
  EXPECT_EQ(top.TopSystemdUnitsCPU[0].Unit, "app.service");
}

TEST_F(HostResourceTopFixture, SettingsThatWidenTheList) {
  auto s = defaults();
  s.ignore_kernel_threads = false;
  s.ignore_processes = {"KWORKER/0:1-EVENTS"};  // equality ignoring case
  s.min_cpu_percent = 0;
  s.min_memory_percent = 0;
  // A cut of 100 hides nothing; sorting turns both sides into sets. Kernel threads 1, 2 and 1000
  // and the low-use 101 now appear, while 15 is removed by the single pattern and 600 is absent as
  // before.
  auto top = collect(s, 100);
  auto listed = pids(top.TopProcessesCPU);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<int64_t>{1, 2, 100, 101, 102, 200, 201, 300, 400, 500, 700, 1000}));
}

TEST_F(HostResourceTopFixture, CommandLineShapes) {
  struct Case {
    bool include;
    int64_t max;
    const char* java;
    const char* worker;
  };
  // A max of 10 keeps 7 characters and adds "..." for 10 in all. A max of 21 cuts java to 18 plus
  // "...", and the 21-character worker line fits whole. A max of 3 leaves both whole, and without
  // include_cmdline only the process name is kept.
  const Case cases[] = {
      {true, 180, "java -Xmx4g -jar /opt/app/app.jar --spring.profiles.active=production", "nginx: worker process"},
      {true, 3, "java -Xmx4g -jar /opt/app/app.jar --spring.profiles.active=production", "nginx: worker process"},
      {true, 10, "java -X...", "nginx: ..."},
      {true, 21, "java -Xmx4g -jar /...", "nginx: worker process"},
      {false, 180, "java", "nginx"},
  };
  for (const auto& c : cases) {
    testing::TempCopy tree(hostData("proc-top"));
    ResourceTopOptions opts;
    opts.paths.proc_root = tree.path();
    // A pause that moves nothing: both samples read the same stat files.
    opts.sleep = [](const core::Context&, std::chrono::nanoseconds) -> core::Status { return {}; };
    auto s = defaults();
    s.include_cmdline = c.include;
    s.cmdline_max_length = c.max;
    s.min_cpu_percent = 0;  // identical samples: no CPU shares, list by memory
    auto top = CollectTopProcesses(kNoCancel, 20, kFixtureMemory, s, config::CollectorRaw{}, opts);
    const ProcessInfo* java = find(top.TopProcessesMemory, 400);
    const ProcessInfo* worker = find(top.TopProcessesMemory, 102);
    ASSERT_TRUE(java && worker);
    EXPECT_EQ(java->Cmdline, c.java) << c.max;
    EXPECT_EQ(worker->Cmdline, c.worker) << c.max;
    // A max of 3 or less leaves the text uncut, so the length bound is checked only above 3.
    if (c.max > 3) {
      EXPECT_LE(static_cast<int64_t>(java->Cmdline.size()), c.max);
    }
  }
}

TEST_F(HostResourceTopFixture, ContainerMetadataFromTheEngine) {
  auto s = defaults();
  config::CollectorRaw docker;
  docker.socket = "/run/test.sock";
  std::string seenSocket;
  // Replaces the engine lookup; it receives the resource-top settings and the separate Docker
  // settings given to the collector.
  options_.resolveDockerContainerMetadata = [&](const core::Context&, const config::CollectorRaw& settings,
                                                const config::CollectorRaw& d) {
    EXPECT_TRUE(settings.collect_docker_containers);
    seenSocket = d.socket;
    DockerContainerMetadata m;
    m[kContainerA] = dockerContainerMeta{"web", "", "web"};
    // The same entry under the full ID and its first 12 characters, so either form of the ID finds
    // it.
    m[kContainerA.substr(0, 12)] = m[kContainerA];
    return m;
  };
  auto top = CollectTopProcesses(kNoCancel, 10, kFixtureMemory, s, docker, options_);
  EXPECT_EQ(seenSocket, "/run/test.sock");
  const ProcessInfo* app = find(top.TopProcessesCPU, 200);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->ContainerName, "web");
  // The service name is empty in the metadata and stays empty in the record.
  EXPECT_EQ(app->DockerService, "");
  EXPECT_EQ(app->DockerTask, "web");
  ASSERT_EQ(top.TopContainersCPU.size(), 1u);
  EXPECT_EQ(top.TopContainersCPU[0].ContainerName, "web");
  EXPECT_EQ(top.TopContainersCPU[0].SwarmTask, "web");
  Json j = to_json(top.TopContainersCPU[0]);
  // Empty fields are left out of the JSON instead of written as empty strings.
  EXPECT_FALSE(j.contains("swarm_service"));
  Json pj = to_json(*app);
  EXPECT_FALSE(pj.contains("docker_service"));
  EXPECT_EQ(pj["docker_swarm_task"], "web");
}

// Without a replacement the pause waits on the context: shutdown ends it, even when the setting asks
// for longer than the clock can count, and the half-taken sample is dropped.
TEST(HostResourceTop, PauseEndsWithTheContext) {
  testing::TempCopy tree(hostData("proc-top"));
  ResourceTopOptions opts;
  opts.paths.proc_root = tree.path();
  auto s = defaults();
  // INT64_MAX seconds cannot be held in nanoseconds; the pause must still end through the context.
  s.sample_seconds = INT64_MAX;
  auto [ctx, cancel] = core::Context::with_cancel(core::Context::background());
  // The context is cancelled before the call, so the pause returns at once.
  cancel();
  auto top = CollectTopProcesses(ctx, 10, kFixtureMemory, s, config::CollectorRaw{}, opts);
  // Both lists are empty: the first sample is thrown away instead of being ranked alone.
  EXPECT_TRUE(top.TopProcessesCPU.empty());
  EXPECT_TRUE(top.TopProcessesMemory.empty());
}

TEST(HostResourceTop, UnreadableProcGivesEmptySnapshot) {
  ResourceTopOptions opts;
  // A proc root that does not exist makes the first sample fail.
  opts.paths.proc_root = hostData("does-not-exist");
  bool paused = false;
  opts.sleep = [&](const core::Context&, std::chrono::nanoseconds) -> core::Status {
    paused = true;
    return {};
  };
  auto top = CollectTopProcesses(kNoCancel, 10, kFixtureMemory, defaults(), config::CollectorRaw{}, opts);
  EXPECT_TRUE(top.TopProcessesCPU.empty());
  EXPECT_TRUE(top.TopProcessesMemory.empty());
  // The pause is never asked for when there is nothing to sample.
  EXPECT_FALSE(paused);
}

TEST(HostResourceTop, ProcStatParsing) {
  struct Case {
    const char* text;
    double ticks;
    const char* error;
  };
  // The ticks are the sum of fields 14 to 17, counting the PID as field 1 and the name as field 2:
  // 10+20+30+40 gives 100 in the first case. Only three of the four present reads as "stat too
  // short". "+1", "1e1" and a 20-digit value read as numbers, giving 1+2+10 plus the large value.
  const Case cases[] = {
      {"42 (bash) S 1 42 42 0 -1 0 0 0 0 0 10 20 30 40 20 0 1 0 100 1000 5", 100, ""},
      {"42 (a) b) c) R 1 42 42 0 -1 0 0 0 0 0 1 2 3 4", 10, ""},  // the last ")" ends the name
      {"42 (x) S 1 42 42 0 -1 0 0 0 0 0 1 2 3 x", 6, ""},         // a non-number counts as 0
      {"42 bash S 1 2 3", 0, "invalid stat format"},
      {"42 (bash)", 0, "invalid stat format"},
      {"42 (bash) ", 0, "invalid stat format"},
      {"42 (bash) S 1 42 42 0 -1 0 0 0 0 0 10 20 30", 0, "stat too short"},
      // A name with ") " and runs of spaces; fields apart by several blanks; the kernel's newline.
      {"42 (a ) b  c) d) S 1 42 42 0 -1 0 0 0 0 0 1 2 3 4 20 0 1 0 5 4096 77\n", 10, ""},
      {"42 (x) S  1\t42 42 0 -1 0 0 0 0 0   10 20\t\t30 40", 100, ""},
      {"42 (x) S 1 42 42 0 -1 0 0 0 0 0 +1 2 1e1 12345678901234567890", 12345678901234567890.0 + 13, ""},
      {"42 (x)  S 1 42 42 0 -1 0 0 0 0 0 10 20 30", 0, "stat too short"},  // a blank is no field
  };
  for (const auto& c : cases) {
    auto v = parseProcStat(c.text);
    if (*c.error) {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().message(), c.error);
    } else {
      ASSERT_TRUE(v) << c.text << ": " << v.error().message();
      EXPECT_DOUBLE_EQ(*v, c.ticks) << c.text;
    }
  }
  double rss = 0;
  // The optional second argument receives field 24, here 77; when the line stops before that field
  // it is set to -1.
  ASSERT_TRUE(parseProcStat("1 (x) S 1 1 1 0 -1 0 0 0 0 0 1 1 1 1 20 0 1 0 5 4096 77", &rss));
  EXPECT_EQ(rss, 77);
  ASSERT_TRUE(parseProcStat("1 (x) S 1 1 1 0 -1 0 0 0 0 0 1 1 1 1", &rss));
  EXPECT_EQ(rss, -1);
  ASSERT_TRUE(parseProcStat("1 (a) (b) ) S 1 1 1 0 -1 0 0 0 0 0 1 1 1 1 20 0 1 0 5 4096 77 0 0\n", &rss));
  EXPECT_EQ(rss, 77);

  // The test's own process always has a stat file to read.
  auto self = readProcSample(::getpid());
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_GE(*self, 0);
  auto gone = readProcSample(999999999);
  ASSERT_FALSE(gone);
  // The error names the path opened, followed by the system message in lower case.
  EXPECT_EQ(gone.error().message(), "open /proc/999999999/stat: no such file or directory");
}

TEST(HostResourceTop, FormatBytesHuman) {
  struct Case {
    double bytes;
    const char* text;
  };
  // Under 1024 whole bytes are shown; KiB and MiB get one decimal and GiB two. 1048575 prints as
  // 1024.0 KiB because the unit is picked before rounding.
  const Case cases[] = {
      {0, "0 B"},           {1023, "1023 B"},           {1024, "1.0 KiB"},        {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"},    {1073741823, "1024.0 MiB"}, {1073741824, "1.00 GiB"},
      {5.5 * 1073741824, "5.50 GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatBytesHuman(c.bytes), c.text) << c.bytes;
}

TEST(HostResourceTop, PatternsAndKernelThreads) {
  const config::StringList defaultsList = {"kthreadd", "kworker/*", "ksoftirqd/*", "rcu_*"};
  struct Case {
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"kworker/0:1-events", true}, {"kworker/u8:2", true}, {"kworker", false},  {"ksoftirqd/3", true},
      {"rcu_sched", true},          {"KTHREADD", true},     {"nginx", false},     {"  ", false},
      {"", false},                  {" kthreadd ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesAnyPattern(c.name, defaultsList), c.match) << c.name;
  // A malformed pattern only matches by equality.
  EXPECT_TRUE(matchesAnyPattern("[x", {"[X"}));
  EXPECT_FALSE(matchesAnyPattern("x", {"[x"}));
  // Empty and blank patterns match nothing.
  EXPECT_FALSE(matchesAnyPattern("nginx", {"", "  "}));

  // PIDs 1 and 2 count as kernel threads whatever their names; other PIDs count only with a fully
  // bracketed name after trimming.
  EXPECT_TRUE(isKernelThread(1, "systemd"));
  EXPECT_TRUE(isKernelThread(2, "kthreadd"));
  EXPECT_FALSE(isKernelThread(3, "rcu_gp"));
  EXPECT_TRUE(isKernelThread(77, " [kswapd0] "));
  EXPECT_FALSE(isKernelThread(77, "[kswapd0"));
}

TEST(HostResourceTop, UserLookup) {
  // Unknown UIDs and text that is not a number come back unchanged.
  EXPECT_EQ(lookupUserName("0"), "root");
  EXPECT_EQ(lookupUserName("4000000"), "4000000");
  EXPECT_EQ(lookupUserName("abc"), "abc");
}

TEST(HostResourceTop, Aggregation) {
  // Builds a record whose name and command line come from the PID; the container name is set only
  // when a container ID is given.
  auto p = [](int64_t pid, double cpu, double rss, const char* unit, const char* container) {
    ProcessInfo i;
    i.PID = pid;
    i.Name = "n" + std::to_string(pid);
    i.Cmdline = "cmd " + std::to_string(pid);
    i.CPUPercent = cpu;
    i.MemoryRSS = rss;
    i.SystemdUnit = unit;
    i.ContainerID = container;
    i.ContainerName = container[0] ? std::string("name-") + container : "";
    return i;
  };
  // " a.service " is trimmed and merges with "a.service"; process 6 has neither a unit nor a
  // container.
  std::vector<ProcessInfo> ranked = {
      p(1, 50, 100, " a.service ", "c1"), p(2, 40, 5000, "b.service", "c2"), p(3, 30, 100, "a.service", "c1"),
      p(4, 20, 100, "a.service", ""),     p(5, 10, 100, "a.service", "c1"), p(6, 5, 100, "", ""),
  };
  // a.service gathers PIDs 1, 3, 4 and 5: CPU 50+30+20+10 = 110 and memory 4 × 100 = 400 B.
  // TopPIDs keeps the first three by CPU, and MainProcess and CmdlineSample come from PID 1, the
  // top member.
  auto units = aggregateSystemdUnits(ranked, 10, true);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].Unit, "a.service");
  EXPECT_EQ(units[0].ProcessesCount, 4);
  EXPECT_DOUBLE_EQ(units[0].CPUPercent, 110);
  EXPECT_EQ(units[0].TopPIDs, (std::vector<int64_t>{1, 3, 4}));
  EXPECT_EQ(units[0].MainProcess, "n1");
  EXPECT_EQ(units[0].CmdlineSample, "cmd 1");
  EXPECT_EQ(units[0].MemoryRSSHuman, "400 B");
  // Ranked by memory with a limit of 1, b.service's 5000 bytes beats a.service's 400.
  auto byMem = aggregateSystemdUnits(ranked, 1, false);
  ASSERT_EQ(byMem.size(), 1u);
  EXPECT_EQ(byMem[0].Unit, "b.service");
  EXPECT_TRUE(aggregateSystemdUnits(ranked, 0, true).empty());

  // c1 gathers PIDs 1, 3 and 5: CPU 50+30+10 = 90; PID 4 has no container and is left out.
  auto containers = aggregateContainers(ranked, 10, true);
  ASSERT_EQ(containers.size(), 2u);
  EXPECT_EQ(containers[0].ContainerID, "c1");
  EXPECT_EQ(containers[0].ProcessesCount, 3);
  EXPECT_DOUBLE_EQ(containers[0].CPUPercent, 90);
  EXPECT_EQ(containers[0].ContainerName, "name-c1");
  auto containersByMem = aggregateContainers(ranked, 10, false);
  EXPECT_EQ(containersByMem[0].ContainerID, "c2");
}

TEST(HostResourceTop, Checks) {
  auto s = defaults();
  HostSnapshot snap;
  ProcessInfo heavy;
  heavy.PID = 7;
  heavy.CPUPercent = 95.0;
  heavy.MemoryPercent = 79.9;
  snap.ResourceTop.TopProcessesCPU = {heavy};
  snap.ResourceTop.TopProcessesMemory = {heavy};

  s.alert_cpu_process_percent = 99;  // the fixed 95 still makes it critical
  s.alert_memory_process_percent = 80;
  auto checks = BuildResourceTopChecks(kT, snap.ResourceTop, s);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].check_name, "resource_top_cpu");
  // 95 % CPU is critical even though the configured alert is 99.
  EXPECT_EQ(checks[0].state, "critical");
  EXPECT_EQ(checks[0].output, "Top consumidores de CPU coletados (1 processos)");
  EXPECT_EQ(checks[0].source, "pexil-agent");
  EXPECT_EQ(checks[0].checked_at, kT);
  EXPECT_EQ(checks[1].check_name, "resource_top_memory");
  EXPECT_EQ(checks[1].state, "ok");
  EXPECT_EQ(checks[1].output, "Top consumidores de memoria coletados (1 processos)");
  EXPECT_EQ(checks[0].evidence["max_process_cpu_percent"], 95.0);
  EXPECT_EQ(checks[1].evidence["max_process_memory_percent"], 79.9);
  EXPECT_EQ(checks[0].evidence["top_processes_cpu"][0]["pid"], 7);

  struct Case {
    double cpu, mem;
    const char* cpuState;
    const char* memState;
  };
  // The default thresholds are inclusive: 80 and 50 give warnings, 79.9 and 49.9 stay ok. 94.9 %
  // CPU is still a warning, and 80 % memory is critical.
  const Case cases[] = {
      {80, 50, "warning", "warning"}, {79.9, 49.9, "ok", "ok"}, {94.9, 80, "warning", "critical"},
  };
  s = defaults();
  for (const auto& c : cases) {
    heavy.CPUPercent = c.cpu;
    heavy.MemoryPercent = c.mem;
    snap.ResourceTop.TopProcessesCPU = {heavy};
    snap.ResourceTop.TopProcessesMemory = {heavy};
    auto r = BuildResourceTopChecks(kT, snap.ResourceTop, s);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].state, c.cpuState) << c.cpu;
    EXPECT_EQ(r[1].state, c.memState) << c.mem;
  }

  // Only alerts are sent when asked so.
  s.send_even_without_alert = false;
  heavy.CPUPercent = 10;
  heavy.MemoryPercent = 10;
  snap.ResourceTop.TopProcessesCPU = {heavy};
  snap.ResourceTop.TopProcessesMemory = {heavy};
  // Nothing reaches a threshold, so no check is produced.
  EXPECT_TRUE(BuildResourceTopChecks(kT, snap.ResourceTop, s).empty());
  heavy.MemoryPercent = 60;
  snap.ResourceTop.TopProcessesMemory = {heavy};
  // A memory alert alone brings both checks back.
  EXPECT_EQ(BuildResourceTopChecks(kT, snap.ResourceTop, s).size(), 2u);

  // Not switched on ("auto" ends as "false"): nothing.
  s.enabled = "auto";
  EXPECT_TRUE(BuildResourceTopChecks(kT, snap.ResourceTop, s).empty());
  s.enabled = "";
  EXPECT_TRUE(BuildResourceTopChecks(kT, snap.ResourceTop, s).empty());
}

TEST(HostResourceTop, ChecksOfAnEmptySnapshot) {
  auto checks = BuildResourceTopChecks(kT, ResourceTopSnapshot{}, defaults());
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].state, "ok");
  EXPECT_EQ(checks[0].output, "Top consumidores de CPU coletados (0 processos)");
  EXPECT_EQ(checks[1].output, "Top consumidores de memoria coletados (0 processos)");
  // sorted_keys gives a fixed key order for the string comparison; the empty lists appear as null.
  auto cpu = core::encode_json(core::sorted_keys(checks[0].evidence));
  ASSERT_TRUE(cpu);
  EXPECT_EQ(*cpu,
            R"({"max_process_cpu_percent":0,"resource":"resource_top_cpu","top_containers_cpu":null,)"
            R"("top_processes_cpu":null,"top_systemd_units_cpu":null})");
  auto mem = core::encode_json(core::sorted_keys(checks[1].evidence));
  EXPECT_EQ(*mem,
            R"({"max_process_memory_percent":0,"resource":"resource_top_memory","top_containers_memory":null,)"
            R"("top_processes_memory":null,"top_systemd_units_memory":null})");
}

TEST(HostResourceTop, RecordJson) {
  ProcessInfo p;
  p.PID = 42;
  p.User = "";
  p.Name = "sleep";
  p.Cmdline = "sleep 30";
  p.MemoryRSSHuman = "0 B";
  // user, name and cmdline stay in the JSON even when empty, while unset optional fields such as
  // ppid are left out.
  EXPECT_EQ(*core::encode_json(to_json(p)),
            R"({"pid":42,"user":"","name":"sleep","cmdline":"sleep 30","cpu_percent":0,"memory_rss_bytes":0,)"
            R"("memory_rss_human":"0 B","memory_percent":0})");
  p.PPID = 1;
  p.UserID = "1000";
  p.User = "alice";
  p.Comm = "sleep";
  p.State = "S (sleeping)";
  p.CPUPercent = 1.5;
  p.MemoryRSS = 1024;
  p.MemoryRSSHuman = "1.0 KiB";
  p.MemoryPercent = 0.25;
  p.VirtualMemory = 8192;
  p.Threads = 1;
  p.SystemdUnit = "x.service";
  p.ContainerID = "c";
  p.ContainerName = "n";
  p.DockerService = "s";
  p.DockerTask = "t";
  EXPECT_EQ(*core::encode_json(to_json(p)),
            R"j({"pid":42,"ppid":1,"uid":"1000","user":"alice","name":"sleep","comm":"sleep","cmdline":"sleep 30",)j"
            R"j("state":"S (sleeping)","cpu_percent":1.5,"memory_rss_bytes":1024,"memory_rss_human":"1.0 KiB",)j"
            R"j("memory_percent":0.25,"virtual_memory_bytes":8192,"threads":1,"systemd_unit":"x.service",)j"
            R"j("container_id":"c","container_name":"n","docker_service":"s","docker_swarm_task":"t"})j");

  // Fields in order: unit, process count, CPU, RSS bytes, human size, top PIDs, then two empty
  // strings that do not appear in the JSON.
  SystemdUnitInfo u{"a.service", 2, 1.5, 2048, "2.0 KiB", {5, 6}, "", ""};
  EXPECT_EQ(*core::encode_json(to_json(u)),
            R"({"unit":"a.service","processes_count":2,"cpu_percent":1.5,"memory_rss_bytes":2048,)"
            R"("memory_rss_human":"2.0 KiB","top_pids":[5,6]})");
  ContainerTopInfo c{"abc", "", "", "", 1, 0, 0, "0 B"};
  EXPECT_EQ(*core::encode_json(to_json(c)),
            R"({"container_id":"abc","processes_count":1,"cpu_percent":0,"memory_rss_bytes":0,"memory_rss_human":"0 B"})");

  ResourceTopSnapshot snap;
  // An empty snapshot still writes both process lists, as null, and omits the grouped lists.
  EXPECT_EQ(*core::encode_json(to_json(snap)), R"({"top_processes_cpu":null,"top_processes_memory":null})");
  snap.TopProcessesCPU = {p};
  snap.TopSystemdUnitsMem = {u};
  Json j = to_json(snap);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Keys keep their insertion order, and a grouped list appears only once it is set.
  EXPECT_EQ(keys, (std::vector<std::string>{"top_processes_cpu", "top_processes_memory", "top_systemd_units_memory"}));
}

// ---- the real /proc --------------------------------------------------------------------------

class SleepChildren {
 public:
  // Spawns n "sleep 30" children; only those started are recorded, so the test checks the count.
  explicit SleepChildren(int n) {
    for (int i = 0; i < n; ++i) {
      pid_t pid = 0;
      char arg0[] = "sleep";
      char arg1[] = "30";
      char* argv[] = {arg0, arg1, nullptr};
      if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
    }
  }
  // Kills each child and waits for it, so no zombie is left behind.
  ~SleepChildren() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
};

TEST(HostResourceTop, RealProcWithSleepChildren) {
  SleepChildren children(3);
  ASSERT_EQ(children.pids().size(), 3u);
  auto s = defaults();
  s.min_cpu_percent = 0;  // everything is listed
  s.min_memory_percent = 0;
  ResourceTopOptions opts;
  opts.sleep = [](const core::Context&, std::chrono::nanoseconds) -> core::Status {
    ::usleep(20000);
    return {};
  };
  // A cut of 100000 and a 1 GiB total keep every process listed.
  auto top = CollectTopProcesses(kNoCancel, 100000, 1024.0 * 1024 * 1024, s, config::CollectorRaw{}, opts);

  std::string me;
  // getpwuid can fail when the UID has no passwd entry; the user-name check is then skipped.
  if (struct passwd* pw = ::getpwuid(::getuid())) me = pw->pw_name;
  for (pid_t pid : children.pids()) {
    auto it = std::find_if(top.TopProcessesMemory.begin(), top.TopProcessesMemory.end(),
                           [pid](const ProcessInfo& p) { return p.PID == pid; });
    ASSERT_NE(it, top.TopProcessesMemory.end()) << pid;
    EXPECT_EQ(it->Name, "sleep");
    EXPECT_EQ(it->Cmdline, "sleep 30");
    // The children were spawned by the test process, so it is their parent.
    EXPECT_EQ(it->PPID, ::getpid());
    EXPECT_EQ(it->UserID, std::to_string(::getuid()));
    if (!me.empty()) {
      EXPECT_EQ(it->User, me);
    }
    EXPECT_GT(it->MemoryRSS, 0);
    EXPECT_GE(it->CPUPercent, 0);
  }
  // Both lists hold the same processes, ranked differently.
  EXPECT_EQ(top.TopProcessesCPU.size(), top.TopProcessesMemory.size());
  // Each list is ordered from largest to smallest by its own key.
  EXPECT_TRUE(std::is_sorted(top.TopProcessesMemory.begin(), top.TopProcessesMemory.end(),
                             [](const ProcessInfo& a, const ProcessInfo& b) { return a.MemoryRSS > b.MemoryRSS; }));
  EXPECT_TRUE(std::is_sorted(top.TopProcessesCPU.begin(), top.TopProcessesCPU.end(),
                             [](const ProcessInfo& a, const ProcessInfo& b) { return a.CPUPercent > b.CPUPercent; }));
}

}  // namespace
}  // namespace tamro::collectors

namespace tamro::collectors {
namespace {

// A real process whose command line carries secrets: the lists show it masked, and a cut of the
// masked text leaves no part of a secret either.
TEST(HostResourceTop, RealProcCommandLinesAreMasked) {
  // The child gets its own process group, so kill(-pid) reaches both sh and the sleep it starts.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // sh -c takes "redis-server" as $0 and the rest as arguments it never uses; they still appear in
  // its command line for the masking to act on.
  const char* args[] = {"sh", "-c", "sleep 30; exit 0", "redis-server", "--requirepass", "SECRET1",
                        "--password=SECRET2", "--authorization-mode=Webhook", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawnp(&pid, "sh", nullptr, &attr, const_cast<char**>(args), environ), 0);
  ::posix_spawnattr_destroy(&attr);
  struct Reap {
    pid_t pid;
    // Kills the whole group, then reaps sh.
    ~Reap() {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};

  // 180 fits the whole masked line; 60 forces a cut of the masked text.
  for (int64_t max : {180, 60}) {
    auto s = defaults();
    s.min_cpu_percent = 0;
    s.min_memory_percent = 0;
    s.cmdline_max_length = max;
    ResourceTopOptions opts;
    opts.sleep = [](const core::Context&, std::chrono::nanoseconds) -> core::Status { return {}; };
    auto top = CollectTopProcesses(kNoCancel, 100000, 1024.0 * 1024 * 1024, s, config::CollectorRaw{}, opts);
    for (const auto* list : {&top.TopProcessesCPU, &top.TopProcessesMemory}) {
      auto it = std::find_if(list->begin(), list->end(), [&](const ProcessInfo& p) { return p.PID == pid; });
      ASSERT_NE(it, list->end());
      EXPECT_EQ(it->Cmdline.find("SECRET"), std::string::npos) << it->Cmdline;
      if (max == 180) {
        EXPECT_EQ(it->Cmdline,
                  "sh -c sleep 30; exit 0 redis-server --requirepass [REDACTED] --password=[REDACTED] "
                  "--authorization-mode=Webhook");
      } else {
        // The cut is exactly 60 characters long and still shows no part of either secret.
        EXPECT_EQ(it->Cmdline.size(), 60u);
      }
    }
  }
}

}  // namespace
}  // namespace tamro::collectors
