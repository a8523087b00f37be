// The systemd steps of the agent cycle: the two check sources (expected services, systemd health) and
// the automatic "systemctl reset-failed" that may follow a delivered check report, under delay,
// cooldown and revalidation, reported as an action event.
//
// Everything reaches the Runner through SystemdCycleEnv, plain functions and values the Runner fills
// from its own fields, so that tests drive the steps with fakes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/payloads.h"
#include "collectors/systemd/systemd_health.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "runtime/identity.h"

namespace tamro::agent {

using backend::CheckResult;
using collectors::SystemdHealthResult;
using collectors::SystemdHealthSnapshot;
using core::Context;
using core::Json;
using core::Time;

struct SystemdCycleEnv {
  std::string agentID;
  std::string hostname;
  runtime::OSProfile osProfile;
  std::string statePath;  // systemdHealthStatePath(spool.path)

  std::function<Time()> now;
  // Waits for the duration or until the context ends (then fails).
  core::SleepFn sleep;
  // (context, time limit): collectors::ResetFailed in production.
  std::function<core::Status(const Context&, std::chrono::nanoseconds)> resetFailed;
  // collectors::CollectSystemdHealth in production.
  std::function<SystemdHealthResult(const Context&, const config::CollectorRaw&, Time, const runtime::OSProfile&)>
      collectSystemdHealth;
  // Drops the "systemd_service" checks of services the configuration or the remote policy ignores.
  std::function<std::vector<CheckResult>(std::vector<CheckResult>)> filterIgnoredSystemdChecks;
  // POST of a JSON document to a backend path; the checks report.
  std::function<core::Status(const Context&, const std::string& path, const Json&)> post;
  std::function<core::Status(const Context&, const backend::ChecksPayload&)> sendChecks;
  // Into the payload spool; logs `failureEvent` itself when that fails.
  std::function<void(const std::string& path, const core::Result<std::string>& document, std::string_view failureEvent)>
      enqueue;
  std::function<void(std::string_view event, const Json& fields)> logInfo;
  std::function<void(std::string_view event, const std::optional<core::Error>& err, const Json& fields)> logError;
};

// "systemd_health_state.json" in the directory that holds the spool directory.
std::string systemdHealthStatePath(const std::string& spoolPath);

// Check source "systemd": the expected services. An error is logged as
// "collect_systemd_checks_failed" and the checks made before it are still appended.
void addSystemdServiceChecks(const Context& ctx, const SystemdCycleEnv& env, const config::CollectorRaw& settings,
                             Time checkTime, std::vector<CheckResult>& checks);

// Check source "systemd_health": logs "systemd_health_check_started" when enabled, runs the health
// pass, logs "collect_systemd_health_failed" on error, appends the filtered results with the
// reset-failed evidence keys, logs "systemd_degraded_detected" and "systemd_failed_units_collected".
// Returns the snapshot the reset-failed step works from.
SystemdHealthSnapshot addSystemdHealthChecks(const Context& ctx, const SystemdCycleEnv& env,
                                             const config::CollectorRaw& settings, Time checkTime,
                                             std::vector<CheckResult>& checks);

// Sets safe_action_available, safe_action, safe_action_delay_seconds and revalidate_after_seconds on
// every "systemd_health" check.
void addSafeActionEvidence(std::vector<CheckResult>& checks, const config::CollectorRaw& settings);

// The whole sequence, run after the cycle's checks were delivered. Does nothing unless `enabled` is
// "true", the snapshot is degraded, and both auto_reset_failed and reset_failed_after_notify are set.
void maybeResetFailedUnits(const Context& ctx, const SystemdCycleEnv& env, const SystemdHealthSnapshot& cycle,
                           const config::CollectorRaw& settings, Time checkTime);

// Posts the action event to "/api/v1/ingest/actions"; spools it when that fails. With a
// revalidation error the title and message say that the revalidation could not be done, and why.
void reportResetFailedAction(const Context& ctx, const SystemdCycleEnv& env, std::string_view status,
                             const std::string& reason, const SystemdHealthSnapshot& before,
                             const SystemdHealthSnapshot& after, Time executedAt,
                             const std::optional<core::Error>& revalidationError = std::nullopt);

// Sends the revalidated checks (after the policy filter) as one checks report; spools it when that
// fails.
void sendRevalidatedSystemdChecks(const Context& ctx, const SystemdCycleEnv& env, std::vector<CheckResult> checks,
                                  Time checkTime);

}  // namespace tamro::agent
