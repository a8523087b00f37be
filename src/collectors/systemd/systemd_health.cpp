/*
 * Builds the systemd health checks from a short series of systemctl queries. CollectSystemdHealth
 * first asks is-system-running. Only a degraded state with collect_failed_units set leads to
 * "systemctl --failed", and only the units kept after the max_failed_units cut may get a status
 * summary. healthCheck reads the filled snapshot, while the critical checks use the full, uncut
 * failed list matched against the configured or default critical names. A failed availability,
 * state or failed-unit query ends the pass with an error and no checks.
 */
#include "collectors/systemd/systemd_health.h"

#include "config/defaults.h"
#include "core/strings.h"

namespace tamro::collectors {
namespace {

constexpr std::string_view kServiceSuffix = ".service";

// found is the count before the max_failed_units cut, so with 12 failed and a maximum of 5, five
// units are listed while the message and failed_units_count say 12.
CheckResult healthCheck(core::Time checkTime, const SystemdHealthSnapshot& snap, std::size_t found) {
  CheckResult c{"pexil-agent", "systemd_health", "ok", "Systemd operacional", core::Json::object(), checkTime};
  if (snap.Degraded) {
    c.state = "warning";
    c.output = "Systemd em estado degraded com " + std::to_string(found) + (found == 1 ? " unit failed" : " units failed");
  }
  auto& ev = c.evidence;
  ev["resource"] = "systemd";
  ev["systemd_state"] = snap.State;
  ev["failed_units_count"] = static_cast<int64_t>(found);
  // failed_units_count is always written (0 when not degraded); the failed_units list appears only
  // when units were kept.
  if (!snap.FailedUnits.empty()) ev["failed_units"] = failed_units_json(snap.FailedUnits);
  // The reset-failed hint follows the same condition that turns the check into a warning.
  if (snap.Degraded) {
    ev["safe_action_available"] = true;
    ev["safe_action"] = "systemctl reset-failed";
  }
  return c;
}

// A row of "--failed" has no unit-file state, so unit_file_state is empty and active_state is
// fixed to "failed" whatever the row's Active column says. The keys are those of classifyService
// evidence, without process_pid.
CheckResult criticalUnitCheck(core::Time checkTime, const FailedUnit& u, const runtime::OSProfile& profile) {
  core::Json ev = core::Json::object();
  ev["service"] = u.Unit;
  ev["resource"] = u.Unit;
  ev["active_state"] = "failed";
  ev["load_state"] = u.Load;
  ev["sub_state"] = u.Sub;
  ev["unit_file_state"] = "";
  ev["os_profile"] = profile.Profile;
  ev["policy"] = "critical_service_failed";
  ev["monitored"] = true;
  ev["ignored"] = false;
  return CheckResult{"pexil-agent", "systemd_service", "critical", "systemd service " + u.Unit + " is failed",
                     std::move(ev), checkTime};
}

}  // namespace

const std::vector<std::string>& defaultCriticalServices() {
  static const std::vector<std::string> kNames = {"docker", "mysql", "haproxy", "nginx", "postgres", "rke2"};
  return kNames;
}

bool matchesCriticalService(std::string_view unit, const std::vector<std::string>& names) {
  // The suffix is stripped only when something comes before it, so ".service" alone stays as it
  // is.
  if (unit.size() > kServiceSuffix.size() && unit.ends_with(kServiceSuffix)) unit.remove_suffix(kServiceSuffix.size());
  const std::string base = core::to_lower(unit);
  for (const auto& raw : names) {
    const std::string name = core::to_lower(core::trim_space(raw));
    // Empty names are skipped because every string starts with the empty string, which would make
    // every failed unit critical.
    if (!name.empty() && base.starts_with(name)) return true;
  }
  return false;
}

core::Result<std::vector<FailedUnit>> collectFailedUnits(const core::Context& ctx, std::chrono::nanoseconds limit,
                                                         const config::CollectorRaw& settings, const Systemctl& sys) {
  // --no-legend keeps header and summary lines out of the rows handed to parseFailedUnits.
  auto out = runSystemctl(ctx, limit, {"--failed", "--plain", "--no-legend"}, core::Capture::StdoutOnly, sys);
  if (!out) return core::fail(out.error());
  return parseFailedUnits(*out, settings.ignored_units);
}

SystemdHealthResult CollectSystemdHealth(const core::Context& ctx, core::Time checkTime,
                                         const config::CollectorRaw& settings, const runtime::OSProfile& profile,
                                         const Systemctl& sys) {
  SystemdHealthResult r;
  if (settings.enabled != "true") return r;
  if (auto st = sys.available(); !st) {
    r.error = st.error();
    return r;
  }
  // A timeout of zero or less falls back to the configured default; this one limit bounds each
  // systemctl run of the pass.
  const auto limit = settings.commands_timeout_seconds > 0 ? core::seconds_duration(settings.commands_timeout_seconds)
                                                           : std::chrono::seconds(config::kDefaultSystemdCommandsTimeoutSeconds);

  auto state = systemdSystemState(ctx, limit, sys);
  if (!state) {
    r.error = state.error().wrap("systemctl is-system-running");
    return r;
  }
  r.snapshot.State = std::move(*state);
  // Only the exact word "degraded" counts; "maintenance" or "starting" still give an ok health
  // check.
  r.snapshot.Degraded = r.snapshot.State == "degraded";

  std::vector<FailedUnit> found;
  // If the state is not degraded, or collect_failed_units is off, found stays empty, so no
  // critical checks are made.
  if (r.snapshot.Degraded && settings.collect_failed_units) {
    auto units = collectFailedUnits(ctx, limit, settings, sys);
    if (!units) {
      r.error = units.error().wrap("systemctl --failed");
      return r;
    }
    found = std::move(*units);
  }

  std::size_t kept = found.size();
  // A maximum below 1 means no cap. The check on >= 1 comes before the unsigned cast so that a
  // negative setting never becomes a huge number. A maximum of 3 with 7 found keeps the first 3 in
  // systemctl's order.
  if (settings.max_failed_units >= 1 && static_cast<uint64_t>(settings.max_failed_units) < found.size())
    kept = static_cast<std::size_t>(settings.max_failed_units);
  r.snapshot.FailedUnits.assign(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(kept));
  if (settings.include_unit_status)
    for (auto& u : r.snapshot.FailedUnits) u.Status = unitStatusSummary(ctx, limit, u.Unit, sys);

  r.checks.push_back(healthCheck(checkTime, r.snapshot, found.size()));
  // An empty list takes the defaults; a list made only of blank names matches nothing.
  const auto& critical = settings.critical_services.empty() ? defaultCriticalServices() : settings.critical_services;
  // Critical checks go over every found unit, not only the kept ones, so a critical failure past
  // the cut is still reported.
  for (const auto& u : found)
    if (matchesCriticalService(u.Unit, critical)) r.checks.push_back(criticalUnitCheck(checkTime, u, profile));
  return r;
}

}  // namespace tamro::collectors
