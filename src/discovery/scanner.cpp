/*
 * Scan stamps the time, returns an empty snapshot when discovery is off, then gathers the host
 * facts once through the Runtime hooks. It runs each registry row's detector in table order,
 * skipping ignored types, and sorts what they find. Detectors build drafts with the shared helpers
 * (process lookups, file stats, endpoint candidates, credential variables) and hand them to
 * finalize, which sets the ID, the class and the de-duplicated lists. ShouldAutoEnable weighs a
 * registry row's flags and the discovery settings against a finalized record's class.
 */
#include "discovery/scanner.h"

#include <algorithm>
#include <array>

#include "core/strings.h"
#include "discovery/detectors.h"

namespace tamro::discovery {
namespace {

// One static empty record, so settings() can return a reference that stays valid when the map has
// no entry.
const config::CollectorRaw kNoSettings{};

}  // namespace

// Row fields in order: collector name, service type, display name, SafeAutoEnable,
// RequiresCredentials, Implemented, DiscoveryOnly, default status, default missing list, detector.
// The array size 15 must equal the row count: an extra row does not compile, and a missing one
// would leave a row with no detector.
std::span<const RegistryEntry> Registry() {
  // Rows in scan order. A new service type is one row here and one detector function.
  static const std::array<RegistryEntry, 15> kRegistry = {{
      {"docker", "docker", "Docker", true, false, true, false, "available", {}, detectDocker},
      {"docker_swarm", "docker_swarm", "Docker Swarm", true, false, true, false, "available", {}, detectDockerSwarm},
      {"haproxy", "haproxy", "HAProxy", true, false, false, false, "needs_config", {"collector_not_implemented"},
       detectHAProxy},
      {"nginx", "nginx", "Nginx", false, false, false, false, "needs_config", {"stub_status"}, detectNginx},
      {"apache", "apache", "Apache", false, false, false, false, "needs_config", {"mod_status"}, detectApache},
      {"postfix", "postfix", "Postfix", true, false, false, false, "available", {"collector_not_implemented"},
       detectPostfix},
      {"postgresql", "postgresql", "PostgreSQL", false, true, false, false, "needs_credentials",
       {"readonly_credentials"}, detectPostgreSQL},
      {"mysql", "mysql", "MySQL/MariaDB", false, true, false, false, "needs_credentials", {"readonly_credentials"},
       detectMySQL},
      {"redis", "redis", "Redis", true, false, false, false, "available", {"collector_not_implemented"}, detectRedis},
      {"kubernetes", "kubernetes", "Kubernetes", false, false, false, true, "discovery_only", {}, detectKubernetes},
      {"kvm", "kvm", "KVM", true, false, true, false, "available", {}, detectKVM},
      {"qemu", "qemu", "QEMU", true, false, true, false, "available", {}, detectQEMU},
      {"libvirt", "libvirt", "Libvirt", true, false, true, false, "available", {}, detectLibvirt},
      {"proxmox_ve", "proxmox_ve", "Proxmox VE", true, false, true, false, "available", {}, detectProxmoxVE},
      {"proxmox_backup", "proxmox_backup", "Proxmox Backup Server", false, false, false, true, "discovery_only", {},
       detectProxmoxBackupServer},
  }};
  return kRegistry;
}

// Linear search over the rows, returning the first whose collector name matches exactly (case
// counts).
const RegistryEntry* registryEntry(std::string_view collectorName) {
  for (const auto& e : Registry())
    if (e.CollectorName == collectorName) return &e;
  return nullptr;
}

// A null map becomes an empty one. The default hooks can be replaced on the returned scanner
// before it scans.
Scanner NewScanner(config::DiscoveryConfig cfg, std::shared_ptr<const CollectorsMap> raw) {
  Scanner s;
  s.cfg = std::move(cfg);
  s.raw = raw ? std::move(raw) : std::make_shared<const CollectorsMap>();
  s.runtime = defaultRuntime();
  return s;
}

// The reference points into the shared map, so it is valid while `raw` holds it.
const config::CollectorRaw& Scanner::settings(std::string_view collectorName) const {
  if (!raw) return kNoSettings;
  const auto it = raw->find(std::string(collectorName));
  return it == raw->end() ? kNoSettings : it->second;
}

// Entries are trimmed and compared without regard to case. Example: include_services {"nginx"}
// ignores "docker". A type in both lists is ignored, since ignore_services is checked last.
bool Scanner::ignored(std::string_view serviceType) const {
  auto listed = [&](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& e) { return core::equal_fold(core::trim_space(e), serviceType); });
  };
  if (!cfg.include_services.empty() && !listed(cfg.include_services)) return true;
  return listed(cfg.ignore_services);
}

Snapshot Scanner::Scan(const core::Context& ctx) const {
  Snapshot snap;
  snap.ScannedAt = runtime.now();
  // ScannedAt is set even when disabled; a mode of "Disabled" in any case also stops the scan.
  if (!cfg.enabled || core::equal_fold(cfg.mode, "disabled")) return snap;

  // A failed listing leaves its vector empty; the error is dropped and the detectors still run.
  HostFacts facts{ctx, snap.ScannedAt, {}, {}, {}, {}, {}};
  if (auto p = runtime.listProcesses(ctx)) facts.processes = std::move(*p);
  if (auto u = runtime.listUnits(ctx)) facts.units = std::move(*u);
  if (auto p = runtime.listPorts(ctx)) facts.ports = std::move(*p);
  // Only this hook is checked for being set; calling any other unset one throws
  // std::bad_function_call.
  if (runtime.readKernelModules)
    if (auto m = runtime.readKernelModules(ctx)) facts.modules = std::move(*m);

  for (const auto& entry : Registry()) {
    // An ignored type is not even looked for: its probes and queries are skipped too.
    if (ignored(entry.ServiceType)) continue;
    auto found = entry.detect(*this, facts);
    if (!found.empty()) snap.Services.push_back(std::move(found));
  }
  // Ties are ordered by type, so output does not depend on registry order: docker and nginx both
  // at 90 give docker first.
  std::sort(snap.Services.begin(), snap.Services.end(), [](const DiscoveredService& a, const DiscoveredService& b) {
    if (a.Confidence != b.Confidence) return a.Confidence > b.Confidence;
    return a.ServiceType < b.ServiceType;
  });
  return snap;
}

DiscoveredService finalize(DiscoveredService d) {
  // The empty record is what Scan drops.
  if (d.Confidence == 0) return {};
  // Sources are only sorted; unlike the lists below they are not trimmed or de-duplicated.
  std::sort(d.Sources.begin(), d.Sources.end());
  d.Ports = uniqueSortedInts(d.Ports);
  d.Sockets = uniqueSortedStrings(d.Sockets);
  d.Endpoints = uniqueSortedStrings(d.Endpoints);
  d.Missing = uniqueSortedStrings(d.Missing);
  d.ServiceID = d.ServiceType + ":" + d.ServiceName;
  // 80 and up is "confirmed", 50 to 79 "likely", below 50 "possible"; 65 gives "likely".
  d.ConfidenceClass = d.Confidence >= 80 ? "confirmed" : d.Confidence < 50 ? "possible" : "likely";
  // Keys a detector already put in Evidence are kept; "confidence" and "sources" are overwritten.
  if (!d.Evidence.is_object()) d.Evidence = Json::object();
  d.Evidence["confidence"] = d.Confidence;
  d.Evidence["sources"] = d.Sources;
  return d;
}

bool ShouldAutoEnable(const config::DiscoveryConfig& cfg, const config::CollectorRaw& raw,
                      const DiscoveredService& service) {
  // Every check must pass. The collector's own setting must be exactly "auto".
  if (raw.enabled != "auto") return false;
  if (!cfg.enabled || !cfg.auto_enable_collectors) return false;
  if (cfg.mode == "inventory_only" || cfg.mode == "manual_promote" || cfg.mode == "disabled") return false;
  const RegistryEntry* entry = registryEntry(service.CollectorName);
  if (!entry || !entry->Implemented) return false;
  const auto& st = service.CollectorStatus;
  // A record still needing config or credentials is never switched on.
  if (st != "available" && st != "collecting" && st != "discovery_only") return false;
  if (entry->RequiresCredentials && !cfg.auto_enable_requires_credentials) return false;
  if (!entry->SafeAutoEnable && !cfg.auto_enable_safe_collectors) return false;
  if (service.ConfidenceClass == "confirmed") return true;
  // A row whose SafeAutoEnable is false passes only when "confirmed"; a "likely" one needs a safe
  // row.
  return service.ConfidenceClass == "likely" && entry->SafeAutoEnable;
}

const processInfo* findAnyProcess(const std::vector<processInfo>& processes,
                                  std::initializer_list<std::string_view> names) {
  // Names are tried in the order given, so with {"dockerd", "containerd"} a dockerd process wins
  // even if containerd is listed first; matching is whole-name and ignores case.
  for (const auto name : names)
    for (const auto& p : processes)
      if (core::equal_fold(p.Name, name)) return &p;
  return nullptr;
}

const processInfo* findProcessContains(const std::vector<processInfo>& processes, std::string_view text) {
  // Substring match ignoring case; an empty text matches the first process, if any.
  const std::string needle = core::to_lower(text);
  for (const auto& p : processes)
    if (core::to_lower(p.Cmdline).find(needle) != std::string::npos) return &p;
  return nullptr;
}

std::vector<FileMetadata> existingFiles(const Runtime& rt, std::initializer_list<std::string_view> paths) {
  std::vector<FileMetadata> out;
  // Paths that fail stat or are directories are left out; the rest keep their given order.
  for (const auto path : paths) {
    auto info = rt.stat(std::string(path));
    if (info && !info->IsDir) out.push_back({std::string(path), info->Size, info->MTime});
  }
  return out;
}

namespace {

// The configured list followed by the single configured URL; the defaults when both are empty.
std::vector<std::string> configuredOr(const std::vector<std::string>& list, const std::string& single,
                                      std::initializer_list<std::string_view> defaults) {
  std::vector<std::string> out = list;
  if (!single.empty()) out.push_back(single);
  // Defaults apply only when nothing is configured; a list of blank entries suppresses them and
  // then trims to an empty result.
  if (out.empty()) out.assign(defaults.begin(), defaults.end());
  return uniqueSortedStrings(out);
}

}  // namespace

std::vector<std::string> endpointCandidates(std::initializer_list<std::string_view> defaults,
                                            const config::CollectorRaw& raw) {
  // The single status_url joins the endpoints list before sorting and de-duplication.
  return configuredOr(raw.endpoints, raw.status_url, defaults);
}

std::vector<std::string> statsEndpoints(const config::CollectorRaw& raw) {
  return configuredOr(raw.stats_http_endpoints, raw.stats_url,
                      {"http://127.0.0.1:8404/stats;csv", "http://127.0.0.1:8404/metrics"});
}

bool hasCredentialEnv(const Runtime& rt, std::string_view defaultName, const config::CollectorRaw& raw) {
  // dsn_env is tried first, then password_env, then the default name; blank names are skipped. A
  // variable that is set but empty counts as unset, and its value is never inspected.
  for (const std::string_view candidate : {std::string_view(raw.dsn_env), std::string_view(raw.password_env), defaultName}) {
    const auto name = core::trim_space(candidate);
    if (name.empty()) continue;
    if (!rt.getenv(std::string(name)).empty()) return true;
  }
  return false;
}

std::vector<std::string> uniqueSortedStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) {
    // Entries are trimmed and blanks dropped before sorting, so " a" and "a" merge; std::unique
    // needs the sort.
    const auto t = core::trim_space(s);
    if (!t.empty()) out.emplace_back(t);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<int64_t> uniqueSortedInts(const std::vector<int64_t>& list) {
  // Zero and negative values are kept; only duplicates go.
  std::vector<int64_t> out = list;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tamro::discovery
