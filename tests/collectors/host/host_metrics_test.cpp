/*
 * Tests how a HostSnapshot becomes metric samples and check results. ToMetricSamples emits 25 host
 * samples first, then 9 per filesystem and 10 per interface. Three gateway samples follow only
 * when a ping target is set, and the tests address samples by these offsets. ToCheckResults puts
 * filesystem checks before the cpu and memory checks, with inclusive thresholds: 80/90 for cpu and
 * memory, 85/90 for filesystems. Top-consumer lists are attached only to a check that is not ok,
 * and only when they have entries.
 */
#include "collectors/host/host_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamro::collectors {
namespace {

using core::Json;

const core::Time kT = core::Time::from_unix_nano(1'700'000'000'000'000'000);

// Builds a process with MemoryPercent derived from RSS (rss / 1e6), so 5e6 bytes reads as 5%.
ProcessInfo proc(int64_t pid, double cpu, double rss, const char* unit = "", const char* container = "") {
  ProcessInfo p;
  p.PID = pid;
  p.Name = "p" + std::to_string(pid);
  p.CPUPercent = cpu;
  p.MemoryRSS = rss;
  p.MemoryPercent = rss / 1e6;
  p.SystemdUnit = unit;
  p.ContainerID = container;
  return p;
}

TEST(HostMetricsSamples, EmptySnapshotGivesTheHostSamples) {
  // An all-zero snapshot still yields every host sample, each at 0 with empty labels; there are no
  // filesystems, interfaces or gateway entries.
  auto samples = ToMetricSamples(HostSnapshot{}, kT);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"host_uptime_seconds", "seconds"},     {"cpu_usage_percent", "percent"},
      {"cpu_user_percent", "percent"},        {"cpu_system_percent", "percent"},
      {"cpu_iowait_percent", "percent"},      {"cpu_steal_percent", "percent"},
      {"cpu_idle_percent", "percent"},        {"cpu_load1", "count"},
      {"cpu_load5", "count"},                 {"cpu_load15", "count"},
      {"cpu_cores", "count"},                 {"cpu_load_per_core", "ratio"},
      {"memory_total_bytes", "bytes"},        {"memory_available_bytes", "bytes"},
      {"memory_used_bytes", "bytes"},         {"memory_free_bytes", "bytes"},
      {"memory_buffers_bytes", "bytes"},      {"memory_cached_bytes", "bytes"},
      {"memory_sreclaimable_bytes", "bytes"}, {"memory_shmem_bytes", "bytes"},
      {"swap_total_bytes", "bytes"},          {"swap_used_bytes", "bytes"},
      {"swap_free_bytes", "bytes"},           {"memory_usage_percent", "percent"},
      {"swap_usage_percent", "percent"},
  };
  ASSERT_EQ(samples.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(samples[i].name, want[i].first);
    EXPECT_EQ(samples[i].unit, want[i].second) << want[i].first;
    EXPECT_EQ(samples[i].value, 0) << want[i].first;
    EXPECT_EQ(samples[i].labels, Json::object()) << want[i].first;
    EXPECT_EQ(samples[i].observed_at, kT);
  }
}

TEST(HostMetricsSamples, HostFiguresLandInTheirSamples) {
  HostSnapshot s;
  s.UptimeSeconds = 1;
  // The positional CPUInfo and MemInfoExtended values 2 to 25 must come out as samples 2 to 25 in
  // order, which pins the field order of both records against the sample table.
  s.CPU = CPUInfo{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  s.Memory = MemInfoExtended{13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
  auto samples = ToMetricSamples(s, kT);
  // Order of the sample table against the record fields.
  const std::vector<double> want = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
  std::vector<double> got;
  for (const auto& m : samples) got.push_back(m.value);
  // Memory record order is Total, Available, Used, Free, Buffers, Cached, SReclaimable, Shmem,
  // SwapTotal, SwapUsed, SwapFree, UsagePercent, SwapUsagePercent: the same order as the table.
  EXPECT_EQ(got, want);
}

TEST(HostMetricsSamples, FilesystemInterfaceAndGatewaySamples) {
  HostSnapshot s;
  FilesystemInfo fs;
  fs.Device = "/dev/sda1";
  fs.Mountpoint = "/";
  fs.FSType = "ext4";
  fs.UsedPct = 42;
  fs.InodesFree = 7;
  s.Filesystems.push_back(fs);
  InterfaceInfo in;
  in.Name = "eth0";
  in.MTU = 9000;
  in.Flags = "UBRM";
  in.SpeedMbps = 1000;
  in.Status = 1;
  s.Interfaces.push_back(in);
  InterfaceInfo lo;
  lo.Name = "lo";
  lo.MTU = 65536;
  s.Interfaces.push_back(lo);

  auto samples = ToMetricSamples(s, kT);
  // 25 host samples, 9 for the one filesystem, and 10 for each of the two interfaces.
  ASSERT_EQ(samples.size(), 25u + 9 + 20);
  const std::vector<std::pair<std::string, std::string>> fsWant = {
      {"filesystem_usage_percent", "percent"}, {"filesystem_total_bytes", "bytes"},
      {"filesystem_used_bytes", "bytes"},      {"filesystem_free_bytes", "bytes"},
      {"filesystem_available_bytes", "bytes"}, {"filesystem_inode_usage_percent", "percent"},
      {"filesystem_inodes_total", "count"},    {"filesystem_inodes_used", "count"},
      {"filesystem_inodes_free", "count"},
  };
  Json fsLabels = {{"mountpoint", "/"}, {"device", "/dev/sda1"}, {"fstype", "ext4"}};
  for (std::size_t i = 0; i < fsWant.size(); ++i) {
    EXPECT_EQ(samples[25 + i].name, fsWant[i].first);
    EXPECT_EQ(samples[25 + i].unit, fsWant[i].second);
    // Only the label keys are compared here; values are checked for specific samples below.
    EXPECT_EQ(core::sorted_keys(samples[25 + i].labels), core::sorted_keys(fsLabels));
  }
  // Sample 25 is the first filesystem sample (usage 42); sample 33 is its ninth (inodes free, 7).
  EXPECT_EQ(samples[25].value, 42);
  EXPECT_EQ(samples[33].value, 7);

  const std::vector<std::pair<std::string, std::string>> ifWant = {
      {"network_rx_bytes", "bytes"},    {"network_tx_bytes", "bytes"},   {"network_rx_packets", "count"},
      {"network_tx_packets", "count"},  {"network_rx_errors", "count"},  {"network_tx_errors", "count"},
      {"network_rx_drops", "count"},    {"network_tx_drops", "count"},   {"network_speed_mbps", "Mbps"},
      {"network_status", "status"},
  };
  for (std::size_t i = 0; i < ifWant.size(); ++i) {
    EXPECT_EQ(samples[34 + i].name, ifWant[i].first);
    EXPECT_EQ(samples[34 + i].unit, ifWant[i].second);
  }
  // Samples 42 and 43 are the ninth and tenth eth0 samples, speed and status, counted from offset
  // 34.
  EXPECT_EQ(samples[42].value, 1000);
  EXPECT_EQ(samples[43].value, 1);
  EXPECT_EQ(samples[34].labels["interface"], "eth0");
  // MTU becomes a string label, and flags are copied as given.
  EXPECT_EQ(samples[34].labels["mtu"], "9000");
  EXPECT_EQ(samples[34].labels["flags"], "UBRM");
  // Sample 44 = 34 + 10 starts the loopback interface; its unset flags give an empty label.
  EXPECT_EQ(samples[44].labels["mtu"], "65536");
  EXPECT_EQ(samples[44].labels["flags"], "");

  // Without a probe target there are no gateway samples; with one there are three.
  s.GatewayPing = GatewayPingInfo{"192.168.1.1", 1.5, 20, 0.5};
  samples = ToMetricSamples(s, kT);
  ASSERT_EQ(samples.size(), 25u + 9 + 20 + 3);
  // The gateway samples come last, at 25 + 9 + 20 = 54.
  EXPECT_EQ(samples[54].name, "network_gateway_ping_latency_ms");
  EXPECT_EQ(samples[54].unit, "ms");
  EXPECT_EQ(samples[54].value, 1.5);
  EXPECT_EQ(samples[55].name, "network_gateway_ping_loss_percent");
  EXPECT_EQ(samples[55].unit, "percent");
  EXPECT_EQ(samples[55].value, 20);
  EXPECT_EQ(samples[56].name, "network_gateway_ping_jitter_ms");
  EXPECT_EQ(samples[56].value, 0.5);
  EXPECT_EQ(samples[56].labels, (Json{{"target", "192.168.1.1"}}));
}

TEST(HostMetricsChecks, EmptySnapshotGivesTwoOkChecks) {
  auto checks = ToCheckResults(HostSnapshot{}, kT);
  // With no filesystems, there is no filesystem check, only cpu then memory.
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].check_name, "cpu_usage");
  EXPECT_EQ(checks[0].state, "ok");
  EXPECT_EQ(checks[0].output, "cpu usage below warning threshold");
  EXPECT_EQ(checks[0].source, "pexil-agent");
  EXPECT_EQ(checks[0].checked_at, kT);
  EXPECT_EQ(checks[0].evidence["consecutive_failures"], 0);
  EXPECT_EQ(checks[0].evidence["resource"], "cpu");
  EXPECT_EQ(checks[1].check_name, "memory_usage");
  EXPECT_EQ(checks[1].state, "ok");
  EXPECT_EQ(checks[1].output, "memory usage below warning threshold");
  EXPECT_EQ(checks[1].evidence["resource"], "memory");
}

TEST(HostMetricsChecks, FilesystemThresholds) {
  struct Case {
    double used;
    const char* state;
    const char* output;
    int failures;
  };
  // Warning starts exactly at 85 and critical exactly at 90. consecutive_failures is 3 for any
  // non-ok state and 0 when ok.
  const Case cases[] = {
      {84.99, "ok", "filesystem usage for /data below warning threshold", 0},
      {85.0, "warning", "filesystem usage for /data above 85%", 3},
      {89.99, "warning", "filesystem usage for /data above 85%", 3},
      {90.0, "critical", "filesystem usage for /data above 90%", 3},
      {100, "critical", "filesystem usage for /data above 90%", 3},
  };
  for (const auto& c : cases) {
    HostSnapshot s;
    s.PrimaryIP = "10.0.0.5";
    s.PrimaryIFace = "eth0";
    FilesystemInfo fs;
    fs.Device = "/dev/sdb1";
    fs.Mountpoint = "/data";
    fs.FSType = "xfs";
    fs.UsedPct = c.used;
    fs.TotalBytes = 1000;
    fs.UsedBytes = 900;
    fs.AvailableBytes = 50;
    s.Filesystems.push_back(fs);
    auto checks = ToCheckResults(s, kT);
    ASSERT_EQ(checks.size(), 3u);
    const auto& fc = checks[0];
    EXPECT_EQ(fc.check_name, "filesystem_usage");
    EXPECT_EQ(fc.state, c.state) << c.used;
    EXPECT_EQ(fc.output, c.output) << c.used;
    Json want = {
        {"consecutive_failures", c.failures}, {"host_ip", "10.0.0.5"}, {"primary_ip", "10.0.0.5"},
        {"primary_interface", "eth0"},        {"resource", "/data"},    {"mountpoint", "/data"},
        {"device", "/dev/sdb1"},              {"fstype", "xfs"},        {"usage_percent", c.used},
        {"total_bytes", 1000.0},              {"used_bytes", 900.0},    {"available_bytes", 50.0},
    };
    // Only the set of keys is compared, so the values in want are not asserted; host_ip and
    // primary_ip both appear alongside the interface.
    EXPECT_EQ(core::sorted_keys(fc.evidence), core::sorted_keys(want));
    EXPECT_EQ(checks[1].check_name, "cpu_usage");
    EXPECT_EQ(checks[2].check_name, "memory_usage");
  }
}

TEST(HostMetricsChecks, CPUAndMemoryThresholds) {
  struct Case {
    double usage;
    const char* state;
    const char* cpuOutput;
    const char* memOutput;
  };
  // The same inclusive 80 and 90 cut-offs apply to cpu and memory, so one usage value drives both
  // checks.
  const Case cases[] = {
      {79.99, "ok", "cpu usage below warning threshold", "memory usage below warning threshold"},
      {80, "warning", "cpu usage above 80%", "memory usage above 80%"},
      {89.99, "warning", "cpu usage above 80%", "memory usage above 80%"},
      {90, "critical", "cpu usage above 90%", "memory usage above 90%"},
  };
  for (const auto& c : cases) {
    HostSnapshot s;
    s.CPU.UsagePercent = c.usage;
    s.Memory.UsagePercent = c.usage;
    auto checks = ToCheckResults(s, kT);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].state, c.state);
    EXPECT_EQ(checks[0].output, c.cpuOutput);
    EXPECT_EQ(checks[1].state, c.state);
    EXPECT_EQ(checks[1].output, c.memOutput);
  }
}

TEST(HostMetricsChecks, EvidenceKeys) {
  HostSnapshot s;
  s.CPU = CPUInfo{50, 30, 10, 5, 1, 50, 1.5, 1.0, 0.5, 4, 0.375};
  s.Memory = MemInfoExtended{1000, 600, 400, 300, 50, 200, 20, 10, 100, 25, 75, 40, 25};
  auto checks = ToCheckResults(s, kT);
  Json cpu = {
      {"consecutive_failures", 0}, {"host_ip", ""},        {"primary_ip", ""},        {"primary_interface", ""},
      {"resource", "cpu"},         {"usage_percent", 50.0}, {"user_percent", 30.0},    {"system_percent", 10.0},
      {"iowait_percent", 5.0},     {"steal_percent", 1.0}, {"idle_percent", 50.0},    {"load1", 1.5},
      {"load5", 1.0},              {"load15", 0.5},        {"cpu_cores", 4.0},        {"load_per_core", 0.375},
  };
  EXPECT_EQ(core::sorted_keys(checks[0].evidence), core::sorted_keys(cpu));
  Json mem = {
      {"consecutive_failures", 0},      {"host_ip", ""},
      {"primary_ip", ""},               {"primary_interface", ""},
      {"resource", "memory"},           {"usage_percent", 40.0},
      {"memory_total_bytes", 1000.0},   {"memory_available_bytes", 600.0},
      {"memory_used_bytes", 400.0},     {"memory_free_bytes", 300.0},
      {"memory_buffers_bytes", 50.0},   {"memory_cached_bytes", 200.0},
      {"swap_total_bytes", 100.0},      {"swap_used_bytes", 25.0},
      {"swap_usage_percent", 25.0},
  };
  // Memory evidence omits several snapshot fields, such as sreclaimable, shmem and swap free, that
  // do appear as samples.
  EXPECT_EQ(core::sorted_keys(checks[1].evidence), core::sorted_keys(mem));
}

TEST(HostMetricsChecks, TopListsOnlyWhenNotOk) {
  HostSnapshot s;
  s.ResourceTop.TopProcessesCPU = {proc(10, 60, 100, "nginx.service", "")};
  s.ResourceTop.TopProcessesMemory = {proc(11, 1, 5e6)};
  // Aggregates the CPU process list by systemd unit, so nginx.service appears as a top unit for
  // cpu.
  s.ResourceTop.TopSystemdUnitsCPU = aggregateSystemdUnits(s.ResourceTop.TopProcessesCPU, 10, true);
  s.ResourceTop.TopContainersMemory = {ContainerTopInfo{"c1", "web", "", "web", 1, 1, 5e6, "4.8 MiB"}};

  s.CPU.UsagePercent = 95;
  s.Memory.UsagePercent = 85;
  auto checks = ToCheckResults(s, kT);
  const Json& cpu = checks[0].evidence;
  EXPECT_EQ(checks[0].state, "critical");
  ASSERT_TRUE(cpu.contains("top_processes_cpu"));
  EXPECT_EQ(cpu["top_processes_cpu"][0]["pid"], 10);
  ASSERT_TRUE(cpu.contains("top_systemd_units"));
  EXPECT_EQ(cpu["top_systemd_units"][0]["unit"], "nginx.service");
  EXPECT_FALSE(cpu.contains("top_containers_cpu"));  // empty list left out
  const Json& mem = checks[1].evidence;
  EXPECT_EQ(checks[1].state, "warning");
  ASSERT_TRUE(mem.contains("top_processes_memory"));
  // Only the CPU unit list is set, and memory evidence never shows it.
  EXPECT_FALSE(mem.contains("top_systemd_units"));
  ASSERT_TRUE(mem.contains("top_containers_memory"));
  EXPECT_EQ(mem["top_containers_memory"][0]["container_name"], "web");

  s.CPU.UsagePercent = 70;
  s.Memory.UsagePercent = 70;
  // At 70%, both checks are ok, so every top list is left out even though the lists are filled.
  checks = ToCheckResults(s, kT);
  for (const char* key : {"top_processes_cpu", "top_systemd_units", "top_containers_cpu"})
    EXPECT_FALSE(checks[0].evidence.contains(key)) << key;
  for (const char* key : {"top_processes_memory", "top_systemd_units", "top_containers_memory"})
    EXPECT_FALSE(checks[1].evidence.contains(key)) << key;

  // A busy host whose resource top found nothing attaches nothing.
  HostSnapshot busy;
  busy.CPU.UsagePercent = 99;
  busy.ResourceTop.TopSystemdUnitsCPU = s.ResourceTop.TopSystemdUnitsCPU;
  checks = ToCheckResults(busy, kT);
  // The unit list alone is not attached: with no top CPU processes, top_systemd_units is left out
  // too.
  EXPECT_FALSE(checks[0].evidence.contains("top_systemd_units"));
}

}  // namespace
}  // namespace tamro::collectors
