// The remediation step against a real HTTP backend on loopback: refusal, dispatch, inline or
// background runs, one run per plan, results, progress events and the step's log events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "remediation/remediation.h"
#include "remediation/remediation_support.h"

namespace {

namespace tt = tamro::testing;
using namespace std::chrono_literals;
using namespace tamro;
using core::Json;
using tt::RemediationHarness;
using tt::taskJson;

const core::Context kCtx = core::Context::background();

TEST(RemediationStep, RefusesWhatTheConfigurationDoesNotList) {
  auto cfg = tt::remediationConfig();
  cfg.remediation.allowed_actions = {" journald_vacuum ", "reboot"};
  RemediationHarness h(cfg);
  h.serveTasks(Json::array({taskJson(5, "docker_swarm_save_node"), taskJson(6, "reboot")}));
  remediation::Remediation rem;
  rem.processRemediationTasks(kCtx, h.env());

  const auto results = h.results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].dump(),
            R"({"plan_id":5,"action_id":"docker_swarm_save_node","action_name":"name of docker_swarm_save_node",)"
            R"("status":"blocked_policy","reason":"action_not_allowed_in_agent_config",)"
            R"("command_preview":"preview of docker_swarm_save_node",)"
            R"("evidence":{"allowed_actions":[" journald_vacuum ","reboot"]},)"
            R"("started_at":"0001-01-01T00:00:00Z","executed_at":"2026-06-14T04:19:24.123456789Z"})");
  // The listed "reboot" is no action of the agent: no result, no command, no log line.
  EXPECT_TRUE(h.runs().empty());
  EXPECT_TRUE(h.errors().empty());
  EXPECT_TRUE(h.events().empty());
}

TEST(RemediationStep, DoesNothingWhenOffAndLogsAFailedFetch) {
  auto off = tt::remediationConfig();
  off.remediation.enabled = false;
  RemediationHarness quiet(off);
  remediation::Remediation rem;
  rem.processRemediationTasks(kCtx, quiet.env());
  EXPECT_EQ(quiet.backend.request_count(), 0u);

  RemediationHarness h;
  h.backend.respond("/api/v1/agents/agent-1/remediation/tasks", 500, "down");
  rem.processRemediationTasks(kCtx, h.env());
  auto errors = h.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].event, "remediation_tasks_fetch_failed");
  EXPECT_EQ(errors[0].fields, (Json{{"agent_id", "agent-1"}}));
  EXPECT_NE(errors[0].error, "");

  // A task list that is no list is a failed fetch too.
  RemediationHarness hostile;
  hostile.backend.respond("/api/v1/agents/agent-1/remediation/tasks", 200, R"({"tasks":{"id":1}})");
  rem.processRemediationTasks(kCtx, hostile.env());
  ASSERT_EQ(hostile.errors().size(), 1u);
  EXPECT_EQ(hostile.errors()[0].event, "remediation_tasks_fetch_failed");
  EXPECT_TRUE(hostile.runs().empty());
}

TEST(RemediationStep, FailedSendsAreLoggedAndNotRetried) {
  auto cfg = tt::remediationConfig();
  cfg.remediation.journald_vacuum.threshold_percent = 1e-9;  // any usage is above it
  cfg.remediation.journald_vacuum.revalidate_after_seconds = 0;
  RemediationHarness h(cfg);
  h.serveTasks(Json::array({taskJson(3, "journald_vacuum_dry_run")}));
  h.backend.respond("/api/v1/agents/agent-1/remediation/results", 503, "busy");
  h.backend.respond("/api/v1/ingest/actions", 503, "busy");
  remediation::Remediation rem;
  rem.processRemediationTasks(kCtx, h.env());
  std::vector<std::string> events;
  for (const auto& e : h.errors()) events.push_back(e.event + " " + e.fields.dump());
  EXPECT_EQ(
      events,
      (std::vector<std::string>{
          R"(send_remediation_progress_failed {"action_id":"journald_vacuum_dry_run","status":"planned"})",
          R"(send_remediation_progress_failed {"action_id":"journald_vacuum_dry_run","status":"running"})",
          R"(send_remediation_result_failed {"agent_id":"agent-1","action_id":"journald_vacuum_dry_run","plan_id":3})"}));
  EXPECT_EQ(h.lines(), (std::vector<std::string>{"journalctl --disk-usage"}));  // the action went on
  EXPECT_EQ(h.results().size(), 1u);
}

TEST(RemediationStep, APlanRunsOnceInlineAndItsResultIsSentAgain) {
  auto cfg = tt::remediationConfig();
  cfg.remediation.journald_vacuum.threshold_percent = 1e-9;
  RemediationHarness h(cfg);
  h.serveTasks(Json::array({taskJson(11, "journald_vacuum_dry_run", 60), taskJson(0, "journald_vacuum_dry_run", 60)}));
  remediation::Remediation rem;
  rem.processRemediationTasks(kCtx, h.env());
  rem.processRemediationTasks(kCtx, h.env());
  // Plan 11 ran once; plan 0 identifies nothing and runs every time.
  EXPECT_EQ(h.lines().size(), 3u);
  const auto results = h.results();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["plan_id"], 11);
  EXPECT_EQ(results[2], results[0]);  // the stored result, as first sent
  EXPECT_FALSE(results[1].contains("plan_id"));
  EXPECT_EQ(h.events().size(), 6u);  // planned and running for each of the three runs
}

TEST(RemediationStep, BackgroundRunsOwnContextAndRunOncePerPlan) {
  auto cfg = tt::remediationConfig();
  cfg.remediation.journald_vacuum.threshold_percent = 1e-9;
  RemediationHarness h(cfg);
  tt::Gate release;
  std::atomic<int> started = 0;
  h.beforeAnswer = [&](const std::string&) {
    ++started;
    release.wait();
  };
  h.serveTasks(Json::array({taskJson(21, "journald_vacuum_dry_run", 61)}));
  remediation::Remediation rem;
  // The cycle's context ends with the cycle; the background run must not.
  auto [cycle, cancel] = core::Context::with_cancel(kCtx);
  rem.processRemediationTasks(cycle, h.env());
  EXPECT_EQ(rem.plans().running(), 1u);  // the step returned while its run is held
  cancel();
  for (int i = 0; i < 500 && started == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started, 1);
  rem.processRemediationTasks(kCtx, h.env());  // delivered again while it runs: skipped silently
  EXPECT_EQ(rem.plans().running(), 1u);
  EXPECT_TRUE(h.results().empty());
  release.release();
  ASSERT_TRUE(rem.waitIdle(30s));
  auto results = h.results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "success");  // the cancelled cycle context did not reach the command
  rem.processRemediationTasks(kCtx, h.env());  // delivered after it ran: its result again, no run
  EXPECT_EQ(started, 1);
  results = h.results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1], results[0]);
}

TEST(RemediationStep, ProgressEventKeysSorted) {
  RemediationHarness h;
  auto env = h.env();
  auto t = tt::task(4, "journald_vacuum");
  const auto e = remediation::actionEvent(env, t, "planned", "attention", "Correcao automatica planejada", "msg",
                                          Json{{"usage_before_percent", 91.5}, {"partition", "/"}});
  EXPECT_EQ(
      e.dump(),
      R"({"action_id":"journald_vacuum","action_name":"name of journald_vacuum",)"
      R"("action_type":"remediation_progress","agent_id":"agent-1","command_preview":"preview of journald_vacuum",)"
      R"("evidence":{"partition":"/","usage_before_percent":91.5},"executed_at":"2026-06-14T04:19:24.123456789Z",)"
      R"("notify":true,"notify_message":"msg","notify_severity":"attention",)"
      R"("notify_title":"Correcao automatica planejada","status":"planned"})");
}

}  // namespace
