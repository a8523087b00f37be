#include "agent/sources.h"

#include <array>

#include "agent/runner.h"
#include "collectors/host/host_metrics.h"
#include "collectors/docker/docker.h"
#include "collectors/disk_storage/disk_storage.h"
#include "collectors/host/resource_top.h"
#include "collectors/swarm/swarm.h"
#include "agent/systemd_cycle.h"

namespace tamro::agent {
namespace {

template <class T>
void append(std::vector<T>& to, std::vector<T> from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

void hostSamples(Runner& r, Cycle& c) { append(c.samples, r.enabledMetricSamples(c.t, c.snap)); }
core::Status hostChecks(Runner& r, Cycle& c) {
  append(c.checks, r.enabledHostChecks(c.t, c.snap));
  return {};
}

void logCounters(Runner& r, Cycle& c) { append(c.samples, r.logCollectorMetricSamples(c.t)); }
void logCollection(Runner& r, const core::Context& ctx) { r.StartLogCollection(ctx); }

core::Status resourceTopChecks(Runner& r, Cycle& c) {
  append(c.checks, collectors::BuildResourceTopChecks(c.t, c.snap.ResourceTop, r.policyAwareCollector("resource_top")));
  return {};
}

// The systemd sources run only when their entry is switched on: nothing else of them costs a cycle.
core::Status systemdChecks(Runner& r, Cycle& c) {
  const auto settings = r.policyAwareCollector("systemd");
  if (settings.enabled == "true") addSystemdServiceChecks(c.ctx, systemdEnvFor(r, c), settings, c.t, c.checks);
  return {};
}

core::Status systemdHealthChecks(Runner& r, Cycle& c) {
  const auto settings = r.policyAwareCollector("systemd_health");
  if (settings.enabled == "true") c.systemdHealth = addSystemdHealthChecks(c.ctx, systemdEnvFor(r, c), settings, c.t, c.checks);
  return {};
}

void discoveryScan(Runner& r, Cycle& c) { r.refreshDiscovery(c.ctx, c.t); }
bool discoveryReport(Runner& r, Cycle& c) { return r.sendDiscovery(c.ctx, c.t, c.snap); }
core::Status discoveryChecks(Runner& r, Cycle& c) {
  append(c.checks, r.discoveryChecks(c.t));
  return {};
}

core::Status dockerChecks(Runner& r, Cycle& c) {
  append(c.checks, collectors::CollectDocker(c.ctx, c.t, r.policyAwareCollector("docker")));
  return {};
}

core::Status swarmChecks(Runner& r, Cycle& c) {
  auto checks = collectors::CollectDockerSwarm(c.ctx, c.t, r.policyAwareCollector("docker_swarm"));
  if (!checks) return std::unexpected(checks.error());
  append(c.checks, std::move(*checks));
  return {};
}

core::Status diskStorageBreakdownChecks(Runner& r, Cycle& c) {
  append(c.checks, collectors::CollectDiskStorageBreakdown(c.ctx, c.t, r.policyAwareCollector("disk_storage_breakdown")));
  return {};
}

// Scan and report: discovery. Samples: host, then the log collector's counters. Checks: host,
// systemd services, systemd health, resource top, discovery, Docker, Docker Swarm, disk storage
// breakdown. Between cycles: the log collector. The systemd sources log their own error events.
constexpr std::array kSources = {
    Source{.name = "host", .samples = hostSamples, .checks = hostChecks},
    Source{.name = "logs", .samples = logCounters, .start = logCollection},
    Source{.name = "systemd", .checks = systemdChecks},
    Source{.name = "systemd_health", .checks = systemdHealthChecks},
    Source{.name = "resource_top", .checks = resourceTopChecks},
    Source{.name = "discovery", .checks = discoveryChecks, .scan = discoveryScan, .report = discoveryReport},
    Source{.name = "docker", .checks = dockerChecks, .errorEvent = "collect_docker_checks_failed"},
    Source{.name = "docker_swarm", .checks = swarmChecks, .errorEvent = "collect_docker_swarm_checks_failed"},
    Source{.name = "disk_storage_breakdown",
           .checks = diskStorageBreakdownChecks,
           .errorEvent = "collect_disk_storage_breakdown_failed"},
};

}  // namespace

const SystemdCycleEnv& systemdEnvFor(Runner& r, Cycle& c) {
  if (!c.systemdEnv) c.systemdEnv = r.systemdEnv();
  return *c.systemdEnv;
}

std::span<const Source> Sources() { return kSources; }

}  // namespace tamro::agent
