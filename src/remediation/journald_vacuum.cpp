// The journald vacuum: shrink the journal by age, then by size, and measure again. Serves
// "journald_vacuum" and "journald_vacuum_dry_run".
#include <fmt/format.h>

#include "remediation/actions.h"
#include "remediation/helpers.h"

namespace tamro::remediation {

// Follows the Docker clean-up's shape: measure, stop early on a real run below the threshold, and
// announce. Then it runs the configured vacuums in order, optionally pauses, measures again and
// reports. A dry run only asks journalctl for the journal's disk usage.
RemediationResultPayload executeJournaldVacuumTask(const Context& ctx, const Env& env, const RemediationTask& task,
                                                   bool dryRun) {
  const auto& s = env.config->remediation.journald_vacuum;
  auto result = baseResult(task);
  const auto before = readDiskUsage(s.partition);
  if (!before) {
    result.status = "failed";
    result.reason = "disk_usage_probe_failed";
    result.error = before.error().message();
    result.executed_at = env.now();
    return result;
  }
  // A threshold of zero or below falls back to 85 percent.
  const double threshold = s.threshold_percent > 0 ? s.threshold_percent : 85;
  const double usage = before->usedPercent;
  // A dry run always continues past this point, whatever the usage; this early success posts no
  // progress events.
  if (usage < threshold && !dryRun) {
    result.status = "success";
    result.reason = "disk_usage_already_below_threshold";
    result.evidence =
        Json{{"partition", before->partition}, {"usage_before_percent", usage},      {"usage_after_percent", usage},
             {"threshold_percent", threshold}, {"commands_executed", Json::array()}, {"success", true},
             {"intervention_required", false}};
    result.executed_at = env.now();
    return result;
  }
  const Json announced{{"partition", before->partition}, {"usage_before_percent", usage}};
  // The delay appears only in the planned event's text; nothing here waits for it.
  const int64_t delay = taskInt(task.parameters, "delay_seconds", s.action_delay_seconds);
  postActionEvent(ctx, env, task, "planned", "attention", "Correcao automatica planejada",
                  fmt::format("O Tamro vai iniciar vacuum do journald em {} segundos.", delay), announced);
  postActionEvent(ctx, env, task, "running", "attention", "Correcao iniciada",
                  fmt::format("Executando vacuum do journald. Uso antes: {:.1f}%.", usage), announced);

  result.started_at = env.now();
  const auto timeout = commandTimeout(task);
  // journalctl --disk-usage only reports, so the after usage repeats the before usage and the
  // status follows its exit alone.
  if (dryRun) {
    const auto r = runTool(env.runCommand, ctx, "journalctl", {"--disk-usage"}, timeout);
    result.status = r.ok() ? "success" : "failed";
    result.reason = "journald_vacuum_dry_run_completed";
    result.command_preview = "journalctl --disk-usage";
    result.error = r.error_text;
    result.exit_code = r.exit_code;
    result.stdout_summary = summary(r.output);
    result.stderr_summary = summary(r.error_text);
    result.evidence = Json{{"partition", before->partition},
                           {"usage_before_percent", usage},
                           {"usage_after_percent", usage},
                           {"threshold_percent", threshold},
                           {"commands_executed", Json::array({"journalctl --disk-usage"})},
                           {"success", r.ok()},
                           {"dry_run", true}};
    result.executed_at = env.now();
    return result;
  }

  Json commands = Json::array();
  // One vacuum step holds four things: the configured amount and the journalctl option. It also
  // holds the unit suffix glued to the amount and the reason reported if that step fails.
  struct Vacuum {
    int64_t amount;
    const char* option;
    const char* unit;
    const char* failReason;
  };
  // Time runs before size, and the first failure stops the task, so a failed time vacuum leaves
  // the size vacuum unrun.
  for (const Vacuum& v : {Vacuum{s.vacuum_time_days, "--vacuum-time", "d", "journalctl_vacuum_time_failed"},
                          Vacuum{s.vacuum_size_mb, "--vacuum-size", "M", "journalctl_vacuum_size_failed"}}) {
    // A zero or negative amount skips that step. With both skipped, no command runs and the task
    // goes straight to the second reading.
    if (v.amount <= 0) continue;
    // 7 days becomes "7d"; 500 MB becomes "500M".
    const auto value = fmt::format("{}{}", v.amount, v.unit);
    // Option and value go as two separate arguments, for example "--vacuum-time" and "7d".
    const auto r = runTool(env.runCommand, ctx, "journalctl", {v.option, value}, timeout);
    // The recorded text joins them with "=", as in "journalctl --vacuum-time=7d".
    commands.push_back(fmt::format("journalctl {}={}", v.option, value));
    if (!r.ok()) {
      result.status = "failed";
      result.reason = v.failReason;
      // The preview names only the option, not its value.
      result.command_preview = fmt::format("journalctl {}", v.option);
      result.error = r.error_text;
      result.stderr_summary = summary(r.error_text);
      result.evidence =
          Json{{"partition", before->partition}, {"usage_before_percent", usage}, {"commands_executed", commands}};
      result.executed_at = env.now();
      return result;
    }
  }
  if (s.revalidate_after_seconds > 0) (void)env.sleep(ctx, core::seconds_duration(s.revalidate_after_seconds));
  auto after = readDiskUsage(s.partition);
  // When the second reading fails, the first is reused. Because it was at or above the threshold,
  // the task then reports failed with zero freed.
  const DiskUsage& a = after ? *after : *before;
  const bool below = a.usedPercent < threshold;
  result.status = below ? "success" : "failed";
  result.reason = below ? "journald_vacuum_completed" : "disk_usage_still_above_threshold";
  // Zero when usage grew, as the counts are unsigned.
  const uint64_t freedKB = before->usedKB > a.usedKB ? before->usedKB - a.usedKB : 0;
  result.evidence = Json{{"partition", before->partition},
                         {"threshold_percent", threshold},
                         {"usage_before_percent", usage},
                         {"usage_after_percent", a.usedPercent},
                         {"used_kb_before", before->usedKB},
                         {"used_kb_after", a.usedKB},
                         {"freed_gb", double(freedKB) / 1024 / 1024},
                         {"available_before", before->availableText},
                         {"available_after", a.availableText},
                         {"commands_executed", commands},
                         {"success", below}};
  result.executed_at = env.now();
  return result;
}

}  // namespace tamro::remediation
