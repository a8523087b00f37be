// The permission gate, the save-node's protections and the inline-or-background rule, as tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remediation/permission.h"
#include "remediation/remediation.h"
#include "remediation/remediation_support.h"

namespace {

namespace tt = tamro::testing;
using namespace tamro;
using remediation::ActionKind;
using Json = core::Json;

// Each row replaces the allow list, applies one tweak to the harness defaults and checks
// gateTask's kind, refusal reason and dry-run flag. The rows show the rules. List entries are
// trimmed but compared with case. The list check comes before each action's on/off switch. A
// listed action the gate does not know gets kind None with no reason. Dry run follows from a
// *_dry_run action name, or from that action's own mode equal to dry_run in any case, but not
// "dry-run".
TEST(RemediationGate, AllowListSwitchesAndModes) {
  struct Case {
    const char* what;
    // This list replaces the whole default allow list; an empty one allows nothing.
    std::vector<std::string> allowed;
    // The tweak runs after the list is set, so it sees and may change the row's list.
    std::function<void(config::RemediationConfig&)> tweak;
    std::string action;
    ActionKind kind;
    std::string reason;
    bool dryRun;
  };
  // For rows that test the list or the action name alone and need the defaults untouched.
  const auto none = [](config::RemediationConfig&) {};
  const std::vector<Case> cases = {
      {"listed and switched on", {"journald_vacuum"}, none, "journald_vacuum", ActionKind::JournaldVacuum, "", false},
      {"entries are trimmed", {"  journald_vacuum\t"}, none, "journald_vacuum", ActionKind::JournaldVacuum, "", false},
      {"case matters in the list",
       {"Journald_Vacuum"},
       none,
       "journald_vacuum",
       ActionKind::None,
       "action_not_allowed_in_agent_config",
       false},
      {"an empty list allows nothing",
       {},
       none,
       "docker_swarm_save_node",
       ActionKind::None,
       "action_not_allowed_in_agent_config",
       false},
      {"a listed unknown action is not run and not refused", {"reboot"}, none, "reboot", ActionKind::None, "", false},
      {"clean-up switched off",
       {"docker_disk_cleanup_controlled"},
       [](auto& r) { r.docker_disk_cleanup.enabled = false; },
       "docker_disk_cleanup_controlled",
       ActionKind::DockerDiskCleanup,
       "docker_disk_cleanup_disabled_in_agent",
       false},
      {"clean-up dry run switched off",
       {"docker_disk_cleanup_dry_run"},
       [](auto& r) { r.docker_disk_cleanup.enabled = false; },
       "docker_disk_cleanup_dry_run",
       ActionKind::DockerDiskCleanup,
       "docker_disk_cleanup_disabled_in_agent",
       false},
      {"vacuum switched off",
       {"journald_vacuum_dry_run"},
       [](auto& r) { r.journald_vacuum.enabled = false; },
       "journald_vacuum_dry_run",
       ActionKind::JournaldVacuum,
       "journald_vacuum_disabled_in_agent",
       false},
      {"save-node switched off",
       {"docker_swarm_save_node"},
       [](auto& r) { r.docker_swarm_save_node.enabled = false; },
       "docker_swarm_save_node",
       ActionKind::SwarmSaveNode,
       "docker_swarm_save_node_disabled_in_agent",
       false},
      {"not listed comes before switched off",
       {"journald_vacuum"},
       [](auto& r) { r.docker_disk_cleanup.enabled = false; },
       "docker_disk_cleanup_controlled",
       ActionKind::None,
       "action_not_allowed_in_agent_config",
       false},
      {"dry-run action",
       {"docker_disk_cleanup_dry_run"},
       none,
       "docker_disk_cleanup_dry_run",
       ActionKind::DockerDiskCleanup,
       "",
       true},
      {"mode DRY_RUN in capitals",
       {"docker_disk_cleanup_controlled"},
       [](auto& r) { r.docker_disk_cleanup.mode = "DRY_RUN"; },
       "docker_disk_cleanup_controlled",
       ActionKind::DockerDiskCleanup,
       "",
       true},
      {"mode Dry_Run on the vacuum",
       {"journald_vacuum"},
       [](auto& r) { r.journald_vacuum.mode = "Dry_Run"; },
       "journald_vacuum",
       ActionKind::JournaldVacuum,
       "",
       true},
      {"mode dry-run is no dry run",
       {"journald_vacuum"},
       [](auto& r) { r.journald_vacuum.mode = "dry-run"; },
       "journald_vacuum",
       ActionKind::JournaldVacuum,
       "",
       false},
      {"vacuum dry-run action whatever the mode",
       {"journald_vacuum_dry_run"},
       [](auto& r) { r.journald_vacuum.mode = "safe_auto"; },
       "journald_vacuum_dry_run",
       ActionKind::JournaldVacuum,
       "",
       true},
      {"another action's mode does not count",
       {"journald_vacuum"},
       [](auto& r) { r.docker_disk_cleanup.mode = "dry_run"; },
       "journald_vacuum",
       ActionKind::JournaldVacuum,
       "",
       false},
  };
  for (const auto& c : cases) {
    // A fresh default configuration for each row, so one row's tweak never reaches the next.
    auto cfg = tt::remediationConfig().remediation;
    cfg.allowed_actions = c.allowed;
    c.tweak(cfg);
    const auto g = remediation::gateTask(cfg, c.action);
    EXPECT_EQ(g.kind, c.kind) << c.what;
    EXPECT_EQ(g.reason, c.reason) << c.what;
    EXPECT_EQ(g.dryRun, c.dryRun) << c.what;
    // remediationActionAllowed must be true for every row except the not-listed ones, including
    // rows whose switch is off. For example, "clean-up switched off" is refused by gateTask with
    // the disabled reason, yet is allowed here. So that function checks the list alone.
    EXPECT_EQ(remediation::remediationActionAllowed(cfg, c.action), c.reason != "action_not_allowed_in_agent_config")
        << c.what;
  }
}

// The kill is allowed only with allow_kill_container set and a mode other than approval_required,
// compared without case. An empty mode allows the kill. A trailing blank makes the mode differ, so
// the mode is not trimmed.
TEST(RemediationGate, SaveNodeKillNeedsTheSwitchAndNoApproval) {
  struct Case {
    bool allow;
    std::string mode;
    bool kill;
  };
  for (const auto& c : std::vector<Case>{{true, "safe_auto", true},
                                         {true, "", true},
                                         {true, "approval_required", false},
                                         {true, "APPROVAL_Required", false},
                                         {false, "safe_auto", false},
                                         {true, "approval_required ", true}}) {
    // Default-constructed settings, not the harness defaults, so only allow_kill_container and the
    // mode decide.
    config::DockerSwarmSaveNodeRemediation s;
    s.allow_kill_container = c.allow;
    EXPECT_EQ(remediation::saveNodeKillAllowed(s, c.mode), c.kill) << c.allow << " " << c.mode;
  }
}

// dockerSwarmBlockedReason returns the first check that fails, in this order: protected name,
// protected label, not a Swarm task, replicas, allow label. The "before" rows pin down each pair
// of neighbouring checks.
TEST(RemediationGate, SwarmBlockReasonsInTheirOrder) {
  // These labels carry a Swarm task name and the allow label with value "true", so a task built
  // with them passes every default check.
  const Json labels{{"com.docker.swarm.task.name", "web.1.x"}, {"tier", "db"}, {"tamro.remediation.allow", "true"}};
  struct Case {
    const char* what;
    std::function<void(config::DockerSwarmSaveNodeRemediation&)> tweak;
    remediation::OffenderFacts facts;
    std::string reason;
  };
  // An empty swarmTask marks a container that is no Swarm task. The labels are passed by pointer
  // and may be null.
  const auto task = [&](std::string name, int64_t replicas, const Json* l, std::string swarmTask = "web.1.x") {
    return remediation::OffenderFacts{std::move(name), std::move(swarmTask), replicas, l};
  };
  // No allow label, so the rows with require_container_label_allow set are blocked with this one.
  const Json noAllow{{"tier", "db"}};
  // The capital "TRUE" is refused in the "allow label not exactly true" row, so the value must
  // match "true" exactly.
  const Json allowFalse{{"tamro.remediation.allow", "TRUE"}};
  const auto defaults = [](auto&) {};
  const std::vector<Case> cases = {
      {"a Swarm task of two replicas passes the defaults", defaults, task("web.1.x", 2, &labels), ""},
      {"protected name anywhere, any case",
       [](auto& s) {
         // The empty entry is skipped, and "db" still matches inside "prod_DB_1": a name matches
         // as a substring, without case.
         s.protected_container_names = {"", "db"};
       },
       task("prod_DB_1", 2, &labels), "protected_container_name"},
      {"an empty protected name protects nothing", [](auto& s) { s.protected_container_names = {""}; },
       task("prod_DB_1", 2, &labels), ""},
      {"protected label without a value", [](auto& s) { s.protected_labels = {"tier"}; }, task("web", 2, &labels),
       "protected_container_label"},
      {"protected label with its exact value", [](auto& s) { s.protected_labels = {"tier=db"}; },
       task("web", 2, &labels), "protected_container_label"},
      {"protected label with another value",
       [](auto& s) {
         // A key=value entry needs both parts to match, and an entry with an empty key matches
         // nothing, so neither entry protects this container.
         s.protected_labels = {"tier=web", "=db"};
       },
       task("web", 2, &labels), ""},
      {"protected label the container lacks", [](auto& s) { s.protected_labels = {"zone"}; }, task("web", 2, &labels),
       ""},
      {"name before label",
       [](auto& s) {
         // Both the name and the label match; the name reason wins because that check runs first.
         s.protected_container_names = {"web"};
         s.protected_labels = {"tier"};
       },
       task("web", 2, &labels), "protected_container_name"},
      {"not a Swarm task", defaults, task("plain", 0, &noAllow, ""), "offender_is_not_swarm_task"},
      {"not a Swarm task allowed by the switch", [](auto& s) { s.allow_kill_only_if_swarm_task = false; },
       task("plain", 0, &noAllow, ""), ""},
      {"label before not a Swarm task", [](auto& s) { s.protected_labels = {"tier"}; }, task("plain", 0, &noAllow, ""),
       "protected_container_label"},
      {"one replica", defaults, task("web", 1, &labels), "service_replicas_below_policy"},
      {"replicas unknown do not block", defaults, task("web", 0, &labels), ""},
      {"replicas at the requirement", [](auto& s) { s.require_service_replicas_gt = 3; }, task("web", 3, &labels),
       "service_replicas_below_policy"},
      {"no replica requirement", [](auto& s) { s.require_service_replicas_gt = 0; }, task("web", 1, &labels), ""},
      {"allow label present", [](auto& s) { s.require_container_label_allow = true; }, task("web", 2, &labels), ""},
      {"allow label missing", [](auto& s) { s.require_container_label_allow = true; }, task("web", 2, &noAllow),
       "container_missing_allow_label"},
      {"allow label not exactly true", [](auto& s) { s.require_container_label_allow = true; },
       task("web", 2, &allowFalse), "container_missing_allow_label"},
      {"no labels at all", [](auto& s) { s.require_container_label_allow = true; }, task("web", 2, nullptr),
       "container_missing_allow_label"},
      {"replicas before the allow label", [](auto& s) { s.require_container_label_allow = true; },
       task("web", 1, &noAllow), "service_replicas_below_policy"},
  };
  for (const auto& c : cases) {
    // The defaults require a Swarm task and more than one replica. Replicas must be strictly
    // greater: 3 against a requirement of 3 blocks. A replica count of 0 counts as unknown and
    // does not block.
    auto s = tt::remediationConfig().remediation.docker_swarm_save_node;
    c.tweak(s);
    EXPECT_EQ(remediation::dockerSwarmBlockedReason(s, c.facts), c.reason) << c.what;
  }
}

// The rows mark the boundaries. With interval 30, a timeout of 60 stays inline and 61 goes to the
// background. With interval 300, the cut lies between 300 and 301. With interval 0, a timeout of
// 61 still runs in the background. Zero and negative timeouts always stay inline.
TEST(RemediationGate, InlineOrBackgroundAtItsBoundaries) {
  struct Case {
    int64_t timeout, interval;
    bool background;
  };
  for (const auto& c : std::vector<Case>{{60, 30, false},
                                         {61, 30, true},
                                         {120, 300, false},
                                         {301, 300, true},
                                         {300, 300, false},
                                         {61, 0, true},
                                         {0, 30, false},
                                         {-5, 30, false}}) {
    // The timeout and interval go into the failure message, since the rows have no labels.
    EXPECT_EQ(remediation::runsInBackground(c.timeout, c.interval), c.background) << c.timeout << "/" << c.interval;
  }
}

}  // namespace
