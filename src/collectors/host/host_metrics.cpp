/*
 * Turns one HostSnapshot into the metric samples and health checks sent to the backend.
 * ToMetricSamples emits the fixed host samples, then samples per filesystem and per interface
 * labelled by their identity, then the gateway samples. ToCheckResults grades filesystem, CPU and
 * memory usage with levelState against fixed thresholds, and builds each check's evidence on
 * commonEvidence. HostSwitches removes single samples and whole checks, and every output carries
 * the time the caller passes in.
 */
#include "collectors/host/host_metrics.h"

#include <fmt/format.h>

namespace tamro::collectors {

using core::CheckResult;
using core::MetricSample;
using core::Json;

namespace {

constexpr const char* kSource = "pexil-agent";

// Thresholds are inclusive. With warning 85 and critical 90, 84.9 is "ok", 85 is "warning" and 90
// is "critical". The critical test comes first, so a critical value is never reported as a
// warning.
std::string levelState(double value, double warning, double critical) {
  if (value >= critical) return "critical";
  if (value >= warning) return "warning";
  return "ok";
}

// Evidence shared by every check. consecutive_failures is 0 for "ok" and 3 for any other state,
// and the primary IP is written under both "host_ip" and "primary_ip".
Json commonEvidence(const HostSnapshot& s, const std::string& state, const std::string& resource) {
  Json e = Json::object();
  e["consecutive_failures"] = state == "ok" ? 0 : 3;
  e["host_ip"] = s.PrimaryIP;
  e["primary_ip"] = s.PrimaryIP;
  e["primary_interface"] = s.PrimaryIFace;
  e["resource"] = resource;
  return e;
}

}  // namespace

std::vector<MetricSample> ToMetricSamples(const HostSnapshot& s, core::Time t, const HostSwitches& on) {
  std::vector<MetricSample> out;
  // The capacity is the most samples this function can add: 25 host samples, nine per filesystem,
  // ten per interface and three gateway samples.
  out.reserve(25 + 9 * s.Filesystems.size() + 10 * s.Interfaces.size() + 3);
  // Every sample gets the same observation time t, and the labels object is copied into each
  // sample.
  auto add = [&](const char* name, double value, const char* unit, const Json& labels) {
    out.push_back(MetricSample{name, value, unit, labels, t});
  };
  const Json none = Json::object();
  const auto& c = s.CPU;
  const auto& m = s.Memory;
  // A switch removes only the sample it guards; the other CPU and memory samples are always
  // emitted.
  if (on.host) add("host_uptime_seconds", s.UptimeSeconds, "seconds", none);
  if (on.cpu) add("cpu_usage_percent", c.UsagePercent, "percent", none);
  add("cpu_user_percent", c.UserPercent, "percent", none);
  add("cpu_system_percent", c.SystemPercent, "percent", none);
  add("cpu_iowait_percent", c.IOWaitPercent, "percent", none);
  add("cpu_steal_percent", c.StealPercent, "percent", none);
  add("cpu_idle_percent", c.IdlePercent, "percent", none);
  add("cpu_load1", c.Load1, "count", none);
  add("cpu_load5", c.Load5, "count", none);
  add("cpu_load15", c.Load15, "count", none);
  add("cpu_cores", c.Cores, "count", none);
  add("cpu_load_per_core", c.LoadPerCore, "ratio", none);
  if (on.memory) add("memory_total_bytes", m.Total, "bytes", none);
  add("memory_available_bytes", m.Available, "bytes", none);
  add("memory_used_bytes", m.Used, "bytes", none);
  if (on.memory) add("memory_free_bytes", m.Free, "bytes", none);
  add("memory_buffers_bytes", m.Buffers, "bytes", none);
  add("memory_cached_bytes", m.Cached, "bytes", none);
  add("memory_sreclaimable_bytes", m.SReclaimable, "bytes", none);
  add("memory_shmem_bytes", m.Shmem, "bytes", none);
  add("swap_total_bytes", m.SwapTotal, "bytes", none);
  add("swap_used_bytes", m.SwapUsed, "bytes", none);
  add("swap_free_bytes", m.SwapFree, "bytes", none);
  if (on.memory) add("memory_usage_percent", m.UsagePercent, "percent", none);
  add("swap_usage_percent", m.SwapUsagePercent, "percent", none);

  for (const auto& fs : s.Filesystems) {
    Json labels = Json::object();
    labels["mountpoint"] = fs.Mountpoint;
    labels["device"] = fs.Device;
    labels["fstype"] = fs.FSType;
    if (on.filesystem) add("filesystem_usage_percent", fs.UsedPct, "percent", labels);
    add("filesystem_total_bytes", fs.TotalBytes, "bytes", labels);
    add("filesystem_used_bytes", fs.UsedBytes, "bytes", labels);
    add("filesystem_free_bytes", fs.FreeBytes, "bytes", labels);
    add("filesystem_available_bytes", fs.AvailableBytes, "bytes", labels);
    add("filesystem_inode_usage_percent", fs.InodeUsedPct, "percent", labels);
    add("filesystem_inodes_total", fs.InodesTotal, "count", labels);
    add("filesystem_inodes_used", fs.InodesUsed, "count", labels);
    add("filesystem_inodes_free", fs.InodesFree, "count", labels);
  }

  for (const auto& in : s.Interfaces) {
    Json labels = Json::object();
    labels["interface"] = in.Name;
    // The MTU becomes a label string with no decimals, so 1500.0 becomes "1500".
    labels["mtu"] = fmt::format("{:.0f}", in.MTU);
    labels["flags"] = in.Flags;
    add("network_rx_bytes", in.RxBytes, "bytes", labels);
    add("network_tx_bytes", in.TxBytes, "bytes", labels);
    add("network_rx_packets", in.RxPackets, "count", labels);
    add("network_tx_packets", in.TxPackets, "count", labels);
    add("network_rx_errors", in.RxErrors, "count", labels);
    add("network_tx_errors", in.TxErrors, "count", labels);
    add("network_rx_drops", in.RxDrops, "count", labels);
    add("network_tx_drops", in.TxDrops, "count", labels);
    add("network_speed_mbps", in.SpeedMbps, "Mbps", labels);
    add("network_status", in.Status, "status", labels);
  }

  const auto& g = s.GatewayPing;
  // An empty target means the probe produced nothing. In that case no gateway samples are emitted,
  // rather than zeros.
  if (!g.Target.empty()) {
    Json labels = Json::object();
    labels["target"] = g.Target;
    add("network_gateway_ping_latency_ms", g.LatencyMs, "ms", labels);
    add("network_gateway_ping_loss_percent", g.LossPercent, "percent", labels);
    add("network_gateway_ping_jitter_ms", g.JitterMs, "ms", labels);
  }
  return out;
}

std::vector<CheckResult> ToCheckResults(const HostSnapshot& s, core::Time t, const HostSwitches& on) {
  std::vector<CheckResult> out;
  out.reserve(s.Filesystems.size() + 2);

  for (const auto& fs : s.Filesystems) {
    // With the filesystem switch off, the loop stops on its first pass and no filesystem check is
    // produced.
    if (!on.filesystem) break;
    // Filesystems warn at 85 % and go critical at 90 %. The CPU and memory checks below use 80 and
    // 90.
    std::string state = levelState(fs.UsedPct, 85, 90);
    std::string output = state == "critical"  ? fmt::format("filesystem usage for {} above 90%", fs.Mountpoint)
                         : state == "warning" ? fmt::format("filesystem usage for {} above 85%", fs.Mountpoint)
                                              : fmt::format("filesystem usage for {} below warning threshold", fs.Mountpoint);
    // The mount point is the evidence's resource name, so it is what tells one filesystem check
    // from another.
    Json e = commonEvidence(s, state, fs.Mountpoint);
    e["mountpoint"] = fs.Mountpoint;
    e["device"] = fs.Device;
    e["fstype"] = fs.FSType;
    e["usage_percent"] = fs.UsedPct;
    e["total_bytes"] = fs.TotalBytes;
    e["used_bytes"] = fs.UsedBytes;
    e["available_bytes"] = fs.AvailableBytes;
    out.push_back(CheckResult{kSource, "filesystem_usage", state, std::move(output), std::move(e), t});
  }

  const auto& top = s.ResourceTop;
  if (on.cpu) {
    const auto& c = s.CPU;
    std::string state = levelState(c.UsagePercent, 80, 90);
    std::string output = state == "critical"  ? "cpu usage above 90%"
                         : state == "warning" ? "cpu usage above 80%"
                                              : "cpu usage below warning threshold";
    Json e = commonEvidence(s, state, "cpu");
    e["usage_percent"] = c.UsagePercent;
    e["user_percent"] = c.UserPercent;
    e["system_percent"] = c.SystemPercent;
    e["iowait_percent"] = c.IOWaitPercent;
    e["steal_percent"] = c.StealPercent;
    e["idle_percent"] = c.IdlePercent;
    e["load1"] = c.Load1;
    e["load5"] = c.Load5;
    e["load15"] = c.Load15;
    e["cpu_cores"] = c.Cores;
    e["load_per_core"] = c.LoadPerCore;
    // Top CPU consumers are attached only to a warning or critical check, and only when a process
    // ranking exists. The systemd unit and container lists are added only together with that
    // ranking.
    if (state != "ok" && !top.TopProcessesCPU.empty()) {
      e["top_processes_cpu"] = to_json(top.TopProcessesCPU);
      if (!top.TopSystemdUnitsCPU.empty()) e["top_systemd_units"] = to_json(top.TopSystemdUnitsCPU);
      if (!top.TopContainersCPU.empty()) e["top_containers_cpu"] = to_json(top.TopContainersCPU);
    }
    out.push_back(CheckResult{kSource, "cpu_usage", state, std::move(output), std::move(e), t});
  }
  if (on.memory) {
    const auto& m = s.Memory;
    std::string state = levelState(m.UsagePercent, 80, 90);
    std::string output = state == "critical"  ? "memory usage above 90%"
                         : state == "warning" ? "memory usage above 80%"
                                              : "memory usage below warning threshold";
    Json e = commonEvidence(s, state, "memory");
    e["usage_percent"] = m.UsagePercent;
    e["memory_total_bytes"] = m.Total;
    e["memory_available_bytes"] = m.Available;
    e["memory_used_bytes"] = m.Used;
    e["memory_free_bytes"] = m.Free;
    e["memory_buffers_bytes"] = m.Buffers;
    e["memory_cached_bytes"] = m.Cached;
    e["swap_total_bytes"] = m.SwapTotal;
    e["swap_used_bytes"] = m.SwapUsed;
    e["swap_usage_percent"] = m.SwapUsagePercent;
    // The same rule holds for memory. The unit list goes under the same "top_systemd_units" key as
    // in the CPU check, but it comes from the memory ranking.
    if (state != "ok" && !top.TopProcessesMemory.empty()) {
      e["top_processes_memory"] = to_json(top.TopProcessesMemory);
      if (!top.TopSystemdUnitsMem.empty()) e["top_systemd_units"] = to_json(top.TopSystemdUnitsMem);
      if (!top.TopContainersMemory.empty()) e["top_containers_memory"] = to_json(top.TopContainersMemory);
    }
    out.push_back(CheckResult{kSource, "memory_usage", state, std::move(output), std::move(e), t});
  }
  return out;
}

}  // namespace tamro::collectors
