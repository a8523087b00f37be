/*
 * Keeps the latest service-discovery scan for the agent and builds the inventory summary, the
 * discovery report and the discovery checks from it. At most one scan runs per interval, during
 * the cycle's scan phase, and it is cut off after five seconds. Each new scan keeps the first-seen
 * time of services already known, and its evidence is redacted before it is stored. The later
 * phases read only the stored snapshot, so they see the result of the last scan that ran. The
 * Runner reaches the row through its source table; when there is no discovery row, discovery
 * switches no collector on and reports itself disabled.
 */
#include "agent/source_discovery.h"

#include <algorithm>
#include <map>

#include "agent/runner.h"
#include "config/defaults.h"
#include "discovery/evidence_redaction.h"
#include "core/redact.h"

namespace tamro::agent {
namespace {

using discovery::DiscoveredService;

// The longest a scan may take; the commands and probes still running then count as absent.
constexpr auto kScanLimit = std::chrono::seconds(5);

// Built on the first call and shared by every scan afterwards; a function-local static is
// initialised only once, even across threads.
const core::Redactor& evidenceRedactor() {
  // Evidence leaves the host whatever the log collector's own redaction setting says.
  static const core::Redactor redactor(true);
  return redactor;
}

// A list that is absent when empty.
template <class T>
Json listOrNull(const std::vector<T>& v) {
  // Used for the missing, ports, sockets and endpoints lists, so that an empty list is sent as
  // null rather than [].
  return v.empty() ? Json() : Json(v);
}

// Shared by the discovery report and by the inventory's evidence block; the process, the config
// files and the evidence are copied only when withEvidence is set.
backend::DiscoveredServicePayload servicePayload(const DiscoveredService& d, bool withEvidence) {
  backend::DiscoveredServicePayload p;
  p.service_id = d.ServiceID;
  p.service_type = d.ServiceType;
  p.service_name = d.ServiceName;
  p.display_name = d.DisplayName;
  p.confidence = d.Confidence;
  p.confidence_class = d.ConfidenceClass;
  p.status = d.Status;
  p.sources = d.Sources;
  p.endpoints = d.Endpoints;
  p.ports = d.Ports;
  p.sockets = d.Sockets;
  p.systemd_unit = d.SystemdUnit;
  p.orchestrator = d.Orchestrator;
  p.collector_name = d.CollectorName;
  p.collector_status = d.CollectorStatus;
  p.missing = d.Missing;
  p.discovered_at = d.DiscoveredAt;
  p.last_seen_at = d.LastSeenAt;
  if (withEvidence) {
    p.evidence = d.Evidence;
    if (d.Process) p.process = backend::DiscoveredProcess{d.Process->PID, d.Process->Name, d.Process->Cmdline};
    for (const auto& f : d.ConfigFiles) p.config_files.push_back({f.Path, f.Size, f.MTime});
  }
  return p;
}

// Joins with a bare comma, e.g. {"systemd","port"} gives "systemd,port"; an empty list gives "".
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

}  // namespace

// The collectors map uses the aliasing shared_ptr constructor, so it shares ownership of the whole
// Config and stays valid for as long as the scanner holds it.
DiscoverySource::DiscoverySource(Runner& r)
    : scanner(std::make_shared<const discovery::Scanner>(discovery::NewScanner(
          r.Config->discovery,
          std::shared_ptr<const discovery::CollectorsMap>(r.Config, &r.Config->collectors)))),
      r_(r) {}

void DiscoverySource::refresh(const Context& ctx, Time t) {
  const auto& cfg = r_.Config->discovery;
  // With no scanner, or with discovery off, the previous snapshot (empty before any scan) stays as
  // it is.
  if (!scanner || !cfg.enabled) return;
  // A scan interval of zero or less falls back to the default.
  const auto interval = core::seconds_duration(cfg.scan_interval_seconds > 0 ? cfg.scan_interval_seconds
                                                                             : config::kDefaultScanIntervalSeconds);
  // A last scan that lies in the future (the clock was set back) does not hold scanning off.
  if (!lastScan.is_zero() && !t.before(lastScan) && t - lastScan < interval) return;

  // Reached on the first call (lastScan is zero) or once the interval has passed. With a 300 s
  // interval, a tick 240 s after the last scan returned above, and a tick 300 s after it scans.
  r_.logInfo("service_discovery_started", Json{{"agent_id", r_.AgentID}, {"mode", cfg.mode}});
  discovery::Snapshot next;
  {
    // Cancelling right after the scan releases the time-out; the scanner's result within the limit
    // is used as it stands.
    auto [scanCtx, cancel] = Context::with_timeout(ctx, kScanLimit);
    next = scanner->Scan(scanCtx);
    cancel();
  }

  // Taken from the previous snapshot: a service seen before keeps its original DiscoveredAt, while
  // one that dropped out and came back gets the new scan's time.
  std::map<std::string, Time> firstSeen;
  for (const auto& d : snapshot.Services) firstSeen.emplace(d.ServiceID, d.DiscoveredAt);
  for (auto& d : next.Services) {
    if (auto it = firstSeen.find(d.ServiceID); it != firstSeen.end()) d.DiscoveredAt = it->second;
    // Redacted before storing, so the inventory, the checks and the report only ever see redacted
    // evidence.
    discovery::redactEvidence(d, evidenceRedactor());
  }
  snapshot = std::move(next);
  // Set only after a scan has actually run, so a skipped tick never moves the interval.
  lastScan = t;

  for (const auto& d : snapshot.Services) {
    r_.logInfo("service_detected", Json{{"service_type", d.ServiceType},
                                     {"confidence", d.Confidence},
                                     {"sources", d.Sources},
                                     {"collector_status", d.CollectorStatus}});
    // autoEnabled reads the snapshot that was just stored.
    if (autoEnabled(d.CollectorName))
      r_.logInfo("collector_auto_enabled", Json{{"collector", d.CollectorName}, {"service", d.ServiceType}});
    if (d.CollectorStatus == "needs_credentials")
      r_.logInfo("collector_needs_credentials", Json{{"collector", d.CollectorName}, {"missing", listOrNull(d.Missing)}});
    else if (d.CollectorStatus == "needs_config")
      r_.logInfo("collector_needs_config", Json{{"collector", d.CollectorName}, {"missing", listOrNull(d.Missing)}});
  }
  // collectingTotal counts services, not distinct collectors: two services that name the same
  // collector count twice.
  r_.logInfo("service_discovery_completed", Json{{"agent_id", r_.AgentID},
                                              {"discovered_total", snapshot.Services.size()},
                                              {"collecting_total", collectingTotal()}});
}

// A collector with no entry in the configuration is never switched on. Otherwise any service in
// the snapshot that names it and passes ShouldAutoEnable is enough; an empty snapshot gives false.
bool DiscoverySource::autoEnabled(std::string_view name) const {
  const auto it = r_.Config->collectors.find(std::string(name));
  if (it == r_.Config->collectors.end()) return false;
  for (const auto& d : snapshot.Services)
    if (d.CollectorName == name && discovery::ShouldAutoEnable(r_.Config->discovery, it->second, d)) return true;
  return false;
}

size_t DiscoverySource::collectingTotal() const {
  return std::count_if(snapshot.Services.begin(), snapshot.Services.end(),
                       [&](const DiscoveredService& d) { return autoEnabled(d.CollectorName); });
}

Json DiscoverySource::inventoryMetadata() const {
  const auto& cfg = r_.Config->discovery;
  // The same shape the Runner returns when there is no discovery row.
  if (!cfg.enabled || !cfg.send_discovered_services) return Json{{"enabled", false}};
  Json services = Json::array();
  for (const auto& d : snapshot.Services) {
    Json o = Json::object();
    o["service_id"] = d.ServiceID;
    o["service_type"] = d.ServiceType;
    o["display_name"] = d.DisplayName;
    o["confidence"] = d.Confidence;
    o["confidence_class"] = d.ConfidenceClass;
    o["status"] = d.Status;
    o["sources"] = d.Sources;
    o["collector_name"] = d.CollectorName;
    o["collector_status"] = d.CollectorStatus;
    o["missing"] = listOrNull(d.Missing);
    o["ports"] = listOrNull(d.Ports);
    o["sockets"] = listOrNull(d.Sockets);
    o["systemd_unit"] = d.SystemdUnit;
    o["discovered_at"] = d.DiscoveredAt.rfc3339();
    o["last_seen_at"] = d.LastSeenAt.rfc3339();
    // servicePayload is reused here only to convert the process and the config files; everything
    // else comes straight from the service.
    if (cfg.send_discovery_evidence) {
      const auto p = servicePayload(d, true);
      o["evidence"] = d.Evidence;
      Json files;  // null when there are none
      for (const auto& f : p.config_files) files.push_back(backend::to_json(f));
      o["config_files"] = std::move(files);
      o["endpoints"] = listOrNull(d.Endpoints);
      o["process"] = p.process ? backend::to_json(*p.process) : Json();
    }
    services.push_back(std::move(o));
  }
  Json m{{"enabled", true},
         {"mode", cfg.mode},
         {"scanned_at", snapshot.ScannedAt.rfc3339()},
         {"services", std::move(services)}};
  // A plain map all the way down, as the inventory's other free-form metadata.
  core::sort_keys_deep(m);
  return m;
}

// Gives two checks per service, so three services give six. The first is info for a "possible"
// match and ok otherwise; the second reports the collector's readiness.
std::vector<CheckResult> DiscoverySource::checksAt(Time t) const {
  std::vector<CheckResult> out;
  for (const auto& d : snapshot.Services) {
    CheckResult found;
    found.source = "tamro-discovery";
    found.check_name = "service_discovered";
    found.state = d.ConfidenceClass == "possible" ? "info" : "ok";
    found.output = d.DisplayName + " discovered via " + joined(d.Sources);
    found.evidence = Json{{"collector_name", d.CollectorName},
                          {"collector_status", d.CollectorStatus},
                          {"confidence", d.Confidence},
                          {"confidence_class", d.ConfidenceClass},
                          {"missing", listOrNull(d.Missing)},
                          {"resource", d.ServiceType},
                          {"service_type", d.ServiceType}};
    found.checked_at = t;
    out.push_back(std::move(found));

    CheckResult collector;
    collector.source = "tamro-discovery";
    collector.checked_at = t;
    collector.evidence = Json{{"collector_name", d.CollectorName},
                              {"collector_status", d.CollectorStatus},
                              {"resource", d.ServiceType},
                              {"service_type", d.ServiceType}};
    // Any status other than needs_credentials is reported as needs_config while something is
    // missing.
    if (!d.Missing.empty()) {
      collector.check_name = d.CollectorStatus == "needs_credentials" ? "discovered_needs_credentials"
                                                                        : "discovered_needs_config";
      collector.state = "info";
      collector.output = d.DisplayName + " discovered but pending " + joined(d.Missing);
      collector.evidence["missing"] = d.Missing;
    } else {
      collector.check_name = "collector_available";
      collector.state = "ok";
      collector.output = d.DisplayName + " collector available";
    }
    out.push_back(std::move(collector));
  }
  return out;
}

bool DiscoverySource::send(const Context& ctx, Time t, const HostSnapshot& snap) {
  const auto& cfg = r_.Config->discovery;
  // When discovery is off or not sent, this returns false, which deliver would also give for
  // anything but a 404.
  if (!cfg.enabled || !cfg.send_discovered_services) return false;
  backend::DiscoveryPayload p;
  p.agent_id = r_.AgentID;
  p.hostname = r_.Hostname;
  p.host_ip = snap.PrimaryIP;
  p.primary_ip = snap.PrimaryIP;
  p.timestamp = t;
  // The list is always present, even empty, so a scan that found nothing still reaches the backend
  // as an empty list.
  p.discovered_services.emplace();
  for (const auto& d : snapshot.Services)
    p.discovered_services->push_back(servicePayload(d, cfg.send_discovery_evidence));
  // A failed send is logged and the document spooled; true only for a 404 answer.
  return r_.deliver(ctx, p, "send_discovery_failed", "spool_discovery_failed");
}

// Never fails; the checks are appended after those of earlier rows.
core::Status DiscoverySource::checks(Cycle& c) {
  auto found = checksAt(c.t);
  c.checks.insert(c.checks.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return {};
}

// Without a discovery row, no collector is switched on by discovery.
bool Runner::discoveryAutoEnabled(std::string_view name) const {
  const auto* d = source<DiscoverySource>();
  return d && d->autoEnabled(name);
}

Json Runner::discoveryInventoryMetadata() const {
  const auto* d = source<DiscoverySource>();
  return d ? d->inventoryMetadata() : Json{{"enabled", false}};
}

// Registered in the source table; the object holds a reference to the Runner, so it must not
// outlive it.
std::unique_ptr<Source> makeDiscoverySource(Runner& r) { return std::make_unique<DiscoverySource>(r); }

}  // namespace tamro::agent
