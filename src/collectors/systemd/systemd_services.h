// The expected systemd services of the host: the defaults and optional services of its OS profile plus
// the services the operator lists, each read with one "systemctl show" and classified into one
// "systemd_service" check.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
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

// The services a profile expects, in order.
struct serviceSet {
  std::vector<std::string> Defaults;
  std::vector<std::string> Optional;
};

// The profile's row; a profile missing from the table gets the "unknown" row.
const serviceSet& serviceSetForProfile(const std::string& profile);

// Why a candidate is watched: "os_default", "optional" or "extra_service".
using membershipInfo = std::map<std::string, std::string, std::less<>>;

struct ServiceCandidates {
  std::vector<std::string> names;  // first-added order
  membershipInfo policy;           // name → its last-added policy
};

ServiceCandidates resolveServiceCandidates(const config::CollectorRaw& settings, const runtime::OSProfile& profile);

CheckResult classifyService(const std::string& name, const UnitProperties& props, const std::string& policy,
                            core::Time checkTime, const config::CollectorRaw& settings,
                            const runtime::OSProfile& profile);

// The checks made and, when a service could not be read, the error that ended the pass (the checks
// made before it are kept).
struct SystemdServiceChecks {
  std::vector<CheckResult> checks;
  std::optional<core::Error> error;
};

// Whether one of the `ignored_services` shell patterns, as written, matches the whole name.
bool isIgnoredService(const config::CollectorRaw& settings, std::string_view name);

using UnitPropertyReader =
    std::function<core::Result<UnitProperties>(const core::Context&, std::chrono::nanoseconds, const std::string&)>;

// Nothing unless `enabled` is exactly "true". Error "systemctl not available: %w" when systemctl is
// not on the search path. The services are read with one "systemctl show" of all of them when its
// answer provably lines up with the names (showUnits), otherwise one by one.
SystemdServiceChecks CollectSystemd(const core::Context& ctx, core::Time checkTime,
                                    const config::CollectorRaw& settings, const runtime::OSProfile& profile,
                                    const Systemctl& sys = {});

// The pass with the property reader passed in: candidates in order, those matching an
// `ignored_services` pattern skipped, each read within 5 seconds and classified.
SystemdServiceChecks collectSystemd(const core::Context& ctx, core::Time checkTime, const UnitPropertyReader& reader,
                                    const config::CollectorRaw& settings, const runtime::OSProfile& profile);

}  // namespace tamro::collectors
