// The cycle's three reports: inventory, metric samples and check results.
#include <algorithm>

#include "agent/runner.h"
#include "collectors/host/host_metrics.h"

namespace tamro::agent {

// Returns def when there is no config or no entry for the name. "auto" defers to discovery.
// Otherwise only the exact string "true" enables, so "yes" or "TRUE" counts as off.
bool Runner::collectorEnabled(std::string_view name, bool def) const {
  if (!Config) return def;
  auto it = Config->collectors.find(std::string(name));
  if (it == Config->collectors.end()) return def;
  if (it->second.enabled == "auto") return discoveryAutoEnabled(name);
  return it->second.enabled == "true";
}

collectors::HostSwitches Runner::hostSwitches() const {
  // The initializer is positional, so the order cpu, memory, filesystem, host must match
  // HostSwitches; each defaults to on.
  return {collectorEnabled("cpu", true), collectorEnabled("memory", true), collectorEnabled("filesystem", true),
          collectorEnabled("host", true)};
}

std::vector<CheckResult> Runner::enabledHostChecks(Time t, const HostSnapshot& snap) const {
  // Checks and samples share hostSwitches, so a disabled collector drops out of both reports
  // alike.
  return collectors::ToCheckResults(snap, t, hostSwitches());
}

std::vector<MetricSample> Runner::enabledMetricSamples(Time t, const HostSnapshot& snap) const {
  return collectors::ToMetricSamples(snap, t, hostSwitches());
}

bool Runner::sendInventory(const Context& ctx, const HostSnapshot& snap) {
  // The registration's host metadata, plus the host name and the discovery summary.
  Json m = registrationMetadata(snap);
  m["hostname"] = Hostname;
  // Hostname and the discovery summary are added on top of the registration metadata.
  m["discovery"] = discoveryInventoryMetadata();

  backend::InventoryPayload p;
  p.agent_id = AgentID;
  p.hostname = Hostname;
  p.host_ip = snap.PrimaryIP;
  p.primary_ip = snap.PrimaryIP;
  p.primary_interface = snap.PrimaryIFace;
  p.site = Config->agent.site;
  p.environment = Config->agent.environment;
  p.asset_type = "linux";
  // Asset type and criticality are fixed values, not taken from the config.
  p.criticality = "medium";
  p.metadata = std::move(m);
  // The result is what runCycle uses to decide whether to re-register.
  return deliver(ctx, p, "send_inventory_failed", "spool_inventory_failed");
}

bool Runner::sendMetrics(const Context& ctx, std::vector<MetricSample> samples) {
  for (auto& s : samples)
    if (s.labels.is_null()) s.labels = Json::object();

  backend::MetricsPayload p;
  p.agent_id = AgentID;
  p.samples = std::move(samples);
  return deliver(ctx, p, "send_metrics_failed", "spool_metrics_failed");
}

// Sets the identity fields on every check, overwriting any a collector already set. The network
// summary is added only where a check has none and the snapshot has addresses.
std::vector<CheckResult> Runner::enrichChecksWithHostIdentity(std::vector<CheckResult> checks,
                                                              const HostSnapshot& snap) const {
  // The network summary is the same for every check: built once, copied where it is missing.
  Json network;
  for (auto& c : checks) {
    // Evidence that is not an object, such as null, a string or an array, is replaced and its
    // content discarded.
    if (!c.evidence.is_object()) c.evidence = Json::object();
    c.evidence["host_ip"] = snap.PrimaryIP;
    c.evidence["primary_ip"] = snap.PrimaryIP;
    c.evidence["primary_interface"] = snap.PrimaryIFace;
    c.evidence["hostname"] = Hostname;
    c.evidence["agent_id"] = AgentID;
    if (!c.evidence.contains("network") && !snap.Network.IPs.empty()) {
      // Built on first need only, so when every check already has a network summary it is never
      // built.
      if (network.is_null()) network = collectors::to_json(snap.Network);
      c.evidence["network"] = network;
    }
  }
  return checks;
}

bool Runner::sendChecks(const Context& ctx, std::vector<CheckResult> checks, const HostSnapshot& snap,
                        bool* delivered) {
  backend::ChecksPayload p;
  p.agent_id = AgentID;
  p.checks = enrichChecksWithHostIdentity(std::move(checks), snap);
  // `delivered` is passed through so the caller can learn whether the checks went out.
  return deliver(ctx, p, "send_checks_failed", "spool_checks_failed", delivered);
}

}  // namespace tamro::agent
