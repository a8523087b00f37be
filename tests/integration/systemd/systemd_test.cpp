// The systemd collectors and the automatic reset-failed against a real systemd: the private test
// systemd of tests/systemd, reached through its wrappers first in PATH. Skipped when it is not
// running (start it with tests/systemd/start-test-systemd.sh or run under with-test-systemd.sh).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/systemd_cycle.h"
#include "collectors/systemd/systemd_health.h"
#include "collectors/systemd/systemd_services.h"
#include "core/process.h"
#include "runtime/state_file.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
using namespace tamro;
using collectors::CheckResult;
using core::Context;
using core::Json;
using core::Time;

// One background context shared by every collector call in this file.
const Context kCtx = Context::background();

using tamro::testing::env;

// The profile that picks which OS-default services CollectSystemd checks.
runtime::OSProfile debian() {
  runtime::OSProfile p;
  p.Profile = "debian";
  return p;
}

config::CollectorRaw healthSettings() {
  config::CollectorRaw s;
  s.enabled = "true";
  s.collect_failed_units = true;
  s.include_unit_status = true;
  s.commands_timeout_seconds = 10;
  return s;
}

// Calls the collectors and the reset-failed sequence in-process. PATH is pointed at the test
// systemd's wrappers for each test's whole duration.
class TestSystemd : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRO_SKIP_UNLESS_PEER(tamro::testing::missingTestSystemd());
    bin_ = env("TAMRO_TEST_SYSTEMD_BIN");
    oldPath_ = env("PATH");
    ::setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
    // Set only once PATH has been changed. TearDown restores PATH and cleans up only when this is
    // true, so a skipped test leaves the environment as it was.
    active_ = true;
    // Everything below must reach the test systemd, never this machine's own.
    auto found = core::look_path("systemctl");
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(*found, bin_ + "/systemctl");
    ASSERT_TRUE(ctl({"reset-failed"}).ok());
    // Tests count on starting from "running"; an earlier failure must have been cleared by the
    // reset above.
    ASSERT_EQ(ctl({"is-system-running"}).output, "running\n");
    char tmpl[] = "/tmp/tamro-systemd-it-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    if (!active_) return;
    ctl({"reset-failed"});
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  core::CommandResult ctl(const std::vector<std::string>& args) {
    return core::run_command(kCtx, bin_ + "/systemctl", args, {core::Capture::Combined, 30s});
  }
  // Starts oneshot units that fail; the system is "degraded" once the start returns.
  void failUnits(const std::vector<std::string>& units) {
    std::vector<std::string> args = {"start"};
    args.insert(args.end(), units.begin(), units.end());
    EXPECT_FALSE(ctl(args).ok());
    ASSERT_EQ(ctl({"is-system-running"}).output, "degraded\n");
  }

  std::string bin_;
  std::string oldPath_;
  std::string dir_;
  bool active_ = false;
};

// Each entry reads "service state policy" in the checks' order, so one vector comparison covers
// order, states and the reason for each.
std::vector<std::string> summary(const std::vector<CheckResult>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks)
    out.push_back(c.evidence["service"].get<std::string>() + " " + c.state + " " + c.evidence["policy"].get<std::string>());
  return out;
}

TEST_F(TestSystemd, HealthySystemAndTheProfileServicesFromRealShow) {
  const Time t = Time::now();
  auto health = collectors::CollectSystemdHealth(kCtx, t, healthSettings(), debian());
  ASSERT_FALSE(health.error) << health.error->message();
  ASSERT_EQ(health.checks.size(), 1u);
  EXPECT_EQ(health.checks[0].state, "ok");
  EXPECT_EQ(health.checks[0].output, "Systemd operacional");
  EXPECT_EQ(health.checks[0].evidence["systemd_state"], "running");
  EXPECT_EQ(health.checks[0].evidence["failed_units_count"], 0);

  config::CollectorRaw s;
  s.enabled = "true";
  s.use_os_defaults = true;
  s.failed_is_critical = true;
  s.required_services_are_critical = true;
  s.alert_on_missing_extra_services = true;
  s.extra_services = {"tamro-extra-ok", "tamro-extra-inactive", "tamro-extra-masked", "tamro-extra-missing"};
  // A pattern of the configuration and a name from the remote policy, merged as the Runner hands them.
  s.ignored_services = {"rsyslog*", "firewalld"};
  int commands = 0;
  collectors::Systemctl counting;
  // Wraps the real runner to count calls. This shows every listed service is resolved by a single
  // systemctl invocation.
  counting.run = [&commands](const Context& c, const std::string& program, const std::vector<std::string>& args,
                             const core::CommandOptions& options) {
    ++commands;
    return core::run_command(c, program, args, options);
  };
  auto services = collectors::CollectSystemd(kCtx, t, s, debian(), counting);
  ASSERT_FALSE(services.error) << services.error->message();
  EXPECT_EQ(commands, 1);  // one systemctl for all services
  // The profile's services come first, then the extra services in configuration order. Optional
  // services missing from the test systemd are skipped, while a missing extra service is a warning
  // because alert_on_missing_extra_services is set.
  EXPECT_EQ(summary(services.checks), (std::vector<std::string>{
                                          "ssh skipped not_applicable_for_os",
                                          "systemd-journald ok os_default",
                                          "cron ok os_default",
                                          "sshd skipped optional_not_installed",
                                          "systemd-resolved skipped optional_not_installed",
                                          "NetworkManager skipped optional_not_installed",
                                          "tamro-extra-ok ok extra_service",
                                          "tamro-extra-inactive warning extra_service",
                                          "tamro-extra-masked critical extra_service",
                                          "tamro-extra-missing warning extra_service",
                                      }));
  // Index 2 is cron, per the summary above. Its evidence carries the main PID and sub-state read
  // from systemctl.
  EXPECT_GT(services.checks[2].evidence.value("process_pid", 0), 0);
  EXPECT_EQ(services.checks[2].evidence["sub_state"], "running");

  // A unit whose name starts with a dash reaches systemctl as a name, not as options.
  EXPECT_TRUE(collectors::unitStatusSummary(kCtx, 5s, "-.mount").starts_with("● -.mount - Root Mount"));
}

TEST_F(TestSystemd, FailingOneshotsDegradeTheSystemAndACriticalNameGetsItsCheck) {
  // Two failures give the health check "2 units failed". The nginx-prefixed name also earns a
  // separate critical check.
  failUnits({"tamro-fail.service", "nginx-tamro-test.service"});
  const Time t = Time::now();
  auto health = collectors::CollectSystemdHealth(kCtx, t, healthSettings(), debian());
  ASSERT_FALSE(health.error) << health.error->message();
  ASSERT_EQ(health.checks.size(), 2u);
  EXPECT_EQ(health.checks[0].state, "warning");
  EXPECT_EQ(health.checks[0].output, "Systemd em estado degraded com 2 units failed");
  const Json& units = health.checks[0].evidence["failed_units"];
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0]["unit"], "nginx-tamro-test.service");
  EXPECT_EQ(units[1]["unit"], "tamro-fail.service");
  EXPECT_EQ(units[1]["description"], "Test oneshot that always fails (start it to make the system degraded)");
  EXPECT_TRUE(units[1]["status"].get<std::string>().starts_with("× tamro-fail.service - "));
  EXPECT_EQ(health.checks[1].state, "critical");
  EXPECT_EQ(health.checks[1].output, "systemd service nginx-tamro-test.service is failed");

  auto s = healthSettings();
  // The pattern removes the nginx unit both from the failed count and from the separate critical
  // check, leaving one check.
  s.ignored_units = {"nginx-*"};
  health = collectors::CollectSystemdHealth(kCtx, t, s, debian());
  ASSERT_EQ(health.checks.size(), 1u);
  EXPECT_EQ(health.checks[0].output, "Systemd em estado degraded com 1 unit failed");

  config::CollectorRaw svc;
  svc.enabled = "true";
  svc.failed_is_critical = true;
  svc.required_services_are_critical = true;
  // Without use_os_defaults only the named extra service is checked. Its failed state is critical
  // because failed_is_critical is set.
  svc.extra_services = {"tamro-fail"};
  auto services = collectors::CollectSystemd(kCtx, t, svc, debian());
  ASSERT_EQ(services.checks.size(), 1u);
  EXPECT_EQ(services.checks[0].state, "critical");
  EXPECT_EQ(services.checks[0].output, "Servico systemd em failed");
}

TEST_F(TestSystemd, ResetFailedReturnsTheSystemToRunningAndARefusalFails) {
  failUnits({"tamro-fail.service"});
  ::setenv("TAMRO_TEST_SYSTEMD_UID", "65534", 1);  // an unprivileged caller is refused
  auto refused = collectors::ResetFailed(kCtx, 0s);
  ::unsetenv("TAMRO_TEST_SYSTEMD_UID");
  ASSERT_FALSE(refused.has_value());
  // The refusal becomes an error naming the command, its exit status and systemctl's own message.
  // The system stays degraded.
  EXPECT_EQ(refused.error().message(),
            "systemctl reset-failed: exit status 1: Failed to execute operation: Interactive authentication required.");
  EXPECT_EQ(ctl({"is-system-running"}).output, "degraded\n");

  auto done = collectors::ResetFailed(kCtx, 0s);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  auto health = collectors::CollectSystemdHealth(kCtx, Time::now(), healthSettings(), debian());
  EXPECT_EQ(health.snapshot.State, "running");
  EXPECT_EQ(health.checks.at(0).output, "Systemd operacional");
}

// The reset-failed sequence with the real reset and the real revalidation; the backend is a recorder.
class ResetSequence : public TestSystemd {
 protected:
  void SetUp() override {
    TestSystemd::SetUp();
    // The base SetUp may have skipped. active_ then stays false and the environment is left
    // unbuilt.
    if (!active_) return;
    e.agentID = "agent-it";
    e.hostname = "host-it";
    e.osProfile = debian();
    // The state file lives in the per-test directory, so the cooldown timestamp from one test
    // never affects another.
    e.statePath = agent::systemdHealthStatePath(dir_ + "/spool");
    e.now = [] { return Time::now(); };
    // Every sleep first runs the optional hook, then sleeps for real. A test can use the hook to
    // change the systemd state mid-sequence.
    e.sleep = [this](const Context& ctx, std::chrono::nanoseconds d) {
      if (duringRevalidationWait) duringRevalidationWait();
      return core::sleep_with_context(ctx, d);
    };
    e.resetFailed = [](const Context& ctx, std::chrono::nanoseconds limit) { return collectors::ResetFailed(ctx, limit); };
    e.collectSystemdHealth = [](const Context& ctx, const config::CollectorRaw& s, Time t, const runtime::OSProfile& p) {
      return collectors::CollectSystemdHealth(ctx, t, s, p);
    };
    e.filterIgnoredSystemdChecks = [](std::vector<CheckResult> c) { return c; };
    e.post = [this](const Context&, const std::string& path, const Json& doc) -> core::Status {
      posts.emplace_back(path, doc);
      return {};
    };
    e.sendChecks = [this](const Context&, const backend::ChecksPayload& p) -> core::Status {
      sent.push_back(p);
      return {};
    };
    // post and sendChecks always succeed here, so any spooling would mean the sequence queued work
    // it had no reason to.
    e.enqueue = [](const std::string&, const core::Result<std::string>&, std::string_view) {
      ADD_FAILURE() << "nothing should be spooled";
    };
    e.logInfo = [this](std::string_view ev, const Json&) { events.emplace_back(ev); };
    e.logError = [this](std::string_view ev, const std::optional<core::Error>&, const Json&) { events.emplace_back(ev); };
  }

  // Zero delay and zero revalidation wait let the sequence run straight through in the default
  // case.
  config::CollectorRaw settings() {
    auto s = healthSettings();
    s.auto_reset_failed = true;
    s.reset_failed_after_notify = true;
    s.reset_failed_delay_seconds = 0;
    s.revalidate_after_seconds = 0;
    return s;
  }

  agent::SystemdCycleEnv e;
  std::function<void()> duringRevalidationWait;
  std::vector<std::pair<std::string, Json>> posts;
  std::vector<backend::ChecksPayload> sent;
  std::vector<std::string> events;
};

TEST_F(ResetSequence, DegradedSystemIsResetRevalidatedAndReported) {
  failUnits({"tamro-fail.service"});
  std::vector<CheckResult> checks;
  const Time t = Time::now();
  // Collects the health checks into checks and returns the snapshot that maybeResetFailedUnits
  // decides on.
  const auto snap = agent::addSystemdHealthChecks(kCtx, e, settings(), t, checks);
  ASSERT_TRUE(snap.Degraded);
  agent::maybeResetFailedUnits(kCtx, e, snap, settings(), t);

  EXPECT_EQ(ctl({"is-system-running"}).output, "running\n");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].second["status"], "success");
  EXPECT_EQ(posts[0].second["evidence"]["before_state"], "degraded");
  EXPECT_EQ(posts[0].second["evidence"]["before_failed_units"][0]["unit"], "tamro-fail.service");
  EXPECT_EQ(posts[0].second["evidence"]["after_state"], "running");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].checks->at(0).output, "Systemd operacional");
  EXPECT_EQ(events.back(), "systemd_degraded_resolved");
  // The reset's time is stored as the t passed in, which is also what the cooldown is measured
  // from.
  EXPECT_EQ(runtime::Load(e.statePath)->last_reset_failed_at, t);

  // Failing again within the cooldown: detected, not reset.
  failUnits({"tamro-fail.service"});
  events.clear();
  // One second after the stored reset time, the degraded state is detected again but not reset.
  // The last event is the cooldown skip.
  agent::maybeResetFailedUnits(kCtx, e, agent::addSystemdHealthChecks(kCtx, e, settings(), t + 1s, checks), settings(), t + 1s);
  EXPECT_EQ(events.back(), "safe_action_skipped_cooldown");
  EXPECT_EQ(ctl({"is-system-running"}).output, "degraded\n");
}

TEST_F(ResetSequence, AUnitThatFailsAgainLeavesItPartial) {
  failUnits({"tamro-fail.service"});
  auto s = settings();
  s.revalidate_after_seconds = 1;
  // The hook fails the unit again from inside the sequence's sleep. The state read after the reset
  // is then degraded once more.
  duringRevalidationWait = [this] { failUnits({"tamro-fail.service"}); };
  std::vector<CheckResult> checks;
  const Time t = Time::now();
  agent::maybeResetFailedUnits(kCtx, e, agent::addSystemdHealthChecks(kCtx, e, s, t, checks), s, t);

  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].second["status"], "partial");
  EXPECT_EQ(posts[0].second["notify_title"], "Systemd continua degraded apos reset-failed");
  EXPECT_EQ(posts[0].second["evidence"]["after_state"], "degraded");
  // The partial result reports the state and failed count after the reset, and says no service was
  // restarted.
  EXPECT_EQ(posts[0].second["notify_message"], "systemd state: degraded, failed units: 1. Nenhum servico foi reiniciado.");
  EXPECT_EQ(events.back(), "systemd_degraded_still_present");
}

}  // namespace
