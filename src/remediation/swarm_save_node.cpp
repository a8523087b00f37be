// The Swarm save-node: find the local container that loads the node most and kill it, so that the
// Swarm reschedules its task elsewhere, under the mode, switch and protections of permission.h.
#include <fmt/format.h>

#include <charconv>

#include "core/strings.h"
#include "remediation/actions.h"
#include "remediation/helpers.h"
#include "remediation/permission.h"

namespace tamro::remediation {
namespace {

// Each docker stats row is five pipe-separated fields: ID, name, CPU percent, memory percent and
// memory usage. topOffenderFromStats reads them by position, so the order here and there must
// match.
constexpr std::string_view kStatsFormat = "{{.ID}}|{{.Name}}|{{.CPUPerc}}|{{.MemPerc}}|{{.MemUsage}}";
// The answer is image, service label, task label, then all labels as JSON. The JSON goes last so
// that any pipes inside it stay in the fourth part when the caller splits into at most four parts.
constexpr std::string_view kInspectFormat =
    "{{.Config.Image}}|{{index .Config.Labels \"com.docker.swarm.service.name\"}}|"
    "{{index .Config.Labels \"com.docker.swarm.task.name\"}}|{{json .Config.Labels}}";
// Prints the replica count for a replicated service and 0 otherwise. A non-replicated service
// therefore reads as 0 replicas, which to_json leaves out.
constexpr std::string_view kReplicasFormat =
    "{{if .Spec.Mode.Replicated}}{{.Spec.Mode.Replicated.Replicas}}{{else}}0{{end}}";
// An inspect answer beyond this is no container's: its labels are left out.
constexpr size_t kMaxInspectOutput = 64 * 1024;

// Splits s at each sep into at most maxParts pieces, and the last piece keeps the untouched rest.
// For example, "a|b|c|d" with maxParts 2 gives "a" and "b|c|d". An empty input gives one empty
// piece, and a trailing separator gives a trailing empty piece.
std::vector<std::string_view> split(std::string_view s, char sep, size_t maxParts = SIZE_MAX) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < maxParts) {
    const auto at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

// Keeps only the string-valued labels of a JSON object, with keys sorted. Text that does not
// parse, or parses to something other than an object, yields an empty object instead of throwing.
Json stringLabels(std::string_view text) {
  Json labels = Json::object();
  Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_object()) return labels;
  for (auto& [k, v] : parsed.items())
    if (v.is_string()) labels[k] = v;
  return core::sorted_keys(labels);
}

}  // namespace

// ID, name and both percentages are always written. Empty strings, zero replicas and an empty or
// non-object labels value are left out.
Json to_json(const SwarmOffender& o) {
  Json j = Json::object();
  j["container_id"] = o.containerID;
  j["container_name"] = o.containerName;
  j["cpu_percent"] = o.cpuPercent;
  j["memory_percent"] = o.memoryPercent;
  if (!o.memoryUsage.empty()) j["memory_usage"] = o.memoryUsage;
  if (!o.image.empty()) j["image"] = o.image;
  if (!o.swarmService.empty()) j["swarm_service"] = o.swarmService;
  if (!o.swarmTask.empty()) j["swarm_task"] = o.swarmTask;
  if (o.serviceReplicas != 0) j["service_replicas"] = o.serviceReplicas;
  if (o.labels.is_object() && !o.labels.empty()) j["labels"] = o.labels;
  return j;
}

// Picks the row whose larger of CPU and memory percent is highest, skipping blank rows and rows
// with fewer than five fields. Rows at CPU 30/mem 10 and CPU 5/mem 40 score 30 and 40, so the
// second wins. On a tie the earlier row stays, because only a strictly higher score replaces it.
std::optional<SwarmOffender> topOffenderFromStats(std::string_view output) {
  std::optional<SwarmOffender> best;
  // Starting below zero lets a row scoring 0 still be chosen.
  double bestScore = -1;
  for (auto line : split(output, '\n')) {
    line = core::trim_space(line);
    if (line.empty()) continue;
    const auto f = split(line, '|');
    if (f.size() < 5) continue;
    const double cpu = parsePercent(f[2]);
    const double mem = parsePercent(f[3]);
    const double score = std::max(cpu, mem);
    // The negated comparison also skips a NaN score, since any comparison with NaN is false.
    if (!(score > bestScore)) continue;
    bestScore = score;
    // emplace resets every field, so nothing from an earlier best row survives into this one.
    best.emplace();
    best->containerID = core::trim_space(f[0]);
    best->containerName = core::trim_space(f[1]);
    best->cpuPercent = cpu;
    best->memoryPercent = mem;
    best->memoryUsage = core::trim_space(f[4]);
  }
  return best;
}

// Runs up to three docker commands in order: stats to pick the offender, inspect to add image and
// Swarm labels, and service inspect to add the replica count. The call fails only when stats
// fails, no offender is found, or the ID or service name is invalid. Failures of the two inspect
// steps just leave their fields empty or zero.
core::Result<SwarmOffender> inspectTopDockerOffender(const Context& ctx, const Env& env,
                                                     std::chrono::nanoseconds timeout) {
  const auto& cfg = *env.config;
  const auto stats = runTool(env.dockerCommand, ctx, "docker",
                             dockerArgs(cfg, {"stats", "--no-stream", "--format", std::string(kStatsFormat)}), timeout,
                             core::Capture::StdoutOnly);
  if (!stats.ok()) return core::fail(*stats.error);
  auto found = topOffenderFromStats(stats.output);
  if (!found) return core::fail("no docker offender found");
  SwarmOffender o = std::move(*found);
  // The ID goes to docker as an operand: it must be one.
  if (!validContainerID(o.containerID))
    return core::fail("docker stats gave an invalid container ID " + core::quote(o.containerID));

  const auto inspect =
      runTool(env.dockerCommand, ctx, "docker",
              dockerArgs(cfg, {"inspect", "--format", std::string(kInspectFormat), "--", o.containerID}), timeout,
              core::Capture::StdoutOnly);
  // An inspect that fails, exceeds the size cap or does not split into four parts leaves image,
  // service, task and labels empty. The container then goes on as one with no service.
  if (inspect.ok() && inspect.output.size() <= kMaxInspectOutput) {
    const auto parts = split(core::trim_space(inspect.output), '|', 4);
    if (parts.size() == 4) {
      o.image = parts[0];
      o.swarmService = parts[1];
      o.swarmTask = parts[2];
      o.labels = stringLabels(parts[3]);
    }
  }
  // Skipped when no service label was found, so serviceReplicas stays 0 for containers outside a
  // service.
  if (!o.swarmService.empty()) {
    // The service name comes from a label anyone who starts a container can set.
    if (!validServiceName(o.swarmService))
      return core::fail("container " + o.containerID + " names an invalid swarm service " +
                        core::quote(o.swarmService));
    const auto replicas =
        runTool(env.dockerCommand, ctx, "docker",
                dockerArgs(cfg, {"service", "inspect", "--format", std::string(kReplicasFormat), "--", o.swarmService}),
                timeout, core::Capture::StdoutOnly);
    if (replicas.ok()) {
      const auto text = core::trim_space(replicas.output);
      int64_t n = 0;
      // Only a whole-string integer is accepted. "3" sets 3, while "3x", an empty answer or an
      // out-of-range number leaves the count at 0.
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) o.serviceReplicas = n;
    }
  }
  return o;
}

// The steps run in a fixed order: host snapshot, offender detection, the kill switch and mode
// check, the per-container policy check, then the event, the kill and the second snapshot. Every
// early return sets status, reason and executed_at and never sets started_at.
RemediationResultPayload executeDockerSwarmSaveNodeTask(const Context& ctx, const Env& env,
                                                        const RemediationTask& task) {
  const auto& s = env.config->remediation.docker_swarm_save_node;
  auto result = baseResult(task);
  // Each failure path sets the same fields and timestamp through this lambda, and returns a copy
  // of result.
  const auto fail = [&](std::string reason, std::string error) {
    result.status = "failed";
    result.reason = std::move(reason);
    result.error = std::move(error);
    result.executed_at = env.now();
    return result;
  };
  // Without a host collector this path fails like a collection error, before any docker command
  // runs.
  const auto before = env.hostLoad ? env.hostLoad(ctx) : core::Result<HostLoad>(core::fail("no host collector"));
  if (!before) return fail("host_snapshot_collect_failed", before.error().message());
  const auto timeout = commandTimeout(task);
  const auto offender = inspectTopDockerOffender(ctx, env, timeout);
  if (!offender) return fail("docker_offender_detection_failed", offender.error().message());
  // Memory wins ties: a host at 70% memory and 70% CPU gives "memory".
  const std::string trigger = before->memoryPercent >= before->cpuPercent ? "memory" : "cpu";
  const Json offenderJson = to_json(*offender);

  // The evidence of this block also records the switch value and the mode, which the later policy
  // block does not.
  if (!saveNodeKillAllowed(s, task.mode)) {
    result.status = "blocked_policy";
    result.reason = "container_kill_not_allowed_by_policy";
    result.evidence = Json{{"trigger", trigger},
                           {"host_cpu_before", before->cpuPercent},
                           {"host_memory_before", before->memoryPercent},
                           {"offender", offenderJson},
                           {"allow_kill_container", s.allow_kill_container},
                           {"mode", task.mode}};
    result.executed_at = env.now();
    return result;
  }
  // A non-empty reason names the protection that rules this container out. The check is given its
  // name, task, replica count and labels.
  const auto reason = dockerSwarmBlockedReason(
      s, {offender->containerName, offender->swarmTask, offender->serviceReplicas, &offender->labels});
  if (!reason.empty()) {
    result.status = "blocked_policy";
    result.reason = reason;
    result.evidence = Json{{"trigger", trigger},
                           {"host_cpu_before", before->cpuPercent},
                           {"host_memory_before", before->memoryPercent},
                           {"offender", offenderJson}};
    result.executed_at = env.now();
    return result;
  }

  postActionEvent(ctx, env, task, "running", "attention", "Intervencao iniciada",
                  fmt::format("Encerrando container local suspeito {}.", offender->containerName),
                  Json{{"offender", offenderJson}});
  result.started_at = env.now();
  const auto kill = runTool(env.dockerCommand, ctx, "docker",
                            dockerArgs(*env.config, {"kill", "--", offender->containerID}), timeout);
  // The wait lets the load settle before the second snapshot. Its result is ignored, so a
  // cut-short sleep just measures sooner.
  if (s.revalidate_after_seconds > 0) (void)env.sleep(ctx, core::seconds_duration(s.revalidate_after_seconds));
  HostLoad after;
  if (auto a = env.hostLoad(ctx)) after = *a;  // a failure leaves zero values

  // Success rests only on the kill command. The after values are reported but never change the
  // status.
  const bool killed = kill.ok();
  result.status = killed ? "success" : "failed";
  result.reason = killed ? "docker_kill_executed" : "docker_kill_failed";
  result.error = kill.error_text;
  result.command_preview = "docker kill " + offender->containerID;
  result.exit_code = kill.exit_code;
  result.stdout_summary = summary(kill.output);
  result.stderr_summary = summary(kill.error_text);
  result.evidence = Json{{"trigger", trigger},
                         {"host_cpu_before", before->cpuPercent},
                         {"host_cpu_after", after.cpuPercent},
                         {"host_memory_before", before->memoryPercent},
                         {"host_memory_after", after.memoryPercent},
                         {"offender", offenderJson},
                         {"action", "docker kill"},
                         {"killed", killed},
                         {"revalidated", killed},
                         {"success", killed}};
  result.executed_at = env.now();
  return result;
}

}  // namespace tamro::remediation
