// The sources of the cycle's metric samples and check results, in the order the reports carry them.
// A new subsystem joins the cycle as one row of the table in sources.cpp plus its own folder.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "collectors/host/host_snapshot.h"
#include "agent/systemd_cycle.h"
#include "collectors/systemd/systemd_health.h"
#include "core/context.h"
#include "core/error.h"
#include "core/records.h"
#include "core/time.h"

namespace tamro::agent {

class Runner;

// One cycle as its sources see it: the inputs they read and the reports they add to.
struct Cycle {
  const core::Context& ctx;
  core::Time t;  // stamped on every report of the cycle
  const collectors::HostSnapshot& snap;
  std::vector<core::MetricSample> samples;
  std::vector<core::CheckResult> checks;
  // What the systemd health source saw; the reset-failed step after a delivered check report works
  // from it.
  collectors::SystemdHealthSnapshot systemdHealth;
  // The systemd steps' view of the Runner, built by the first of them that runs (systemdEnvFor).
  std::optional<SystemdCycleEnv> systemdEnv;
};

const SystemdCycleEnv& systemdEnvFor(Runner& r, Cycle& c);

// The phases of a cycle a source may take part in, each in table order; any may be null:
// - `scan` runs after the heartbeat and before the inventory (what the inventory summarises);
// - `report` runs right after the inventory and sends a report of the source's own; true when the
//   backend no longer knows the agent (it registers again);
// - `samples` runs before the metric report is sent and `checks` before the check report.
// A source reads its own settings (Runner::policyAwareCollector or collectorEnabled) and adds
// nothing when they switch it off. A checks function that returns an error has it logged under
// `errorEvent`; what it appended stays.
// `start` runs once, on a thread of its own, when the agent starts its cycles (not for a single
// cycle), for a source that works between cycles; it returns when the context ends.
struct Source {
  std::string_view name;  // its collector entry
  void (*samples)(Runner& r, Cycle& c) = nullptr;
  core::Status (*checks)(Runner& r, Cycle& c) = nullptr;
  std::string_view errorEvent = {};
  void (*scan)(Runner& r, Cycle& c) = nullptr;
  bool (*report)(Runner& r, Cycle& c) = nullptr;
  void (*start)(Runner& r, const core::Context& ctx) = nullptr;
};

std::span<const Source> Sources();

}  // namespace tamro::agent
