// The system manager as a whole: whether systemd reports the host "degraded", which units failed, and
// a critical check for each failed unit of a critical service.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "collectors/systemd/systemctl.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "runtime/identity.h"

namespace tamro::collectors {

using core::CheckResult;

struct SystemdHealthSnapshot {
  std::string State;                    // what "is-system-running" said, e.g. "running", "degraded"
  bool Degraded = false;                // State is exactly "degraded"
  std::vector<FailedUnit> FailedUnits;  // cut to max_failed_units
};

// The checks ("systemd_health" first, then one per failed critical unit), the snapshot, and the error
// that ended the pass early (then there are no checks).
struct SystemdHealthResult {
  std::vector<CheckResult> checks;
  SystemdHealthSnapshot snapshot;
  std::optional<core::Error> error;
};

// The failed units of "systemctl --failed", without the `ignored_units`. Only standard output is read,
// so an error message is never taken for a unit.
core::Result<std::vector<FailedUnit>> collectFailedUnits(const core::Context& ctx, std::chrono::nanoseconds limit,
                                                         const config::CollectorRaw& settings,
                                                         const Systemctl& sys = {});

// The unit without a trailing ".service", lower-cased, equals or begins with one of the names (trimmed,
// lower-cased, empty ones skipped): docker matches docker-compose.service, postgres postgresql.service.
bool matchesCriticalService(std::string_view unit, const std::vector<std::string>& names);

// Used when `critical_services` is empty.
const std::vector<std::string>& defaultCriticalServices();

// Nothing, an empty snapshot and no error unless `enabled` is exactly "true". Errors:
// "systemctl not available: %w", "systemctl is-system-running: %w", "systemctl --failed: %w".
SystemdHealthResult CollectSystemdHealth(const core::Context& ctx, core::Time checkTime,
                                         const config::CollectorRaw& settings, const runtime::OSProfile& profile,
                                         const Systemctl& sys = {});

}  // namespace tamro::collectors
