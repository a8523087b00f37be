// The cycle's three reports: inventory, metric samples and check results.
#include <algorithm>

#include "agent/runner.h"
#include "collectors/host/host_metrics.h"
#include "collectors/host/resource_top.h"

namespace tamro::agent {
namespace {

constexpr std::string_view kInventoryPath = "/api/v1/ingest/inventory";
constexpr std::string_view kMetricsPath = "/api/v1/ingest/metrics";
constexpr std::string_view kChecksPath = "/api/v1/ingest/checks";

template <class T>
void append(std::vector<T>& to, std::vector<T> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

bool Runner::collectorEnabled(std::string_view name, bool def) const {
  if (!Config) return def;
  auto it = Config->collectors.find(std::string(name));
  if (it == Config->collectors.end()) return def;
  if (it->second.enabled == "auto") return discoveryAutoEnabled(name);
  return it->second.enabled == "true";
}

std::vector<CheckResult> Runner::enabledHostChecks(Time t, const HostSnapshot& snap) const {
  std::vector<CheckResult> out;
  auto all = collectors::ToCheckResults(snap, t);
  out.reserve(all.size());
  for (auto& c : all) {
    const std::string_view name = c.check_name;
    if ((name == "cpu_usage" && !collectorEnabled("cpu", true)) ||
        (name == "memory_usage" && !collectorEnabled("memory", true)) ||
        (name == "filesystem_usage" && !collectorEnabled("filesystem", true)))
      continue;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<MetricSample> Runner::enabledMetricSamples(Time t, const HostSnapshot& snap) const {
  const bool cpu = collectorEnabled("cpu", true), memory = collectorEnabled("memory", true),
             filesystem = collectorEnabled("filesystem", true), host = collectorEnabled("host", true);
  std::vector<MetricSample> out;
  auto all = collectors::ToMetricSamples(snap, t);
  out.reserve(all.size());
  for (auto& s : all) {
    const std::string_view n = s.name;
    if ((n == "cpu_usage_percent" && !cpu) ||
        ((n == "memory_total_bytes" || n == "memory_free_bytes" || n == "memory_usage_percent") && !memory) ||
        (n == "filesystem_usage_percent" && !filesystem) || (n == "host_uptime_seconds" && !host))
      continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<MetricSample> Runner::logCollectorMetricSamples(Time) const {
  // The log collector joins the Runner with log collection; until then there are no counters.
  return {};
}

bool Runner::sendInventory(const Context& ctx, const HostSnapshot& snap) {
  // The registration's host metadata, plus the host name and the discovery summary.
  Json m = registrationMetadata(snap);
  m["hostname"] = Hostname;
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
  p.criticality = "medium";
  p.metadata = std::move(m);
  auto st = Sender->Inventory(ctx, p);
  if (st) return false;
  return handleSendFailure(st.error(), "send_inventory_failed", std::string(kInventoryPath), backend::to_json(p),
                           "spool_inventory_failed");
}

bool Runner::sendMetrics(const Context& ctx, Time t, std::vector<MetricSample> extra, const HostSnapshot& snap) {
  std::vector<MetricSample> samples = enabledMetricSamples(t, snap);
  append(samples, std::move(extra));
  for (auto& s : samples)
    if (s.labels.is_null()) s.labels = Json::object();

  backend::MetricsPayload p;
  p.agent_id = AgentID;
  p.samples = std::move(samples);
  auto st = Sender->Metrics(ctx, p);
  if (st) return false;
  return handleSendFailure(st.error(), "send_metrics_failed", std::string(kMetricsPath), backend::to_json(p),
                           "spool_metrics_failed");
}

std::vector<CheckResult> Runner::enrichChecksWithHostIdentity(std::vector<CheckResult> checks,
                                                              const HostSnapshot& snap) const {
  // The network summary is the same for every check: built once, copied where it is missing.
  Json network;
  for (auto& c : checks) {
    if (!c.evidence.is_object()) c.evidence = Json::object();
    c.evidence["host_ip"] = snap.PrimaryIP;
    c.evidence["primary_ip"] = snap.PrimaryIP;
    c.evidence["primary_interface"] = snap.PrimaryIFace;
    c.evidence["hostname"] = Hostname;
    c.evidence["agent_id"] = AgentID;
    if (!c.evidence.contains("network") && !snap.Network.IPs.empty()) {
      if (network.is_null()) network = collectors::to_json(snap.Network);
      c.evidence["network"] = network;
    }
  }
  return checks;
}

bool Runner::sendChecks(const Context& ctx, Time t, std::vector<CheckResult> extra, const HostSnapshot& snap) {
  // Sources in their fixed order; each later collector adds its line here.
  std::vector<CheckResult> checks = enabledHostChecks(t, snap);
  append(checks, std::move(extra));
  append(checks, collectors::BuildResourceTopChecks(t, snap, policyAwareCollector("resource_top")));

  backend::ChecksPayload p;
  p.agent_id = AgentID;
  p.checks = enrichChecksWithHostIdentity(std::move(checks), snap);
  auto st = Sender->Checks(ctx, p);
  if (st) return false;
  return handleSendFailure(st.error(), "send_checks_failed", std::string(kChecksPath), backend::to_json(p),
                           "spool_checks_failed");
}

}  // namespace tamro::agent
