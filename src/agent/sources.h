// The sources of the cycle's metric samples and check results, in the order the reports carry them.
// A subsystem joins the cycle as its own folder plus one row of the table in sources.cpp; a row whose
// work outlives one phase keeps it in its own object (source_<name>.cpp), never in the Runner.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "collectors/host/host_snapshot.h"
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
  bool checksDelivered = false;  // whether the backend accepted the check report (afterChecks)
};

// A row's own object, made once with the Runner. Its phases run in table order, each phase for every
// row before the next phase:
// - `scan` after the heartbeat and before the inventory (what the inventory summarises);
// - `report` right after the inventory, a report of the source's own; true when the backend no longer
//   knows the agent (it registers again);
// - `samples` before the metric report is sent, `checks` before the check report (an error is logged
//   under the row's errorEvent; what was appended stays);
// - `afterChecks` once the check report was sent.
// A source reads its own settings through the Runner at call time (policyAwareCollector or
// collectorEnabled) and adds nothing when they switch it off.
// `begin` runs once at start-up, before the first cycle (not for a dry run); `cycles` is false when the
// agent runs a single cycle. When it returns true, `start` then runs on a thread of its own until the
// context ends.
class Source {
 public:
  virtual ~Source() = default;
  virtual void scan(Cycle&) {}
  virtual bool report(Cycle&) { return false; }
  virtual void samples(Cycle&) {}
  virtual core::Status checks(Cycle&) { return {}; }
  virtual void afterChecks(Cycle&) {}
  virtual bool begin(bool /*cycles*/) { return false; }
  virtual void start(const core::Context&) {}
};

struct SourceRow {
  std::string_view name;        // its collector entry
  std::string_view errorEvent;  // for a failed `checks`
  std::unique_ptr<Source> (*make)(Runner& r);
};

std::span<const SourceRow> SourceTable();

// The rows that keep state, each in its own file.
std::unique_ptr<Source> makeLogsSource(Runner& r);
std::unique_ptr<Source> makeSystemdServicesSource(Runner& r);
std::unique_ptr<Source> makeSystemdHealthSource(Runner& r);
std::unique_ptr<Source> makeDiscoverySource(Runner& r);
std::unique_ptr<Source> makeVirtualizationSource(Runner& r);

}  // namespace tamro::agent
