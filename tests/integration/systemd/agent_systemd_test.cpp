// The real agent binary against the private test systemd (tests/systemd, reached through its
// wrappers first in PATH) and a fake backend on 127.0.0.1: the systemd sources in the check report,
// and the automatic reset-failed with its action event. Skipped without a test systemd.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "core/process.h"
#include "integration/agent_process.h"
#include "support/fake_backend.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
using tamro::testing::AgentConfig;
using tamro::testing::AgentProcess;
using tamro::testing::FakeBackend;
using OJson = nlohmann::ordered_json;

using tamro::testing::env;

// Runs the real agent binary once or as a daemon against the test systemd and a FakeBackend. It
// then checks what reached the backend, the agent's log events and the resulting systemd state.
class AgentSystemd : public ::testing::Test {
 protected:
  // Each test starts from a "running" test systemd and a fresh scratch directory that holds the
  // agent's spool and state files.
  void SetUp() override {
    TAMRO_SKIP_UNLESS_PEER(tamro::testing::missingTestSystemd());
    bin_ = env("TAMRO_TEST_SYSTEMD_BIN");
    // Clears failed units left behind by an earlier test. Several tests start tamro-fail.service
    // and expect "degraded" to come from that start alone.
    ASSERT_TRUE(ctl({"reset-failed"}).ok());
    char tmpl[] = "/tmp/tamro-agent-systemd-XXXXXX";
    // dir_ is set only here, after the skip check, so TearDown can tell a skipped test from one
    // that ran by whether dir_ is empty.
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    // A skipped SetUp leaves dir_ empty. Nothing was created in that case, so there is nothing to
    // reset or remove.
    if (dir_.empty()) return;
    // Returns the test systemd to "running" even when the test left it degraded on purpose. The
    // next test's SetUp asserts the reset worked.
    ctl({"reset-failed"});
    std::filesystem::remove_all(dir_);
  }

  // Calls the test systemd's systemctl by its full path under bin_, so it never depends on PATH
  // and never reaches the host's own systemd.
  tamro::core::CommandResult ctl(const std::vector<std::string>& args) {
    return tamro::core::run_command(tamro::core::Context::background(), bin_ + "/systemctl", args,
                                    {tamro::core::Capture::Combined, 30s});
  }

  // health_extra is appended directly after the systemd_health lines. Any extra lines must
  // therefore be indented four spaces to land inside that entry.
  AgentConfig config(const std::string& url, const std::string& health_extra = "") {
    AgentConfig c;
    c.server_url = url;
    c.dir = dir_;
    // extra_services names one unit that exists in the test systemd and one that does not. This
    // lets a test check both a present extra service and a missing one.
    c.collectors_extra =
        "  systemd:\n"
        "    enabled: \"true\"\n"
        "    use_os_defaults: true\n"
        "    extra_services: [tamro-extra-ok, tamro-extra-missing]\n"
        "  systemd_health:\n"
        "    enabled: \"true\"\n"
        "    collect_failed_units: true\n" +
        health_extra;
    return c;
  }

  // The health entry's lines that switch the automatic reset on, with its delay.
  static std::string autoReset(int delaySeconds) {
    // The delay sets how long the agent waits between notifying and running reset-failed. Tests
    // use 1 second to finish quickly, and 600 seconds to catch the agent mid-wait.
    return "    auto_reset_failed: true\n"
           "    reset_failed_after_notify: true\n"
           "    reset_failed_delay_seconds: " +
           std::to_string(delaySeconds) + "\n";
  }

  // The wrappers find the test systemd through these; PATH gets them after the refusing ping.
  std::vector<std::string> agent_env() {
    // PATH is prefixed with bin_ only while agent_environment builds the child's environment. It
    // is then put back, so the test process itself keeps its original PATH.
    const std::string old = env("PATH");
    ::setenv("PATH", (bin_ + ":" + old).c_str(), 1);
    auto e = tamro::testing::agent_environment({{"TAMRO_AGENT_TOKEN", "systemd-test-token"},
                                                {"TAMRO_TEST_SYSTEMD_PID", env("TAMRO_TEST_SYSTEMD_PID")}});
    ::setenv("PATH", old.c_str(), 1);
    return e;
  }

  // Gathers every check with the given name across all check reports the backend received, in
  // arrival order. A name reported in several cycles or revalidations therefore appears several
  // times.
  static std::vector<OJson> checks_named(const FakeBackend& backend, const std::string& name) {
    std::vector<OJson> out;
    for (const auto& r : backend.requests_to("/api/v1/ingest/checks")) {
      const auto body = r.json();
      for (const auto& c : body["checks"])
        if (c["check_name"] == name) out.push_back(c);
    }
    return out;
  }

  std::string bin_;
  std::string dir_;
};

TEST_F(AgentSystemd, HealthySystemAndExpectedServicesInTheCheckReport) {
  FakeBackend backend;
  AgentProcess a;
  // -once runs a single collection cycle and exits. The exit status must be 0 for the backend's
  // recorded requests to be judged.
  ASSERT_EQ(a.run({"-config", config(backend.url()).write(), "-once"}, agent_env()), 0) << a.stderr_text();

  const auto health = checks_named(backend, "systemd_health");
  ASSERT_EQ(health.size(), 1u) << a.stderr_text();
  EXPECT_EQ(health[0]["state"], "ok");
  EXPECT_EQ(health[0]["output"], "Systemd operacional");
  EXPECT_EQ(health[0]["evidence"]["safe_action"], "systemctl reset-failed");
  // The action is named even on a healthy system, but it is offered only when the system is
  // degraded.
  EXPECT_EQ(health[0]["evidence"]["safe_action_available"], false);

  std::map<std::string, std::string> services;
  for (const auto& c : checks_named(backend, "systemd_service"))
    services[c["evidence"]["service"].get<std::string>()] = c["state"].get<std::string>();
  EXPECT_EQ(services["cron"], "ok");
  EXPECT_EQ(services["systemd-journald"], "ok");
  EXPECT_EQ(services["tamro-extra-ok"], "ok");
  EXPECT_EQ(services["tamro-extra-missing"], "skipped");  // alert_on_missing_extra_services is off
  // Exactly one health check per -once cycle. A healthy system must not log a degraded detection.
  EXPECT_EQ(a.count("systemd_health_check_started"), 1u);
  EXPECT_EQ(a.count("systemd_degraded_detected"), 0u);
}

TEST_F(AgentSystemd, DegradedSystemIsResetAfterTheChecksAreDeliveredAndTheActionReported) {
  // tamro-fail.service always fails, so its start returns non-zero and leaves the test systemd
  // degraded.
  EXPECT_FALSE(ctl({"start", "tamro-fail.service"}).ok());
  ASSERT_EQ(ctl({"is-system-running"}).output, "degraded\n");

  FakeBackend backend;
  AgentProcess a;
  // A 1-second delay and a 1-second revalidation wait keep the whole -once run short while still
  // going through both waits.
  const auto cfg = config(backend.url(),
                          autoReset(1) + "    revalidate_after_seconds: 1\n");
  ASSERT_EQ(a.run({"-config", cfg.write(), "-once"}, agent_env()), 0) << a.stderr_text();

  const auto health = checks_named(backend, "systemd_health");
  // front() is the report sent during the cycle, taken while degraded. back() is the report sent
  // after the reset and the revalidation wait.
  ASSERT_GE(health.size(), 2u) << "the cycle's and the revalidated report";
  EXPECT_EQ(health.front()["evidence"]["systemd_state"], "degraded");
  EXPECT_EQ(health.front()["evidence"]["safe_action_available"], true);
  EXPECT_EQ(health.back()["state"], "ok");
  EXPECT_EQ(a.count("systemd_degraded_detected"), 1u);

  const auto actions = backend.requests_to("/api/v1/ingest/actions");
  ASSERT_EQ(actions.size(), 1u) << a.stderr_text();
  EXPECT_EQ(actions[0].json()["status"], "success") << actions[0].body;
  // Read from the test systemd directly, so this confirms the agent's reset really ran and was not
  // only reported.
  EXPECT_EQ(ctl({"is-system-running"}).output, "running\n");
}

TEST_F(AgentSystemd, NoResetWhenTheChecksAreNotDelivered) {
  EXPECT_FALSE(ctl({"start", "tamro-fail.service"}).ok());
  FakeBackend backend;
  // Every checks upload fails with 503. Because the reset depends on the checks having been
  // delivered, no action is sent and the system stays degraded.
  backend.respond("/api/v1/ingest/checks", 503);
  AgentProcess a;
  const auto cfg = config(backend.url(),
                          autoReset(1) + "    revalidate_after_seconds: 1\n");
  ASSERT_EQ(a.run({"-config", cfg.write(), "-once"}, agent_env()), 0) << a.stderr_text();
  EXPECT_EQ(backend.request_count("/api/v1/ingest/actions"), 0u);
  EXPECT_EQ(ctl({"is-system-running"}).output, "degraded\n");
}

TEST_F(AgentSystemd, DryRunReportsTheDegradedSystemButChangesNothing) {
  EXPECT_FALSE(ctl({"start", "tamro-fail.service"}).ok());
  AgentProcess a;
  // Port 9 on localhost is the target here; in -test mode the run must still exit 0.
  const auto cfg = config("http://127.0.0.1:9",
                          autoReset(1));
  ASSERT_EQ(a.run({"-config", cfg.write(), "-test"}, agent_env()), 0) << a.stderr_text();
  EXPECT_EQ(a.count("systemd_degraded_detected"), 1u);
  EXPECT_EQ(a.count("safe_action_scheduled") + a.count("safe_action_executing"), 0u) << a.stderr_text();
  EXPECT_EQ(ctl({"is-system-running"}).output, "degraded\n");
  // A dry run must not write the health state file that records when the last reset happened.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/systemd_health_state.json"));
}

TEST_F(AgentSystemd, SigtermDuringTheDelayEndsTheAgentWithoutResetting) {
  EXPECT_FALSE(ctl({"start", "tamro-fail.service"}).ok());
  FakeBackend backend;
  AgentProcess a;
  auto cfg = config(backend.url(),
                    autoReset(600));
  a.start({"-config", cfg.write()}, agent_env());
  ASSERT_TRUE(a.wait_for_log("safe_action_waiting", 60s)) << a.stderr_text();
  a.terminate();
  EXPECT_EQ(a.wait_exit(10s), 0) << a.stderr_text();
  EXPECT_EQ(a.count("safe_action_executing"), 0u);
  EXPECT_EQ(backend.request_count("/api/v1/ingest/actions"), 0u);
  EXPECT_EQ(ctl({"is-system-running"}).output, "degraded\n");
}

TEST_F(AgentSystemd, CooldownHoldsAcrossARestartThroughTheStateFile) {
  // Both runs share dir_, so the state file written by the first reset is read by the second run.
  // The second failure falls inside the 3600-second cooldown.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_FALSE(ctl({"start", "tamro-fail.service"}).ok());
    FakeBackend backend;
    AgentProcess a;
    auto c = config(backend.url(),
                    autoReset(1) + "    revalidate_after_seconds: 1\n    reset_failed_cooldown_seconds: 3600\n");
    ASSERT_EQ(a.run({"-config", c.write(), "-once"}, agent_env()), 0) << a.stderr_text();
    // Run 0 resets and posts one action. Run 1 detects the failure, skips for cooldown and posts
    // nothing.
    EXPECT_EQ(backend.request_count("/api/v1/ingest/actions"), run == 0 ? 1u : 0u);
    EXPECT_EQ(a.count("safe_action_skipped_cooldown"), run == 0 ? 0u : 1u) << a.stderr_text();
  }
  EXPECT_EQ(ctl({"is-system-running"}).output, "degraded\n") << "the second failure waits for the cooldown";
}

}  // namespace
