// The discovery scanner: gathers the host facts once, runs every detector of the registry on them,
// and keeps what was found. The host is reached only through the replaceable hooks of `Runtime`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "discovery/records.h"

namespace tamro::discovery {

using CollectorsMap = std::map<std::string, config::CollectorRaw>;

// One replaceable function per host access. Every hook but readKernelModules must be set.
struct Runtime {
  std::function<Time()> now;
  std::function<std::string(const std::string& name)> getenv;  // "" when unset
  std::function<core::Result<std::vector<processInfo>>(const core::Context&)> listProcesses;
  std::function<core::Result<std::vector<unitInfo>>(const core::Context&)> listUnits;
  std::function<core::Result<std::vector<portInfo>>(const core::Context&)> listPorts;
  std::function<endpointProbe(const core::Context&, const std::string& url)> probeEndpoint;
  std::function<core::Result<std::vector<std::string>>(const std::string& pattern)> glob;  // sorted
  std::function<core::Result<FileInfo>(const std::string& path)> stat;
  std::function<core::Result<std::string>(const std::string& name)> lookPath;
  std::function<core::Result<dockerInfo>(const core::Context&, const std::string& socket)> readDockerInfo;
  // May be left unset: the scan then works with no modules.
  std::function<core::Result<std::vector<std::string>>(const core::Context&)> readKernelModules;
};

// The production hooks: the clock, the environment, the host probes (host_probes.h), file status
// and name expansion, the search path.
Runtime defaultRuntime();

// What one scan knows of the host, handed to every detector.
struct HostFacts {
  const core::Context& ctx;
  Time t;
  std::vector<processInfo> processes;
  std::vector<unitInfo> units;
  std::vector<portInfo> ports;
  std::vector<std::string> modules;
  // The engine's /info on the socket it was asked on: asked at most once per scan, since the
  // Docker and Swarm detectors both need it.
  mutable std::optional<std::pair<std::string, core::Result<dockerInfo>>> engine;
};

class Scanner {
 public:
  config::DiscoveryConfig cfg;
  // The configuration's collectors map, shared with it and only read.
  std::shared_ptr<const CollectorsMap> raw;
  Runtime runtime;

  // Never fails: a host failure only reduces what is found.
  Snapshot Scan(const core::Context& ctx) const;

  // Whether a service type is left out of scans (include_services, ignore_services).
  bool ignored(std::string_view serviceType) const;
  // The collector's settings; an empty record when the map has none.
  const config::CollectorRaw& settings(std::string_view collectorName) const;
};

// A scanner with the default hooks.
Scanner NewScanner(config::DiscoveryConfig cfg, std::shared_ptr<const CollectorsMap> raw);

// Whether the collector named by the service is switched on by this detection.
bool ShouldAutoEnable(const config::DiscoveryConfig& cfg, const config::CollectorRaw& raw,
                      const DiscoveredService& service);

// One detector: a finalized record, or an empty one when its service is not on the host.
using Detector = DiscoveredService (*)(const Scanner&, const HostFacts&);

struct RegistryEntry {
  std::string_view CollectorName;
  std::string_view ServiceType;
  std::string_view DisplayName;
  bool SafeAutoEnable;
  bool RequiresCredentials;
  bool Implemented;
  bool DiscoveryOnly;
  std::string_view DefaultStatus;
  std::vector<std::string_view> DefaultMissing;
  Detector detect;
};

// Every known service type, in the order scans run their detectors.
std::span<const RegistryEntry> Registry();
// The entry under a collector name; null when there is none.
const RegistryEntry* registryEntry(std::string_view collectorName);

// The finishing step of every detection: classes the confidence, sorts and de-duplicates the
// lists, sets the ID and the evidence summary. Confidence 0 gives an empty record.
DiscoveredService finalize(DiscoveredService draft);

// Helpers shared by the detectors.
const processInfo* findAnyProcess(const std::vector<processInfo>& processes,
                                  std::initializer_list<std::string_view> names);
const processInfo* findProcessContains(const std::vector<processInfo>& processes, std::string_view text);
std::vector<FileMetadata> existingFiles(const Runtime& rt, std::initializer_list<std::string_view> paths);
std::vector<std::string> endpointCandidates(std::initializer_list<std::string_view> defaults,
                                            const config::CollectorRaw& raw);
std::vector<std::string> statsEndpoints(const config::CollectorRaw& raw);
bool hasCredentialEnv(const Runtime& rt, std::string_view defaultName, const config::CollectorRaw& raw);
std::vector<std::string> uniqueSortedStrings(const std::vector<std::string>& list);
std::vector<int64_t> uniqueSortedInts(const std::vector<int64_t>& list);

}  // namespace tamro::discovery
