// The heaviest processes by CPU and by resident memory, sampled twice a pause apart, with their
// systemd units and Docker containers, and the two checks built from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/records.h"
#include "collectors/host/proc_files.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "docker/container_meta.h"

namespace tamro::collectors {

struct HostSnapshot;

struct ProcessInfo {
  int64_t PID = 0;
  int64_t PPID = 0;
  std::string UserID;
  std::string User;
  std::string Name;
  std::string Comm;
  std::string Cmdline;
  std::string State;
  double CPUPercent = 0;
  double MemoryRSS = 0;
  std::string MemoryRSSHuman;
  double MemoryPercent = 0;
  double VirtualMemory = 0;
  int64_t Threads = 0;
  std::string SystemdUnit;
  std::string ContainerID;
  std::string ContainerName;
  std::string DockerService;
  std::string DockerTask;
};

struct SystemdUnitInfo {
  std::string Unit;
  int64_t ProcessesCount = 0;
  double CPUPercent = 0;
  double MemoryRSS = 0;
  std::string MemoryRSSHuman;
  std::vector<int64_t> TopPIDs;
  std::string MainProcess;
  std::string CmdlineSample;
};

struct ContainerTopInfo {
  std::string ContainerID;
  std::string ContainerName;
  std::string SwarmService;
  std::string SwarmTask;
  int64_t ProcessesCount = 0;
  double CPUPercent = 0;
  double MemoryRSS = 0;
  std::string MemoryRSSHuman;
};

// An empty list means "not collected"; the JSON forms write it as null (or leave it out where the
// key is omit-empty).
struct ResourceTopSnapshot {
  std::vector<ProcessInfo> TopProcessesCPU;
  std::vector<ProcessInfo> TopProcessesMemory;
  std::vector<SystemdUnitInfo> TopSystemdUnitsCPU;
  std::vector<SystemdUnitInfo> TopSystemdUnitsMem;
  std::vector<ContainerTopInfo> TopContainersCPU;
  std::vector<ContainerTopInfo> TopContainersMemory;
};

using docker::dockerContainerMeta;
using docker::DockerContainerMetadata;
// Given the collection's context (shutdown ends the engine request) and the resource_top and docker
// settings; collectors/docker provides the engine-backed one.
using DockerMetadataResolver = std::function<DockerContainerMetadata(
    const core::Context& ctx, const config::CollectorRaw& settings, const config::CollectorRaw& docker)>;

// Replaceable parts of a collection.
struct ResourceTopOptions {
  HostPaths paths;
  // The pause between the two samples; it fails when the context ends first. Empty:
  // core::sleep_with_context.
  core::SleepFn sleep;
  // Empty: no engine metadata (container IDs still come from the control groups).
  DockerMetadataResolver resolveDockerContainerMetadata;
};

// Never fails; what cannot be read is left out. n is the number of entries of each list. A context
// that ends during the pause ends the collection with an empty snapshot.
ResourceTopSnapshot CollectTopProcesses(const core::Context& ctx, int64_t n, double totalMemoryBytes,
                                        const config::CollectorRaw& settings, const config::CollectorRaw& dockerSettings,
                                        const ResourceTopOptions& options = {});

// User + system time of the process and its waited-for children, in clock ticks.
// Errors: "open ...", "invalid stat format", "stat too short".
core::Result<double> readProcSample(int64_t pid, const HostPaths& paths = {});
// The same from the text of a stat file; rssPages (when given) receives the resident set size in
// pages, or -1 when the line is too short to hold it.
core::Result<double> parseProcStat(std::string_view text, double* rssPages = nullptr);

std::vector<SystemdUnitInfo> aggregateSystemdUnits(const std::vector<ProcessInfo>& processes, int64_t n, bool byCPU);
std::vector<ContainerTopInfo> aggregateContainers(const std::vector<ProcessInfo>& processes, int64_t n, bool byCPU);

// "1023 B", "1.5 KiB", "12.0 MiB", "1.00 GiB".
std::string formatBytesHuman(double bytes);
bool matchesAnyPattern(std::string_view name, const config::StringList& patterns);
bool isKernelThread(int64_t pid, std::string_view name);
// User name for a numeric UID text; the UID text itself when there is no such user.
std::string lookupUserName(const std::string& uid);

// Zero or two checks ("resource_top_cpu", "resource_top_memory"); settings are the resource_top
// entry after the policy step.
std::vector<core::CheckResult> BuildResourceTopChecks(core::Time t, const ResourceTopSnapshot& top,
                                                         const config::CollectorRaw& settings);

core::Json to_json(const ProcessInfo& p);
core::Json to_json(const SystemdUnitInfo& u);
core::Json to_json(const ContainerTopInfo& c);
core::Json to_json(const ResourceTopSnapshot& s);
// A list as JSON: null when empty.
core::Json to_json(const std::vector<ProcessInfo>& list);
core::Json to_json(const std::vector<SystemdUnitInfo>& list);
core::Json to_json(const std::vector<ContainerTopInfo>& list);

}  // namespace tamro::collectors
