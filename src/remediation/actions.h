// The three actions and what they share: the result skeleton, the command runs (argument vectors,
// no shell) and the Docker CLI bound to the engine the configuration names.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remediation/remediation.h"

namespace tamro::remediation {

// plan_id, action_id, action_name and command_preview of the task.
RemediationResultPayload baseResult(const RemediationTask& task);
// A refused task: status "blocked_policy", the reason, executed_at now.
RemediationResultPayload blockedResult(const Env& env, const RemediationTask& task, std::string reason);

// Each command's time-out: the task's timeout_seconds, 60 s when not positive.
std::chrono::nanoseconds commandTimeout(const RemediationTask& task);

// Through the runner (core::run_command when it is empty).
core::CommandResult runTool(const core::CommandRunner& runner, const Context& ctx, const std::string& program,
                            std::vector<std::string> args, std::chrono::nanoseconds timeout,
                            core::Capture capture = core::Capture::Combined);

// The docker CLI's arguments for the engine the docker collector's socket setting names:
// "-H", "unix://SOCKET", then the command's own.
std::vector<std::string> dockerArgs(const config::Config& cfg, std::vector<std::string> args);

// The engine's own syntax: a container ID is 12 to 64 lower-case hexadecimal digits; a service name
// starts with a letter or digit and holds letters, digits, "_", "." and "-" (at most 255 bytes).
bool validContainerID(std::string_view id);
bool validServiceName(std::string_view name);

RemediationResultPayload executeDockerDiskCleanupTask(const Context& ctx, const Env& env, const RemediationTask& task,
                                                      bool dryRun);
RemediationResultPayload executeJournaldVacuumTask(const Context& ctx, const Env& env, const RemediationTask& task,
                                                   bool dryRun);
RemediationResultPayload executeDockerSwarmSaveNodeTask(const Context& ctx, const Env& env,
                                                        const RemediationTask& task);

// The prune command the switches allow, or none: both → docker system prune -af; containers only →
// docker container prune -f; images only → docker image prune -af.
std::optional<std::vector<std::string>> pruneCommand(bool pruneContainers, bool pruneImages);

// The engine's container directories: "<DockerRootDir>/containers" as the engine reports it.
core::Result<std::string> dockerContainersDir(const Context& ctx, const Env& env, std::chrono::nanoseconds timeout);

struct TruncateOutcome {
  int truncated = 0;
  std::optional<core::Error> error;  // the first failure, which stopped the walk
};
// Empties every "*.log" file of each direct subdirectory of `containersDir` larger than limitMB MiB
// (every one when limitMB ≤ 0). Each directory and file is opened without following symbolic links
// and the opened file is truncated, so nothing outside those directories is ever touched; only
// regular files with a single link qualify.
TruncateOutcome truncateContainerLogs(const std::string& containersDir, int64_t limitMB);

struct SwarmOffender {
  std::string containerID;
  std::string containerName;
  double cpuPercent = 0;
  double memoryPercent = 0;
  std::string memoryUsage;
  std::string image;
  std::string swarmService;
  std::string swarmTask;
  int64_t serviceReplicas = 0;
  Json labels = Json::object();  // keys sorted
};
Json to_json(const SwarmOffender& o);

// The first line of `docker stats` output with the highest score (the larger of CPU and memory
// percent); none when no line qualifies.
std::optional<SwarmOffender> topOffenderFromStats(std::string_view statsOutput);
// Finds the offender with docker stats, then inspects it and its service.
core::Result<SwarmOffender> inspectTopDockerOffender(const Context& ctx, const Env& env,
                                                     std::chrono::nanoseconds timeout);

}  // namespace tamro::remediation
