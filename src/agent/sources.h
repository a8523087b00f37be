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

// `samples` runs before the metric report is sent and `checks` before the check report, each phase
// in table order; either may be null. A source reads its own settings (Runner::policyAwareCollector
// or collectorEnabled) and adds nothing when they switch it off. A checks function that returns an
// error has it logged under `errorEvent`; what it appended stays.
struct Source {
  std::string_view name;  // its collector entry
  void (*samples)(Runner& r, Cycle& c);
  core::Status (*checks)(Runner& r, Cycle& c);
  std::string_view errorEvent;
};

std::span<const Source> Sources();

}  // namespace tamro::agent
