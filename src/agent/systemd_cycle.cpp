/*
 * Runs the systemd steps of a cycle. The services source appends its checks; the health source
 * appends filtered checks carrying reset-failed evidence and returns its snapshot. After the check
 * report is delivered, maybeResetFailedUnits uses that snapshot: it checks a cooldown kept in the
 * state file, may wait, records the reset time, runs the reset, waits again, revalidates, then
 * posts an action event and the revalidated checks, spooling either one when sending fails. All
 * time, waits, commands, sending and logging go through SystemdCycleEnv.
 */
#include "agent/systemd_cycle.h"

#include "backend/endpoints.h"

#include "collectors/systemd/systemd_services.h"
#include "config/defaults.h"
#include "runtime/state_file.h"

namespace tamro::agent {
namespace {

// The same text serves as action name, command preview and evidence value.
constexpr std::string_view kAction = "systemctl reset-failed";
using backend::kActionsPath;
using backend::kChecksPath;

// Every event of the reset-failed sequence names the agent and the host.
Json hostFields(const SystemdCycleEnv& env, Json fields = Json::object()) {
  // Set after the caller's fields, so these two keys override any of the same name.
  fields["agent_id"] = env.agentID;
  fields["hostname"] = env.hostname;
  return fields;
}

// A revalidation that could not run says nothing about the system, so its report does not claim that
// systemd is still degraded.
std::string_view notifyTitle(std::string_view status, bool revalidated) {
  // Only "partial" depends on the revalidation; "failed" has its own title and any other status,
  // "success" included, gets the default one.
  if (status == "partial")
    return revalidated ? "Systemd continua degraded apos reset-failed" : "Falha ao revalidar systemd apos reset-failed";
  if (status == "failed") return "Falha ao executar systemctl reset-failed";
  return "Acao segura executada: systemctl reset-failed";
}

}  // namespace

std::string systemdHealthStatePath(const std::string& spoolPath) { return runtime::StatePath(spoolPath); }

void addSystemdServiceChecks(const Context& ctx, const SystemdCycleEnv& env, const config::CollectorRaw& settings,
                             Time checkTime, std::vector<CheckResult>& checks) {
  // The result can carry an error and checks at once; the checks are appended either way.
  auto r = collectors::CollectSystemd(ctx, checkTime, settings, env.osProfile);
  if (r.error) env.logError("collect_systemd_checks_failed", r.error, Json::object());
  checks.insert(checks.end(), std::make_move_iterator(r.checks.begin()), std::make_move_iterator(r.checks.end()));
}

void addSafeActionEvidence(std::vector<CheckResult>& checks, const config::CollectorRaw& settings) {
  for (auto& c : checks) {
    if (c.check_name != "systemd_health") continue;
    // A non-object evidence value is replaced by an empty object so that the keys below can be
    // set.
    if (!c.evidence.is_object()) c.evidence = Json::object();
    // Available only when both switches are on, the same pair maybeResetFailedUnits requires.
    c.evidence["safe_action_available"] = settings.auto_reset_failed && settings.reset_failed_after_notify;
    c.evidence["safe_action"] = kAction;
    c.evidence["safe_action_delay_seconds"] = settings.reset_failed_delay_seconds;
    c.evidence["revalidate_after_seconds"] = settings.revalidate_after_seconds;
  }
}

SystemdHealthSnapshot addSystemdHealthChecks(const Context& ctx, const SystemdCycleEnv& env,
                                             const config::CollectorRaw& settings, Time checkTime,
                                             std::vector<CheckResult>& checks) {
  // Only the start log depends on `enabled`; the health pass itself runs regardless.
  if (settings.enabled == "true") env.logInfo("systemd_health_check_started", hostFields(env));
  auto r = env.collectSystemdHealth(ctx, settings, checkTime, env.osProfile);
  if (r.error) env.logError("collect_systemd_health_failed", r.error, Json::object());
  // The ignore filter runs before the evidence is added and only touches the checks; the returned
  // snapshot still lists every failed unit.
  auto kept = env.filterIgnoredSystemdChecks(std::move(r.checks));
  addSafeActionEvidence(kept, settings);
  checks.insert(checks.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));

  // `r.checks` was moved out above, but the snapshot inside `r` is untouched and still valid to
  // read.
  const auto& units = r.snapshot.FailedUnits;
  if (r.snapshot.Degraded) {
    env.logInfo("systemd_degraded_detected",
                hostFields(env, Json{{"failed_units_count", static_cast<int64_t>(units.size())}}));
    if (!units.empty())
      env.logInfo("systemd_failed_units_collected", hostFields(env, Json{{"units", collectors::failed_units_json(units)}}));
  }
  return std::move(r.snapshot);
}

void maybeResetFailedUnits(const Context& ctx, const SystemdCycleEnv& env, const SystemdHealthSnapshot& cycle,
                           const config::CollectorRaw& settings, Time checkTime) {
  // All four conditions must hold; otherwise nothing is logged or written.
  if (settings.enabled != "true" || !cycle.Degraded || !settings.auto_reset_failed ||
      !settings.reset_failed_after_notify)
    return;
  const int64_t delay = settings.reset_failed_delay_seconds;
  env.logInfo("safe_action_scheduled",
              hostFields(env, Json{{"action", kAction}, {"delay_seconds", delay}, {"destructive", false}}));

  runtime::State state;
  // On a load failure the default state is used, which has no recorded reset, so the cooldown does
  // not hold the reset off.
  if (auto loaded = runtime::Load(env.statePath); loaded)
    state = std::move(*loaded);
  else
    env.logError("systemd_health_state_load_failed", loaded.error(), hostFields(env));

  const int64_t cooldown =
      settings.reset_failed_cooldown_seconds > 0 ? settings.reset_failed_cooldown_seconds : config::kDefaultResetFailedCooldownSeconds;
  // A recorded reset later than this cycle (the clock was set back, or the file was written by hand)
  // holds resets off only while it lies within one cooldown of the check time, never for good.
  const auto sinceLast = checkTime - state.last_reset_failed_at;
  const auto window = core::seconds_duration(cooldown);
  // The window reaches one cooldown both ways. With a 3600 s cooldown, a reset 600 s ago skips,
  // one recorded 1800 s ahead of the check time also skips, and one recorded 7200 s ahead lets the
  // reset run.
  if (!state.last_reset_failed_at.is_zero() && sinceLast < window && sinceLast > -window) {
    env.logInfo("safe_action_skipped_cooldown", hostFields(env, Json{{"safe_action", kAction}}));
    return;
  }

  if (delay > 0) {
    env.logInfo("safe_action_waiting", hostFields(env, Json{{"action", kAction}, {"delay_seconds", delay}}));
    // A failed wait, as when the context ends, stops here: no reset, no state write, no action
    // event.
    if (auto slept = env.sleep(ctx, core::seconds_duration(delay)); !slept) {
      env.logError("safe_action_waiting_failed", slept.error(), hostFields(env, Json{{"action", kAction}}));
      return;
    }
  }

  // Written before the command runs, so that a crash or a failed reset still starts the cooldown.
  if (auto saved = runtime::Save(env.statePath, checkTime, state.last_action_at, state.last_offender_by_action); !saved)
    env.logError("systemd_health_state_save_failed", saved.error(), hostFields(env));

  env.logInfo("safe_action_executing", hostFields(env, Json{{"action", kAction}}));
  std::string status = "success";
  std::string reason = "systemd degraded with failed units";
  const auto reset = env.resetFailed(ctx, core::seconds_duration(settings.commands_timeout_seconds));
  if (!reset) {
    env.logError("safe_action_failed", reset.error(), hostFields(env, Json{{"safe_action", kAction}}));
    status = "failed";
    reason = reset.error().message();
  }
  // The exit code shown is 0 or 1 from the command's status, not the process's own code.
  env.logInfo("safe_action_executed", hostFields(env, Json{{"action", kAction}, {"exit_code", reset ? 0 : 1}}));

  const int64_t revalidateAfter = settings.revalidate_after_seconds;
  if (revalidateAfter > 0) {
    // A failed wait here ends the sequence after the reset has already run, so neither the action
    // event nor the revalidated checks are sent.
    if (auto slept = env.sleep(ctx, core::seconds_duration(revalidateAfter)); !slept) {
      env.logError("systemd_revalidation_wait_failed", slept.error(), hostFields(env, Json{{"action", kAction}}));
      return;
    }
  }
  env.logInfo("systemd_revalidation_started", hostFields(env, Json{{"revalidate_after_seconds", revalidateAfter}}));

  // Stamped with the current time, which lies after both waits, not with the cycle's check time.
  auto after = env.collectSystemdHealth(ctx, settings, env.now(), env.osProfile);
  if (after.error) env.logError("systemd_health_revalidate_failed", after.error, hostFields(env));
  addSafeActionEvidence(after.checks, settings);

  // A failed reset keeps status "failed" whatever the revalidation found.
  if (reset) {
    if (after.error) {
      // Nothing is known about the system after the reset: not reported as resolved.
      status = "partial";
      reason = after.error->message();
    } else if (after.snapshot.Degraded) {
      env.logInfo("systemd_degraded_still_present",
                  hostFields(env, Json{{"failed_units_count", static_cast<int64_t>(after.snapshot.FailedUnits.size())}}));
      status = "partial";
      reason = "systemd continua degraded apos reset-failed";
    } else {
      env.logInfo("safe_action_success", hostFields(env, Json{{"safe_action", kAction}}));
      env.logInfo("systemd_degraded_resolved", hostFields(env));
    }
  }

  // executedAt is the cycle's check time; the revalidation error, if any, switches the title and
  // message.
  reportResetFailedAction(ctx, env, status, reason, cycle, after.snapshot, checkTime, after.error);
  sendRevalidatedSystemdChecks(ctx, env, std::move(after.checks), checkTime);
}

void reportResetFailedAction(const Context& ctx, const SystemdCycleEnv& env, std::string_view status,
                             const std::string& reason, const SystemdHealthSnapshot& before,
                             const SystemdHealthSnapshot& after, Time executedAt,
                             const std::optional<core::Error>& revalidationError) {
  Json evidence = Json::object();
  evidence["after_failed_units"] = collectors::failed_units_json(after.FailedUnits);
  evidence["after_state"] = after.State;
  evidence["before_failed_units"] = collectors::failed_units_json(before.FailedUnits);
  evidence["before_state"] = before.State;
  evidence["destructive"] = false;
  evidence["hostname"] = env.hostname;
  evidence["safe_action"] = kAction;

  Json event = Json::object();
  event["action_name"] = kAction;
  event["action_type"] = "safe_auto_remediation";
  event["agent_id"] = env.agentID;
  event["command_preview"] = kAction;
  event["destructive"] = false;
  event["evidence"] = std::move(evidence);
  event["executed_at"] = executedAt.rfc3339();
  event["notify"] = true;
  // With a revalidation error the message names the error instead of the state and unit count,
  // which were not learned.
  event["notify_message"] =
      revalidationError ? "systemd state unknown, revalidation failed: " + revalidationError->message() +
                              ". Nenhum servico foi reiniciado."
                        : "systemd state: " + after.State + ", failed units: " +
                              std::to_string(after.FailedUnits.size()) + ". Nenhum servico foi reiniciado.";
  event["notify_severity"] = "attention";
  event["notify_title"] = notifyTitle(status, !revalidationError);
  event["reason"] = reason;
  event["status"] = status;

  const std::string path(kActionsPath);
  // On failure the same event is encoded and queued for the same path; enqueue logs its own
  // failure.
  if (auto sent = env.post(ctx, path, event); !sent) {
    env.logError("send_action_report_failed", sent.error(), hostFields(env));
    env.enqueue(path, core::encode_json(event), "spool_action_report_failed");
  }
}

void sendRevalidatedSystemdChecks(const Context& ctx, const SystemdCycleEnv& env, std::vector<CheckResult> checks,
                                  Time checkTime) {
  // Returns early so that an empty list never reaches the filter or the backend.
  if (checks.empty()) return;
  checks = env.filterIgnoredSystemdChecks(std::move(checks));
  // The filter can drop every check, and then no report is sent.
  if (checks.empty()) return;
  backend::ChecksPayload payload;
  payload.agent_id = env.agentID;
  payload.checks = std::move(checks);
  if (auto sent = env.sendChecks(ctx, payload); !sent) {
    env.logError("send_revalidated_systemd_checks_failed", sent.error(),
                 hostFields(env, Json{{"checked_at", checkTime.rfc3339()}}));
    // Spooled under the checks path with the payload encoded as the checks report.
    env.enqueue(std::string(kChecksPath), backend::encode_checks(payload), "spool_revalidated_systemd_checks_failed");
  }
}

}  // namespace tamro::agent
