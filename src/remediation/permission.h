// Every decision on whether the agent may act on a task, in one place: the allow-list, the action's
// own switch, its mode, and the protections of the Swarm save-node.
#pragma once

#include <string>
#include <string_view>

#include "backend/payloads.h"
#include "config/config.h"

namespace tamro::remediation {

enum class ActionKind { None, DockerDiskCleanup, JournaldVacuum, SwarmSaveNode };

struct Gate {
  ActionKind kind = ActionKind::None;  // None and no reason: an action the agent does not know (no result)
  std::string reason;                  // non-empty: the task is refused with status "blocked_policy"
  bool dryRun = false;
};

// True when some entry of allowed_actions, trimmed, is exactly the action ID (case matters).
bool remediationActionAllowed(const config::RemediationConfig& cfg, std::string_view actionID);

// The whole gate of a task, first refusal wins: not listed, unknown action, action switched off.
// For a task that may run, whether it is a dry run (the dry-run action IDs, or the action's mode
// "dry_run" in any case).
Gate gateTask(const config::RemediationConfig& cfg, std::string_view actionID);

// The save-node kills only when the task's mode is not "approval_required" (any case) and the
// configuration allows killing containers.
bool saveNodeKillAllowed(const config::DockerSwarmSaveNodeRemediation& s, std::string_view taskMode);

// The label a container needs when require_container_label_allow is set.
inline constexpr std::string_view kAllowLabel = "tamro.remediation.allow";

// What the save-node knows of the container it would kill.
struct OffenderFacts {
  std::string name;
  std::string swarmTask;
  int64_t serviceReplicas = 0;         // 0: global or unknown
  const core::Json* labels = nullptr;  // object of strings, or null
};

// Why the offender may not be killed, or "" when nothing blocks it. First match wins.
std::string dockerSwarmBlockedReason(const config::DockerSwarmSaveNodeRemediation& s, const OffenderFacts& o);

}  // namespace tamro::remediation
