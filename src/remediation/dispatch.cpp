// The dispatch of a task to its action, and what the actions share.
#include <utility>

#include "docker/client.h"
#include "remediation/actions.h"
#include "remediation/permission.h"

namespace tamro::remediation {

std::optional<RemediationResultPayload> executeRemediationTask(const Context& ctx, const Env& env,
                                                               const RemediationTask& task) {
  const auto gate = gateTask(env.config->remediation, task.action_id);
  std::optional<RemediationResultPayload> result;
  // A gate with neither a kind nor a reason means the task belongs to no action of this agent, so
  // nothing is reported and none is returned.
  if (gate.kind == ActionKind::None && gate.reason.empty()) return result;  // not an action of this agent
  if (!gate.reason.empty()) {
    result = blockedResult(env, task, gate.reason);
    // An unknown action, with kind None and a reason, carries the allowed actions as evidence, so
    // the refusal shows what would have passed.
    if (gate.kind == ActionKind::None)
      result->evidence = Json{{"allowed_actions", env.config->remediation.allowed_actions}};
  } else if (gate.kind == ActionKind::DockerDiskCleanup) {
    result = executeDockerDiskCleanupTask(ctx, env, task, gate.dryRun);
  } else if (gate.kind == ActionKind::JournaldVacuum) {
    result = executeJournaldVacuumTask(ctx, env, task, gate.dryRun);
  } else {
    // Any other allowed kind goes to the swarm save-node action, which takes no dry-run switch.
    result = executeDockerSwarmSaveNodeTask(ctx, env, task);
  }
  // Each blocked or executed result is reported before it is returned; every branch above sets
  // result, so the dereference is on a value.
  reportRemediationResult(ctx, env, *result);
  return result;
}

RemediationResultPayload baseResult(const RemediationTask& task) {
  RemediationResultPayload r;
  r.plan_id = task.id;
  r.action_id = task.action_id;
  r.action_name = task.action_name;
  r.command_preview = task.command_preview;
  return r;
}

RemediationResultPayload blockedResult(const Env& env, const RemediationTask& task, std::string reason) {
  auto r = baseResult(task);
  r.status = "blocked_policy";
  r.reason = std::move(reason);
  r.executed_at = env.now();
  return r;
}

std::chrono::nanoseconds commandTimeout(const RemediationTask& task) {
  // Example: timeout_seconds 0 or -5 gives 60 seconds; 30 gives 30 seconds.
  return core::seconds_duration(task.timeout_seconds > 0 ? task.timeout_seconds : 60);
}

core::CommandResult runTool(const core::CommandRunner& runner, const Context& ctx, const std::string& program,
                            std::vector<std::string> args, std::chrono::nanoseconds timeout, core::Capture capture) {
  const core::CommandOptions options{capture, timeout};
  // A non-empty runner takes the place of core::run_command and gets the same program, arguments
  // and options.
  if (runner) return runner(ctx, program, args, options);
  return core::run_command(ctx, program, args, options);
}

std::vector<std::string> dockerArgs(const config::Config& cfg, std::vector<std::string> args) {
  const auto socket = docker::socketPath(config::collector(cfg, "docker").socket);
  args.insert(args.begin(), {"-H", "unix://" + socket});
  return args;
}

bool validContainerID(std::string_view id) {
  if (id.size() < 12 || id.size() > 64) return false;
  // Only 0-9 and a-f pass, so an upper-case ID such as ABC123DEF456 is refused.
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool validServiceName(std::string_view name) {
  const auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The first byte must be a letter or digit, so "-web" or ".x" fail even though later bytes may
  // be "-" or ".".
  if (name.empty() || name.size() > 255 || !alnum(name.front())) return false;
  for (char c : name)
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

}  // namespace tamro::remediation
