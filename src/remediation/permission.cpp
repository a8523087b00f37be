/*
 * Decides whether a remediation task may run and in which mode, and whether the Swarm save-node
 * may kill a given container. gateTask checks the allow-list first, then matches the action ID to
 * its action and that action's switch. dockerSwarmBlockedReason checks the offender's name,
 * labels, Swarm task and replica count against the configured protections. Nothing is kept between
 * calls.
 */
#include "remediation/permission.h"

#include "core/strings.h"

namespace tamro::remediation {
namespace {

// Returns a pointer into the labels object itself, so it stays valid only while that object lives.
// A null or non-object argument, a missing key or a non-string value gives null.
const std::string* labelValue(const core::Json* labels, const std::string& key) {
  if (!labels || !labels->is_object()) return nullptr;
  auto it = labels->find(key);
  if (it == labels->end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

bool remediationActionAllowed(const config::RemediationConfig& cfg, std::string_view actionID) {
  // A plain scan: duplicate entries change nothing, and a padded entry such as " journald_vacuum "
  // still matches.
  for (const auto& entry : cfg.allowed_actions)
    if (core::trim_space(entry) == actionID) return true;
  return false;
}

Gate gateTask(const config::RemediationConfig& cfg, std::string_view id) {
  if (!remediationActionAllowed(cfg, id)) return {ActionKind::None, "action_not_allowed_in_agent_config"};
  // Any case counts, so "DRY_RUN" and "Dry_Run" both select a dry run.
  const auto dryRunMode = [](const std::string& mode) { return core::equal_fold(mode, "dry_run"); };
  if (id == "docker_disk_cleanup_controlled" || id == "docker_disk_cleanup_dry_run") {
    const auto& s = cfg.docker_disk_cleanup;
    if (!s.enabled) return {ActionKind::DockerDiskCleanup, "docker_disk_cleanup_disabled_in_agent"};
    return {ActionKind::DockerDiskCleanup, "", id == "docker_disk_cleanup_dry_run" || dryRunMode(s.mode)};
  }
  if (id == "journald_vacuum" || id == "journald_vacuum_dry_run") {
    const auto& s = cfg.journald_vacuum;
    if (!s.enabled) return {ActionKind::JournaldVacuum, "journald_vacuum_disabled_in_agent"};
    return {ActionKind::JournaldVacuum, "", id == "journald_vacuum_dry_run" || dryRunMode(s.mode)};
  }
  if (id == "docker_swarm_save_node") {
    if (!cfg.docker_swarm_save_node.enabled)
      return {ActionKind::SwarmSaveNode, "docker_swarm_save_node_disabled_in_agent"};
    // The save-node has no dry-run form.
    return {ActionKind::SwarmSaveNode, "", false};
  }
  // An ID that passed the allow-list but matches no action gets kind None with no reason.
  return {};
}

bool saveNodeKillAllowed(const config::DockerSwarmSaveNodeRemediation& s, std::string_view taskMode) {
  return s.allow_kill_container && !core::equal_fold(taskMode, "approval_required");
}

std::string dockerSwarmBlockedReason(const config::DockerSwarmSaveNodeRemediation& s, const OffenderFacts& o) {
  const std::string name = core::to_lower(o.name);
  for (const auto& entry : s.protected_container_names)
    if (!entry.empty() && name.find(core::to_lower(entry)) != std::string::npos) return "protected_container_name";
  for (const auto& entry : s.protected_labels) {
    // "env=prod" protects only containers whose env label is "prod"; "env" alone protects any
    // container with a string env label.
    const auto eq = entry.find('=');
    const std::string key = entry.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
    if (key.empty()) continue;
    if (const auto* have = labelValue(o.labels, key); have && (value.empty() || *have == value))
      return "protected_container_label";
  }
  if (s.allow_kill_only_if_swarm_task && o.swarmTask.empty()) return "offender_is_not_swarm_task";
  const int64_t r = s.require_service_replicas_gt;
  // With require_service_replicas_gt of 2, a service of 2 replicas is blocked and one of 3 is not.
  // A replica count of 0 skips the check.
  if (r > 0 && o.serviceReplicas > 0 && r >= o.serviceReplicas) return "service_replicas_below_policy";
  if (!s.require_container_label_allow) return "";
  const auto* allow = labelValue(o.labels, std::string(kAllowLabel));
  // The label must be exactly "true"; "True" or "1" do not count.
  return allow && *allow == "true" ? "" : "container_missing_allow_label";
}

}  // namespace tamro::remediation
