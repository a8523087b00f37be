// The Docker disk clean-up: prune what the switches allow, empty oversized container logs, measure
// again. Serves "docker_disk_cleanup_controlled" and "docker_disk_cleanup_dry_run".
#include <fmt/format.h>

#include <algorithm>

#include "core/strings.h"
#include "remediation/actions.h"
#include "remediation/helpers.h"

namespace tamro::remediation {

// Maps the two prune switches to one docker argument list. Both on gives "system prune -af", which
// covers containers and images in one call. Only containers gives "container prune -f", and only
// images gives "image prune -af". Neither gives nullopt, and then no prune command runs at all.
std::optional<std::vector<std::string>> pruneCommand(bool pruneContainers, bool pruneImages) {
  if (pruneContainers && pruneImages) return std::vector<std::string>{"system", "prune", "-af"};
  if (pruneContainers) return std::vector<std::string>{"container", "prune", "-f"};
  if (pruneImages) return std::vector<std::string>{"image", "prune", "-af"};
  return std::nullopt;
}

// Asks the engine for its root directory, trims the reply and appends "/containers", so
// "/var/lib/docker" becomes "/var/lib/docker/containers". A failed docker info comes back wrapped
// with "docker info". Replies such as "/", "relative/dir" or "/var/lib/docker/.." are refused.
core::Result<std::string> dockerContainersDir(const Context& ctx, const Env& env, std::chrono::nanoseconds timeout) {
  const auto r =
      runTool(env.runCommand, ctx, "docker", dockerArgs(*env.config, {"info", "--format", "{{.DockerRootDir}}"}),
              timeout, core::Capture::StdoutOnly);
  if (!r.ok()) return core::fail(r.error->wrap("docker info"));
  const auto root = core::trim_space(r.output);
  // An absolute, plain path: nothing the engine says can lead the walk elsewhere.
  const bool plain = root.size() > 1 && root.size() < 4096 && root.front() == '/' &&
                     root.find("/../") == std::string_view::npos && !root.ends_with("/..") &&
                     std::ranges::none_of(root, [](char c) { return c == '\n' || c == '\0'; });
  if (!plain) return core::fail("docker info: unusable DockerRootDir " + core::quote(root));
  return std::string(root) + "/containers";
}

// A real run goes in order: measure, stop early when already below the threshold, announce, prune,
// optionally prune the build cache, optionally truncate logs, optionally pause, then measure
// again. Success means the second reading is below the threshold. A dry run announces and then
// runs only "docker system df".
RemediationResultPayload executeDockerDiskCleanupTask(const Context& ctx, const Env& env, const RemediationTask& task,
                                                      bool dryRun) {
  const auto& s = env.config->remediation.docker_disk_cleanup;
  auto result = baseResult(task);
  const auto before = readDiskUsage(s.partition);
  if (!before) {
    result.status = "failed";
    result.reason = "disk_usage_probe_failed";
    result.error = before.error().message();
    result.executed_at = env.now();
    return result;
  }
  // A threshold of zero or below in the configuration falls back to 90 percent.
  const double threshold = s.threshold_percent > 0 ? s.threshold_percent : 90;
  const double usage = before->usedPercent;
  // Only a real run stops here; a dry run goes on even on a quiet disk. This early success posts
  // no progress events.
  if (usage < threshold && !dryRun) {
    result.status = "success";
    result.reason = "disk_usage_already_below_threshold";
    result.evidence = Json{{"partition", before->partition},
                           {"usage_before_percent", usage},
                           {"usage_after_percent", usage},
                           {"threshold_percent", threshold},
                           {"commands_executed", Json::array()},
                           {"volume_prune_executed", false},
                           {"success", true},
                           {"intervention_required", false}};
    result.executed_at = env.now();
    return result;
  }
  const Json announced{{"partition", before->partition}, {"usage_before_percent", usage}};
  // The delay only fills the planned event's message; this function does not pause for it.
  const int64_t delay = taskInt(task.parameters, "delay_seconds", s.action_delay_seconds);
  postActionEvent(ctx, env, task, "planned", "attention", "Correcao automatica planejada",
                  fmt::format("O Tamro vai iniciar limpeza controlada de Docker em {} segundos.", delay), announced);
  postActionEvent(
      ctx, env, task, "running", "attention", "Correcao iniciada",
      fmt::format("Executando limpeza controlada de Docker em {}. Uso antes: {:.1f}%.", before->partition, usage),
      announced);

  result.started_at = env.now();
  const auto timeout = commandTimeout(task);
  Json commands = Json::array();
  // A dry run removes nothing, so the after figure repeats the before figure. The status follows
  // only the exit of docker system df.
  if (dryRun) {
    const auto r = runTool(env.runCommand, ctx, "docker", dockerArgs(*env.config, {"system", "df"}), timeout);
    result.status = r.ok() ? "success" : "failed";
    result.reason = "docker_disk_cleanup_dry_run_completed";
    result.command_preview = "docker system df";
    result.error = r.error_text;
    result.exit_code = r.exit_code;
    result.stdout_summary = summary(r.output);
    result.stderr_summary = summary(r.error_text);
    result.evidence = Json{{"partition", before->partition},
                           {"usage_before_percent", usage},
                           {"usage_after_percent", usage},
                           {"threshold_percent", threshold},
                           {"commands_executed", Json::array({"docker system df"})},
                           {"volume_prune_executed", false},
                           {"success", r.ok()},
                           {"dry_run", true}};
    result.executed_at = env.now();
    return result;
  }

  // A failed prune ends the task at once and leaves the build cache and logs alone. The failing
  // command is already in commands_executed.
  if (auto prune = pruneCommand(s.prune_containers, s.prune_images)) {
    std::string text = "docker";
    for (const auto& a : *prune) text += " " + a;
    const auto r = runTool(env.runCommand, ctx, "docker", dockerArgs(*env.config, *prune), timeout);
    commands.push_back(text);
    if (!r.ok()) {
      result.status = "failed";
      result.reason = "docker_system_prune_failed";
      result.command_preview = text;
      result.error = r.error_text;
      result.stderr_summary = summary(r.error_text);
      result.evidence =
          Json{{"partition", before->partition}, {"usage_before_percent", usage}, {"commands_executed", commands}};
      result.executed_at = env.now();
      return result;
    }
  }
  if (s.prune_build_cache) {
    // What the build cache gives back is a bonus; its failure changes nothing.
    runTool(env.runCommand, ctx, "docker", dockerArgs(*env.config, {"builder", "prune", "-af"}), timeout);
    // The command is listed whether or not it succeeded.
    commands.push_back("docker builder prune -af");
  }
  // Log truncation needs its switch. When truncate_only_if_disk_above_threshold is set, it also
  // needs the first reading to be at or above the threshold.
  if (s.truncate_container_logs && (!s.truncate_only_if_disk_above_threshold || usage >= threshold)) {
    // If the containers directory cannot be resolved, truncation is skipped and the task does not
    // fail.
    if (auto dir = dockerContainersDir(ctx, env, timeout)) {
      const auto t = truncateContainerLogs(*dir, s.container_log_max_size_mb);
      // Listed only when the walk reported no error and emptied at least one log.
      if (!t.error && t.truncated > 0) commands.push_back("truncate docker container logs");
    }
  }
  // The pause's outcome is ignored; the disk is read again either way.
  if (s.revalidate_after_seconds > 0) (void)env.sleep(ctx, core::seconds_duration(s.revalidate_after_seconds));
  auto after = readDiskUsage(s.partition);
  // A failed second reading reuses the first, which here was at or above the threshold. The task
  // then reports failed with zero freed.
  const DiskUsage& a = after ? *after : *before;
  const bool below = a.usedPercent < threshold;
  result.status = below ? "success" : "failed";
  result.reason = below ? "docker_disk_cleanup_completed" : "disk_usage_still_above_threshold";
  // Clamped to zero when usage grew during the run, since the counts are unsigned.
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
                         {"volume_prune_executed", false},
                         {"success", below}};
  result.executed_at = env.now();
  return result;
}

}  // namespace tamro::remediation
