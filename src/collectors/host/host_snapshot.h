// The host snapshot: uptime, memory, CPU, filesystems and interfaces read from /proc and /sys, the
// network identity, the gateway probe and, when the host is busy or it is switched on, resource top.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collectors/host/gateway_ping.h"
#include "collectors/host/network_identity.h"
#include "collectors/host/proc_files.h"
#include "collectors/host/resource_top.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/files.h"

namespace tamro::collectors {

struct MemInfoExtended {
  double Total = 0;
  double Available = 0;
  double Used = 0;
  double Free = 0;
  double Buffers = 0;
  double Cached = 0;
  double SReclaimable = 0;
  double Shmem = 0;
  double SwapTotal = 0;
  double SwapUsed = 0;
  double SwapFree = 0;
  double UsagePercent = 0;
  double SwapUsagePercent = 0;
};

struct CPUInfo {
  double UsagePercent = 0;
  double UserPercent = 0;
  double SystemPercent = 0;
  double IOWaitPercent = 0;
  double StealPercent = 0;
  double IdlePercent = 0;
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
  double Cores = 0;
  double LoadPerCore = 0;
};

struct FilesystemInfo {
  std::string Device;
  std::string Mountpoint;
  std::string FSType;
  double TotalBytes = 0;
  double UsedBytes = 0;
  double FreeBytes = 0;
  double AvailableBytes = 0;
  double UsedPct = 0;
  double InodeUsedPct = 0;
  double InodesTotal = 0;
  double InodesUsed = 0;
  double InodesFree = 0;
};

struct InterfaceInfo {
  std::string Name;
  double RxBytes = 0;
  double TxBytes = 0;
  double RxPackets = 0;
  double TxPackets = 0;
  double RxErrors = 0;
  double TxErrors = 0;
  double RxDrops = 0;
  double TxDrops = 0;
  double SpeedMbps = 0;
  double Status = 0;
  double MTU = 0;
  std::string Flags;
};

struct HostSnapshot {
  std::string OS;
  std::string Arch;
  std::string PrimaryIP;
  std::string PrimaryIFace;
  NetworkSnapshot Network;
  double UptimeSeconds = 0;
  MemInfoExtended Memory;
  CPUInfo CPU;
  std::vector<FilesystemInfo> Filesystems;
  std::vector<InterfaceInfo> Interfaces;
  GatewayPingInfo GatewayPing;
  ResourceTopSnapshot ResourceTop;
};


// The architecture this agent was built for, in the usual short names ("amd64", "arm64", ...).
const char* buildArch();

core::Result<double> readUptime(const HostPaths& paths = {});
core::Result<MemInfoExtended> ReadMemInfoExtended(const HostPaths& paths = {});
// The usage shares of the window between two samples (no loads, no cores).
CPUInfo cpuSharesBetween(const CPUSample& first, const CPUSample& second);
// Blocks about 100 ms (or until the context ends, which returns its error).
core::Result<CPUInfo> CollectCPUExtended(const core::Context& ctx, const HostPaths& paths = {});
// Logical CPUs this process may run on, as found when the process started.
int processCPUCount();
core::Result<std::vector<FilesystemInfo>> CollectFilesystemMounts(const HostPaths& paths = {});
core::Result<std::vector<InterfaceInfo>> CollectNetworkInterfaces(const HostPaths& paths = {});
double readMTU(const std::string& iface, const HostPaths& paths = {});
std::string readFlags(const std::string& iface, const HostPaths& paths = {});
using core::filesystemUsagePercent;

// Whether a snapshot with these figures collects resource top, and how many entries it keeps.
bool resourceTopWanted(const config::CollectorRaw& resourceTopCfg, const CPUInfo& cpu, const MemInfoExtended& mem);
int64_t resourceTopEntries(const config::CollectorRaw& resourceTopCfg);

// Builds one HostSnapshot per Collect call. Settings are copied at construction; the replaceable
// parts default to the real host and may be swapped before the first Collect. Collect is const and
// may run on several threads at once.
class HostCollector {
 public:
  // Takes its settings from the configuration: the identity, the backend URL (for the route it
  // reports) and the entries "network_probe", "resource_top" and "docker" as written.
  explicit HostCollector(const config::Config& cfg);
  HostCollector(config::IdentityConfig identity, std::string serverURL, config::CollectorRaw probeCfg,
                config::CollectorRaw resourceTopCfg, config::CollectorRaw dockerCfg);

  // Fails only with the context's error when the context is already done on entry; every other
  // failure leaves its section at its zero value.
  core::Result<HostSnapshot> Collect(const core::Context& ctx) const;

  config::IdentityConfig identity;
  std::string serverURL;
  config::CollectorRaw probeCfg;
  config::CollectorRaw resourceTopCfg;
  config::CollectorRaw dockerCfg;

  // Replaceable parts.
  HostPaths paths;
  std::function<core::Result<NetworkSnapshot>(std::string_view serverURL, const config::IdentityConfig&)> networkIdentity;
  std::function<core::Result<GatewayPingInfo>(const core::Context&, const config::CollectorRaw& probeCfg)> gatewayPing;
  // Pause between the two resource top samples (empty: core::sleep_with_context).
  core::SleepFn resourceTopSleep;
  // Container names, services and tasks from the Docker engine (empty: none).
  DockerMetadataResolver resolveDockerContainerMetadata;

 private:
  // The /proc and /sys files read every cycle, kept open between cycles.
  std::shared_ptr<KeptFiles> kept_;
};

}  // namespace tamro::collectors
