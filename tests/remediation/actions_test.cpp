// The three actions with a recording command runner and a real backend on loopback: the commands run
// (argument vectors, the engine named by the configuration), the events and the results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remediation/actions.h"
#include "remediation/remediation_support.h"
#include "support/scratch.h"

namespace {

namespace tt = tamro::testing;
using namespace std::chrono_literals;
using namespace tamro;
using core::Json;
using tt::RemediationHarness;
using V = std::vector<std::string>;

const core::Context kCtx = core::Context::background();

// A clean-up or vacuum with usage above (threshold near 0) or below (100) its threshold, no pause.
config::Config diskConfig(double threshold, const std::string& partition) {
  // Starts from the support harness's remediation configuration and points both disk actions at
  // the same threshold and partition, so one configuration serves the Docker clean-up and the
  // journald vacuum alike.
  auto c = tt::remediationConfig();
  c.remediation.docker_disk_cleanup.threshold_percent = threshold;
  c.remediation.docker_disk_cleanup.partition = partition;
  // Tests that check the pause before the second measurement set this back to 10 and expect the
  // harness to record one 10 s sleep. With 0, AFailedPruneEndsTheAction could not show that a
  // failed prune skips the sleep.
  c.remediation.docker_disk_cleanup.revalidate_after_seconds = 0;
  c.remediation.journald_vacuum.threshold_percent = threshold;
  c.remediation.journald_vacuum.partition = partition;
  c.remediation.journald_vacuum.revalidate_after_seconds = 0;
  c.collectors["docker"].socket = "/run/test-engine/docker.sock";
  return c;
}
// A threshold just over zero: any partition that uses some space is above it, and no clean-up can
// bring usage under it. The controlled runs below therefore end with
// "disk_usage_still_above_threshold".
constexpr double kAbove = 1e-9;

// Reduces the recorded events to their status strings, so the order of phases can be compared as
// one vector.
std::vector<std::string> statuses(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["status"].get<std::string>());
  return out;
}

// Each test gets its own temporary directory, whose filesystem is the partition measured by the
// disk actions.
class Cleanup : public ::testing::Test {
 protected:
  // Every task gets plan 9 and a timeout of 120. DryRunsRunDockerSystemDfOnTheConfiguredEngine
  // sees that timeout on the docker call as 120s. Parameters default to null JSON, which taskInt
  // treats like absent parameters and so falls back to its default.
  std::optional<backend::RemediationResultPayload> run(RemediationHarness& h, std::string action,
                                                       Json params = nullptr) {
    auto t = tt::task(9, std::move(action), 120);
    t.parameters = std::move(params);
    // The result comes back here and is also recorded by the harness backend, so tests check both
    // r and h.results().
    return remediation::executeRemediationTask(kCtx, h.env(), t);
  }
  tt::TempDir dir;
};

// A threshold of 100 can never be exceeded, so the controlled clean-up stops before any command,
// event or start time. Exactly one result is still reported.
TEST_F(Cleanup, BelowTheThresholdDoesNothing) {
  RemediationHarness h(diskConfig(100, dir.path()));
  const auto r = run(h, "docker_disk_cleanup_controlled");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "success");
  EXPECT_EQ(r->reason, "disk_usage_already_below_threshold");
  EXPECT_EQ(r->evidence["commands_executed"], Json::array());
  EXPECT_EQ(r->evidence["intervention_required"], false);
  // Usage is measured once only, so the "after" figure is the "before" figure.
  EXPECT_EQ(r->evidence["usage_after_percent"], r->evidence["usage_before_percent"]);
  EXPECT_EQ(r->evidence["partition"], dir.path());
  EXPECT_TRUE(r->started_at.is_zero());
  EXPECT_TRUE(h.runs().empty());
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(h.results().size(), 1u);
}

// The two ways to get a dry run: the dry-run action in safe_auto mode, and the controlled action
// whose configured mode is "DRY_RUN". Both must run only "docker system df".
TEST_F(Cleanup, DryRunsRunDockerSystemDfOnTheConfiguredEngine) {
  for (const auto& [action, mode] : std::vector<std::pair<std::string, std::string>>{
           {"docker_disk_cleanup_dry_run", "safe_auto"}, {"docker_disk_cleanup_controlled", "DRY_RUN"}}) {
    auto cfg = diskConfig(100, dir.path());  // a dry run goes on below the threshold
    cfg.remediation.docker_disk_cleanup.mode = mode;
    RemediationHarness h(cfg);
    // A failing answer with padded output checks the mapping: the output is trimmed into
    // stdout_summary, and "exit status 1" becomes both error and stderr_summary. The status is
    // "failed" while the reason still reports the dry run as completed.
    h.answer("docker system df", RemediationHarness::failed(1, "  Cannot connect to the Docker daemon  \n"));
    // The delay is given as a string; taskInt reads "45" as 45, which then appears in the planned
    // notification.
    const auto r = run(h, action, Json{{"delay_seconds", "45"}});
    ASSERT_TRUE(r);
    const auto runs = h.runs();
    ASSERT_EQ(runs.size(), 1u) << action;
    EXPECT_EQ(runs[0].args, (V{"system", "df"}));
    EXPECT_EQ(runs[0].host, "unix:///run/test-engine/docker.sock");
    EXPECT_EQ(runs[0].timeout, 120s);
    EXPECT_EQ(r->status, "failed");
    EXPECT_EQ(r->reason, "docker_disk_cleanup_dry_run_completed");
    EXPECT_EQ(r->command_preview, "docker system df");
    EXPECT_EQ(r->error, "exit status 1");
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_EQ(r->stdout_summary, "Cannot connect to the Docker daemon");
    EXPECT_EQ(r->stderr_summary, "exit status 1");
    EXPECT_EQ(r->evidence["dry_run"], true);
    EXPECT_EQ(r->evidence["success"], false);
    EXPECT_EQ(r->evidence["commands_executed"], Json::array({"docker system df"}));
    EXPECT_FALSE(r->started_at.is_zero());
    const auto events = h.events();
    // Two events, planned then running; the outcome travels only as the result.
    ASSERT_EQ(statuses(events), (V{"planned", "running"}));
    EXPECT_EQ(events[0]["notify_message"], "O Tamro vai iniciar limpeza controlada de Docker em 45 segundos.");
    EXPECT_EQ(events[1]["notify_title"], "Correcao iniciada");
    // The real usage of the temporary directory cannot be known in advance, so the expected
    // message takes it back from the evidence and formats it to one decimal, as the action does.
    const double before = r->evidence["usage_before_percent"].get<double>();
    char want[256];
    std::snprintf(want, sizeof want, "Executando limpeza controlada de Docker em %s. Uso antes: %.1f%%.",
                  dir.path().c_str(), before);
    EXPECT_EQ(events[1]["notify_message"], want);
    // The running event carries only the partition and the usage before.
    EXPECT_EQ(events[1]["evidence"], (Json{{"partition", dir.path()}, {"usage_before_percent", before}}));
  }
}

// Containers and images together become one system prune. Either one alone gets its own prune. The
// build cache always gets a separate builder prune. Last comes a "docker info" query for the
// engine's root.
TEST_F(Cleanup, PrunesOnlyWhatTheSwitchesAllow) {
  struct Case {
    bool containers, images, buildCache;
    V lines;
  };
  const std::vector<Case> cases = {
      {true,
       true,
       true,
       {"docker system prune -af", "docker builder prune -af", "docker info --format {{.DockerRootDir}}"}},
      {true, false, false, {"docker container prune -f", "docker info --format {{.DockerRootDir}}"}},
      {false, true, false, {"docker image prune -af", "docker info --format {{.DockerRootDir}}"}},
      {false, false, true, {"docker builder prune -af", "docker info --format {{.DockerRootDir}}"}},
  };
  for (const auto& c : cases) {
    auto cfg = diskConfig(kAbove, dir.path());
    auto& s = cfg.remediation.docker_disk_cleanup;
    s.prune_containers = c.containers;
    s.prune_images = c.images;
    s.prune_build_cache = c.buildCache;
    RemediationHarness h(cfg);
    // The builder prune fails here, yet the action still measures and reports usage. A failed
    // build-cache prune does not end the run, unlike the system prune in
    // AFailedPruneEndsTheAction.
    h.answer("docker builder prune -af", RemediationHarness::failed(1));  // ignored
    // The answered root lies inside the temporary directory and is a plain absolute path, so it
    // passes the check that dockerContainersDir applies.
    h.answer("docker info --format {{.DockerRootDir}}", RemediationHarness::ok(dir.path() + "/engine\n"));
    const auto r = run(h, "docker_disk_cleanup_controlled");
    ASSERT_TRUE(r);
    EXPECT_EQ(h.lines(), c.lines);
    V recorded(c.lines.begin(), c.lines.end() - 1);  // the engine's root is asked, not recorded
    EXPECT_EQ(r->evidence["commands_executed"], Json(recorded));
    EXPECT_EQ(r->evidence["volume_prune_executed"], false);
    // Usage does not fall below a threshold of almost 0.
    EXPECT_EQ(r->status, "failed");
    EXPECT_EQ(r->reason, "disk_usage_still_above_threshold");
    EXPECT_EQ(r->command_preview, "preview of docker_disk_cleanup_controlled");
    // Only a lower bound is checked, since the amount freed depends on the real filesystem under
    // the temporary directory.
    EXPECT_GE(r->evidence["freed_gb"].get<double>(), 0);
    for (const char* key : {"partition", "threshold_percent", "usage_before_percent", "usage_after_percent",
                            "used_kb_before", "used_kb_after", "freed_gb", "available_before", "available_after",
                            "commands_executed", "volume_prune_executed", "success"})
      EXPECT_TRUE(r->evidence.contains(key)) << key;
    // The twelve keys listed above are the whole evidence: no extra key may appear.
    EXPECT_EQ(r->evidence.size(), 12u);
  }
}

// An exit status of 125 from the system prune stops the action at once. No builder prune runs and
// there is no pause, although revalidate_after_seconds is 10. The evidence shrinks to three keys,
// and commands_executed still names the failed command.
TEST_F(Cleanup, AFailedPruneEndsTheAction) {
  auto cfg = diskConfig(kAbove, dir.path());
  cfg.remediation.docker_disk_cleanup.revalidate_after_seconds = 10;
  RemediationHarness h(cfg);
  h.answer("docker system prune -af", RemediationHarness::failed(125, "Error response from daemon"));
  const auto r = run(h, "docker_disk_cleanup_controlled");
  ASSERT_TRUE(r);
  EXPECT_EQ(h.lines(), (V{"docker system prune -af"}));
  EXPECT_EQ(r->status, "failed");
  EXPECT_EQ(r->reason, "docker_system_prune_failed");
  EXPECT_EQ(r->command_preview, "docker system prune -af");
  EXPECT_EQ(r->error, "exit status 125");
  EXPECT_EQ(r->stderr_summary, "exit status 125");
  EXPECT_EQ(r->evidence.size(), 3u);
  EXPECT_EQ(r->evidence["commands_executed"], Json::array({"docker system prune -af"}));
  EXPECT_TRUE(h.sleeps().empty());
}

// The logs are looked for under the answered root plus "/containers", one directory per container.
// With a limit of 1 MB, a file of 1048577 bytes (1048576 + 1) is one byte over and is cut to zero.
TEST_F(Cleanup, TruncatesLogsInTheEnginesContainerDirectories) {
  auto cfg = diskConfig(kAbove, dir.path());
  cfg.remediation.docker_disk_cleanup.container_log_max_size_mb = 1;
  cfg.remediation.docker_disk_cleanup.revalidate_after_seconds = 10;
  RemediationHarness h(cfg);
  const std::string containers = dir.path() + "/engine/containers/abc";
  std::filesystem::create_directories(containers);
  tt::write_text_file(containers + "/abc-json.log", std::string(1048577, 'x'));
  h.answer("docker info --format {{.DockerRootDir}}", RemediationHarness::ok(dir.path() + "/engine\n"));
  const auto r = run(h, "docker_disk_cleanup_controlled");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::filesystem::file_size(containers + "/abc-json.log"), 0u);
  EXPECT_EQ(r->evidence["commands_executed"],
            Json::array({"docker system prune -af", "docker builder prune -af", "truncate docker container logs"}));
  // One pause of the configured 10 s before the usage is measured again.
  EXPECT_EQ(h.sleeps(), (std::vector<std::chrono::nanoseconds>{10s}));

  // An engine root that is no plain absolute path is not walked.
  for (const char* root : {"relative/dir", "/var/lib/../../etc", "/"}) {
    // A fresh harness for each root, because answers belong to one harness. The roots are
    // relative, contain "..", or are the filesystem root, and dockerContainersDir gives nothing
    // for any of them.
    RemediationHarness bad(cfg);
    tt::write_text_file(containers + "/abc-json.log", std::string(1048577, 'x'));
    bad.answer("docker info --format {{.DockerRootDir}}", RemediationHarness::ok(root));
    auto env = bad.env();
    EXPECT_FALSE(remediation::dockerContainersDir(kCtx, env, 5s)) << root;
  }
}

// A missing partition fails the probe with the system's error text. Switching the action off
// blocks it by policy before anything is measured, so the evidence stays null.
TEST_F(Cleanup, SwitchedOffOrUnreadablePartition) {
  auto cfg = diskConfig(kAbove, dir.file("missing"));
  RemediationHarness h(cfg);
  auto r = run(h, "docker_disk_cleanup_controlled");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "failed");
  EXPECT_EQ(r->reason, "disk_usage_probe_failed");
  EXPECT_EQ(r->error, "no such file or directory");
  cfg.remediation.docker_disk_cleanup.enabled = false;
  RemediationHarness off(cfg);
  // Even the dry-run action is blocked when the clean-up is switched off.
  r = run(off, "docker_disk_cleanup_dry_run");
  EXPECT_EQ(r->status, "blocked_policy");
  EXPECT_EQ(r->reason, "docker_disk_cleanup_disabled_in_agent");
  EXPECT_TRUE(r->evidence.is_null());
  EXPECT_EQ(off.results().size(), 1u);
}

// A delay of 12.9 is truncated to 12 in the planned message. The vacuum runs by age first, then by
// size. Each is run as separate arguments ("--vacuum-time 7d") but recorded in the
// "--vacuum-time=7d" form. Its evidence has eleven keys, one fewer than the Docker clean-up's
// twelve.
TEST_F(Cleanup, JournaldVacuumByAgeThenSize) {
  RemediationHarness h(diskConfig(kAbove, dir.path()));
  auto r = run(h, "journald_vacuum", Json{{"delay_seconds", 12.9}});
  ASSERT_TRUE(r);
  EXPECT_EQ(h.lines(), (V{"journalctl --vacuum-time 7d", "journalctl --vacuum-size 500M"}));
  EXPECT_EQ(r->evidence["commands_executed"],
            Json::array({"journalctl --vacuum-time=7d", "journalctl --vacuum-size=500M"}));
  EXPECT_EQ(r->reason, "disk_usage_still_above_threshold");
  EXPECT_EQ(r->evidence.size(), 11u);
  const auto events = h.events();
  ASSERT_EQ(statuses(events), (V{"planned", "running"}));
  EXPECT_EQ(events[0]["notify_message"], "O Tamro vai iniciar vacuum do journald em 12 segundos.");

  // A failed vacuum by age ends the action before the vacuum by size. The preview names the option
  // without its value.
  RemediationHarness failing(diskConfig(kAbove, dir.path()));
  failing.answer("journalctl --vacuum-time 7d", RemediationHarness::failed(1));
  r = run(failing, "journald_vacuum");
  EXPECT_EQ(failing.lines(), (V{"journalctl --vacuum-time 7d"}));
  EXPECT_EQ(r->reason, "journalctl_vacuum_time_failed");
  EXPECT_EQ(r->command_preview, "journalctl --vacuum-time");
  EXPECT_EQ(r->evidence["commands_executed"], Json::array({"journalctl --vacuum-time=7d"}));

  // Here the age step succeeds and the size step fails, which gives its own reason and preview.
  RemediationHarness size(diskConfig(kAbove, dir.path()));
  size.answer("journalctl --vacuum-size 500M", RemediationHarness::failed(1));
  r = run(size, "journald_vacuum");
  EXPECT_EQ(r->reason, "journalctl_vacuum_size_failed");
  EXPECT_EQ(r->command_preview, "journalctl --vacuum-size");

  // Below the threshold the vacuum does nothing, its dry run goes on.
  RemediationHarness below(diskConfig(100, dir.path()));
  // The same harness serves both runs, so its recorded lines add up across them. The vacuum runs
  // nothing, and the dry run adds only "journalctl --disk-usage".
  r = run(below, "journald_vacuum");
  EXPECT_EQ(r->reason, "disk_usage_already_below_threshold");
  r = run(below, "journald_vacuum_dry_run");
  EXPECT_EQ(r->reason, "journald_vacuum_dry_run_completed");
  EXPECT_EQ(r->status, "success");
  EXPECT_EQ(below.lines(), (V{"journalctl --disk-usage"}));
}

// docker answers for a busy Swarm task of a service with `replicas` replicas.
void swarmEngine(RemediationHarness& h, const std::string& stats, const std::string& inspect,
                 const std::string& replicas = "2\n") {
  // The three docker queries a save-node run makes, in order: stats for every container, inspect
  // of the chosen container by ID after "--", and the replica count of its Swarm service. A
  // global-mode service reports 0 replicas.
  h.answer("docker stats --no-stream --format {{.ID}}|{{.Name}}|{{.CPUPerc}}|{{.MemPerc}}|{{.MemUsage}}",
           RemediationHarness::ok(stats));
  h.answer(
      "docker inspect --format {{.Config.Image}}|{{index .Config.Labels \"com.docker.swarm.service.name\"}}|"
      "{{index .Config.Labels \"com.docker.swarm.task.name\"}}|{{json .Config.Labels}} -- 0123456789ab",
      RemediationHarness::ok(inspect));
  h.answer(
      "docker service inspect --format {{if .Spec.Mode.Replicated}}{{.Spec.Mode.Replicated.Replicas}}{{else}}0{{end}} "
      "-- web",
      RemediationHarness::ok(replicas));
}
// The web task's 180.5% CPU makes it the offender over the db container.
const std::string kStats = "0123456789ab|web.1.x|180.5%|2.0%|20MiB / 2GiB\nfedcba987654|db.1.y|3%|4%|1GiB / 2GiB\n";
// Image, service name, task name and the labels as JSON, separated by "|", for the container
// 0123456789ab.
const std::string kInspect =
    "testbox:1|web|web.1.x|{\"com.docker.swarm.task.name\":\"web.1.x\",\"com.docker.swarm.service.name\":\"web\"}\n";

// Four docker calls: stats, inspect, service inspect, and finally the kill. The kill puts "--"
// before the ID, but the preview shows the plain "docker kill <id>". A 60 s pause comes before the
// check that leads to revalidated being true.
TEST(SaveNode, KillsTheBusiestSwarmTask) {
  auto cfg = tt::remediationConfig();
  cfg.collectors["docker"].socket = "/run/e.sock";
  RemediationHarness h(cfg);
  swarmEngine(h, kStats, kInspect);
  auto t = tt::task(31, "docker_swarm_save_node", 30);
  t.mode = "safe_auto";
  const auto r = remediation::executeRemediationTask(kCtx, h.env(), t);
  ASSERT_TRUE(r);
  const auto lines = h.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "docker kill -- 0123456789ab");
  // Every docker call, the kill included, goes to the configured socket.
  for (const auto& run : h.runs()) EXPECT_EQ(run.host, "unix:///run/e.sock");
  EXPECT_EQ(r->status, "success");
  EXPECT_EQ(r->reason, "docker_kill_executed");
  EXPECT_EQ(r->command_preview, "docker kill 0123456789ab");
  EXPECT_EQ(h.sleeps(), (std::vector<std::chrono::nanoseconds>{60s}));
  const Json offender = Json::parse(
      R"({"container_id":"0123456789ab","container_name":"web.1.x","cpu_percent":180.5,"memory_percent":2.0,)"
      R"("memory_usage":"20MiB / 2GiB","image":"testbox:1","swarm_service":"web","swarm_task":"web.1.x",)"
      R"("service_replicas":2,"labels":{"com.docker.swarm.service.name":"web","com.docker.swarm.task.name":"web.1.x"}})");
  // Compared as dumped text, so the order of the record's keys counts as well as the values.
  EXPECT_EQ(r->evidence["offender"].dump(), offender.dump());
  EXPECT_EQ(r->evidence["trigger"], "memory");  // 70 % memory against 40 % CPU
  for (const char* key : {"killed", "revalidated", "success"}) EXPECT_EQ(r->evidence[key], true) << key;
  EXPECT_EQ(r->evidence["action"], "docker kill");
  const auto events = h.events();
  ASSERT_EQ(statuses(events), (V{"running"}));
  EXPECT_EQ(events[0]["notify_title"], "Intervencao iniciada");
  EXPECT_EQ(events[0]["notify_message"], "Encerrando container local suspeito web.1.x.");
  // The running event carries the same offender record as the result's evidence.
  EXPECT_EQ(events[0]["evidence"]["offender"], offender);  // as the backend decoded it
}

// Each case changes one save-node setting, the task's mode or a docker answer. It expects a
// refusal or a failure, with no kill, no event and exactly one reported result.
TEST(SaveNode, RefusalsAndFailures) {
  struct Case {
    const char* what;
    std::function<void(config::DockerSwarmSaveNodeRemediation&)> tweak;
    std::string mode, stats, inspect, replicas;
    std::string status, reason, error;
  };
  const auto none = [](auto&) {};
  // Without a Swarm service or task name, the container is refused as
  // "offender_is_not_swarm_task".
  const std::string plainInspect = "testbox:1|||{\"tier\":\"db\"}\n";
  const std::vector<Case> cases = {
      {"approval required in any case", none, "Approval_Required", kStats, kInspect, "2", "blocked_policy",
       "container_kill_not_allowed_by_policy", ""},
      {"killing switched off", [](auto& s) { s.allow_kill_container = false; }, "safe_auto", kStats, kInspect, "2",
       "blocked_policy", "container_kill_not_allowed_by_policy", ""},
      {"protected name", [](auto& s) { s.protected_container_names = {"WEB"}; }, "", kStats, kInspect, "2",
       "blocked_policy", "protected_container_name", ""},
      {"protected label", [](auto& s) { s.protected_labels = {"com.docker.swarm.service.name=web"}; }, "", kStats,
       kInspect, "2", "blocked_policy", "protected_container_label", ""},
      {"not a Swarm task", none, "", kStats, plainInspect, "2", "blocked_policy", "offender_is_not_swarm_task", ""},
      {"one replica", none, "", kStats, kInspect, "1", "blocked_policy", "service_replicas_below_policy", ""},
      {"allow label required", [](auto& s) { s.require_container_label_allow = true; }, "", kStats, kInspect, "2",
       "blocked_policy", "container_missing_allow_label", ""},
      {"no containers", none, "", "", kInspect, "2", "failed", "docker_offender_detection_failed",
       "no docker offender found"},
      {"an ID that is an option", none, "", "-H|x|99%|1%|1B\n", kInspect, "2", "failed",
       "docker_offender_detection_failed", "docker stats gave an invalid container ID \"-H\""},
      {"a service name that is an option", none, "", kStats, "i|--host=tcp://x|t|{}", "2", "failed",
       "docker_offender_detection_failed", "container 0123456789ab names an invalid swarm service \"--host=tcp://x\""},
  };
  for (const auto& c : cases) {
    auto cfg = tt::remediationConfig();
    c.tweak(cfg.remediation.docker_swarm_save_node);
    RemediationHarness h(cfg);
    swarmEngine(h, c.stats, c.inspect, c.replicas);
    auto t = tt::task(32, "docker_swarm_save_node", 30);
    t.mode = c.mode;
    const auto r = remediation::executeRemediationTask(kCtx, h.env(), t);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->reason, c.reason) << c.what;
    EXPECT_EQ(r->error, c.error) << c.what;
    for (const auto& l : h.lines()) EXPECT_FALSE(l.starts_with("docker kill")) << c.what;
    EXPECT_TRUE(h.events().empty()) << c.what;
    EXPECT_EQ(h.results().size(), 1u) << c.what;
    // Blocked cases keep the offender in their evidence. Only the kill-not-allowed refusal also
    // records the mode.
    if (c.status == "blocked_policy") {
      EXPECT_TRUE(r->evidence.contains("offender")) << c.what;
      EXPECT_EQ(r->evidence.contains("mode"), c.reason == "container_kill_not_allowed_by_policy") << c.what;
    }
  }
}

TEST(SaveNode, HostSnapshotAndKillFailures) {
  RemediationHarness h;
  // The host snapshot fails before any docker command. Its read error becomes the result's error.
  h.loadFails = true;
  auto t = tt::task(33, "docker_swarm_save_node");
  auto r = remediation::executeRemediationTask(kCtx, h.env(), t);
  EXPECT_EQ(r->reason, "host_snapshot_collect_failed");
  EXPECT_EQ(r->error, "read /proc/stat: no such file or directory");
  EXPECT_TRUE(h.runs().empty());

  RemediationHarness k;
  swarmEngine(k, kStats, kInspect);
  k.answer("docker kill -- 0123456789ab", RemediationHarness::failed(1, "No such container"));
  // With this load the trigger becomes "cpu" instead of the "memory" of the default harness load.
  // A failed kill leaves killed false and puts the container's output in stdout_summary.
  k.load = {95, 10};
  r = remediation::executeRemediationTask(kCtx, k.env(), t);
  EXPECT_EQ(r->status, "failed");
  EXPECT_EQ(r->reason, "docker_kill_failed");
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->stdout_summary, "No such container");
  EXPECT_EQ(r->evidence["trigger"], "cpu");
  EXPECT_EQ(r->evidence["killed"], false);
}

}  // namespace
