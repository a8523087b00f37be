/*
 * Builds the table of sources the Runner visits each cycle, with the small source classes for rows
 * that keep nothing between cycles. HostSource adds the Runner's enabled host samples and checks,
 * both taken from the cycle's snapshot. ChecksSource turns a plain function that returns checks or
 * an error into a source, so a checks-only row needs one function and one table entry. The order
 * of kSources is the order in which each phase visits the rows, and so the order of entries in the
 * reports.
 */
#include "agent/sources.h"

#include <array>

#include "agent/runner.h"
#include "collectors/disk_storage/disk_storage.h"
#include "collectors/docker/docker.h"
#include "collectors/host/host_metrics.h"
#include "collectors/host/resource_top.h"
#include "collectors/swarm/swarm.h"

namespace tamro::agent {
namespace {

// Appends `from` after what earlier rows added, so table order is kept. An empty target takes the
// whole vector by move instead of moving each element; for example, the first row's checks become
// the list itself.
template <class T>
void append(std::vector<T>& to, std::vector<T> from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

class HostSource final : public Source {
 public:
  explicit HostSource(Runner& r) : r_(r) {}
  void samples(Cycle& c) override { append(c.samples, r_.enabledMetricSamples(c.t, c.snap)); }
  core::Status checks(Cycle& c) override {
    append(c.checks, r_.enabledHostChecks(c.t, c.snap));
    return {};
  }

 private:
  Runner& r_;
};

// A row that only adds checks and keeps nothing between cycles.
using ChecksFn = core::Result<std::vector<core::CheckResult>> (*)(Runner& r, Cycle& c);

// F is a template argument, so each function gets a class of its own and the object holds nothing
// but the Runner.
template <ChecksFn F>
class ChecksSource final : public Source {
 public:
  explicit ChecksSource(Runner& r) : r_(r) {}
  core::Status checks(Cycle& c) override {
    auto found = F(r_, c);
    // A failed call appends nothing and hands its error back; the caller logs it under the row's
    // errorEvent.
    if (!found) return std::unexpected(found.error());
    append(c.checks, std::move(*found));
    return {};
  }

 private:
  Runner& r_;
};

// Has the factory signature SourceRow::make expects, so `checksOnly<f>` can stand in a row
// directly.
template <ChecksFn F>
std::unique_ptr<Source> checksOnly(Runner& r) {
  return std::make_unique<ChecksSource<F>>(r);
}

std::unique_ptr<Source> makeHostSource(Runner& r) { return std::make_unique<HostSource>(r); }

// Reads the ResourceTop part of the snapshot already taken for the cycle rather than collecting
// again.
core::Result<std::vector<core::CheckResult>> resourceTopChecks(Runner& r, Cycle& c) {
  return collectors::BuildResourceTopChecks(c.t, c.snap.ResourceTop, r.policyAwareCollector("resource_top"));
}

core::Result<std::vector<core::CheckResult>> dockerChecks(Runner& r, Cycle& c) {
  return collectors::CollectDocker(c.ctx, c.t, r.policyAwareCollector("docker"));
}

core::Result<std::vector<core::CheckResult>> swarmChecks(Runner& r, Cycle& c) {
  return collectors::CollectDockerSwarm(c.ctx, c.t, r.policyAwareCollector("docker_swarm"));
}

core::Result<std::vector<core::CheckResult>> diskStorageBreakdownChecks(Runner& r, Cycle& c) {
  return collectors::CollectDiskStorageBreakdown(c.ctx, c.t, r.policyAwareCollector("disk_storage_breakdown"));
}

// Samples: host, virtualization, then the log collector's counters. Checks: host, virtualization
// (from the pass of the samples phase), systemd services, systemd health,
// resource top, discovery, Docker, Docker Swarm, disk storage breakdown. After a delivered check
// report: the automatic reset-failed. Scan and report: discovery. Between cycles: the log collector.
constexpr std::array kSources = {
    SourceRow{"host", {}, makeHostSource},
    SourceRow{"virtualization", {}, makeVirtualizationSource},
    SourceRow{"logs", {}, makeLogsSource},
    SourceRow{"systemd", {}, makeSystemdServicesSource},
    SourceRow{"systemd_health", {}, makeSystemdHealthSource},
    SourceRow{"resource_top", {}, checksOnly<resourceTopChecks>},
    SourceRow{"discovery", {}, makeDiscoverySource},
    SourceRow{"docker", "collect_docker_checks_failed", checksOnly<dockerChecks>},
    SourceRow{"docker_swarm", "collect_docker_swarm_checks_failed", checksOnly<swarmChecks>},
    SourceRow{"disk_storage_breakdown", "collect_disk_storage_breakdown_failed", checksOnly<diskStorageBreakdownChecks>},
};

}  // namespace

// The span points at a namespace-scope constexpr array, so it stays valid for the whole program.
std::span<const SourceRow> SourceTable() { return kSources; }

}  // namespace tamro::agent
