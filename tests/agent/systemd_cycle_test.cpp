/*
 * Tests the systemd safe-action sequence and the systemd check sources. maybeResetFailedUnits
 * decides whether a degraded system gets a reset-failed, waits, runs it under a time limit,
 * records the reset time in a state file, waits again, revalidates, posts an action report and
 * sends the revalidated checks; failed deliveries go to the spool. Harness fills every seam of
 * SystemdCycleEnv with recorders, so tests compare the exact order of log events, the payloads and
 * the state file contents. Each Harness owns a fresh temporary directory, removed on destruction,
 * and the state file under it exists only once the sequence writes it.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/systemd_cycle.h"
#include "core/files.h"
#include "runtime/state_file.h"

namespace {

using namespace std::chrono_literals;
using namespace tamro;
using agent::CheckResult;
using agent::SystemdCycleEnv;
using collectors::FailedUnit;
using collectors::SystemdHealthResult;
using collectors::SystemdHealthSnapshot;
using core::Context;
using core::Json;
using core::Time;

// Never cancelled; a cancellation is simulated through the harness's sleep seam instead.
const Context kCtx = Context::background();
// Used as the cycle's check time, while the harness's now is 45 s later, so tests can tell which
// time each step stamps.
const Time kT = Time::from_unix_nano(1781410764123456789);  // 2026-06-14T04:19:24.123456789Z

struct Logged {
  std::string event;
  std::string error;  // "" for info lines
  Json fields;
};

SystemdHealthSnapshot degraded(std::vector<std::string> units) {
  // Each unit is reported as loaded, failed and failed, with the description "Test " plus its
  // name.
  SystemdHealthSnapshot s{"degraded", true, {}};
  for (auto& u : units) s.FailedUnits.push_back(FailedUnit{u, "loaded", "failed", "failed", "Test " + u, ""});
  return s;
}

CheckResult healthCheck(const SystemdHealthSnapshot& s) {
  // Stamped with the harness's now; degraded snapshots give a warning, others an ok status.
  return CheckResult{"pexil-agent", "systemd_health", s.Degraded ? "warning" : "ok",
                     s.Degraded ? "Systemd em estado degraded" : "Systemd operacional",
                     Json{{"systemd_state", s.State}}, kT + 45s};
}

// A critical service result stamped with the cycle's check time.
CheckResult serviceCheck(const std::string& service) {
  return CheckResult{"pexil-agent", "systemd_service", "critical", "systemd service " + service + " is failed",
                     Json{{"service", service}}, kT};
}

// The "systemd_health" entry with automatic reset on and no waits.
config::CollectorRaw resetSettings() {
  config::CollectorRaw s;
  s.enabled = "true";
  s.auto_reset_failed = true;
  s.reset_failed_after_notify = true;
  // The 30 s delay and the 10 s revalidation wait appear as the recorded sleeps and in check
  // evidence; the 7 s timeout is the limit handed to the reset.
  s.reset_failed_delay_seconds = 30;
  s.revalidate_after_seconds = 10;
  s.commands_timeout_seconds = 7;
  return s;
}

// Every seam of the systemd steps, recording what was asked of it.
class Harness {
 public:
  Harness() {
    // mkdtemp fills in the X characters of this buffer in place.
    char tmpl[] = "/tmp/tamro-systemd-cycle-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    env.agentID = "agent-1";
    env.hostname = "host-1";
    env.osProfile.Profile = "debian";
    // The state file path is derived from a spool directory inside the temporary directory.
    env.statePath = agent::systemdHealthStatePath(dir_ + "/lib/spool");
    env.now = [] { return kT + 45s; };
    // Each sleep is recorded; the failSleepAt-th call returns a cancellation error, and 0 never
    // matches because the list holds at least one entry after the push.
    env.sleep = [this](const Context&, std::chrono::nanoseconds d) -> core::Status {
      sleeps.push_back(d);
      if (sleeps.size() == failSleepAt) return core::fail(core::Error::canceled());
      return {};
    };
    // Records the time limit passed to the reset and returns resetError if one is set.
    env.resetFailed = [this](const Context&, std::chrono::nanoseconds limit) -> core::Status {
      resetLimits.push_back(limit);
      if (resetError) return core::fail(*resetError);
      return {};
    };
    // Records the time, OS profile and enabled mode of each call and returns the configured result
    // whatever it is asked.
    env.collectSystemdHealth = [this](const Context&, const config::CollectorRaw& s, Time t, const runtime::OSProfile& p) {
      healthCalls.push_back({t, p.Profile, s.enabled});
      return health;
    };
    // Removes only systemd_service results for "ignored.service", so tests can see that the filter
    // was applied.
    env.filterIgnoredSystemdChecks = [](std::vector<CheckResult> in) {
      std::vector<CheckResult> out;
      for (auto& c : in)
        if (!(c.check_name == "systemd_service" && c.evidence.value("service", "") == "ignored.service"))
          out.push_back(std::move(c));
      return out;
    };
    // Records before failing, so a report that could not be delivered is still in posts.
    env.post = [this](const Context&, const std::string& path, const Json& doc) -> core::Status {
      posts.emplace_back(path, doc);
      if (postError) return core::fail(*postError);
      return {};
    };
    env.sendChecks = [this](const Context&, const backend::ChecksPayload& p) -> core::Status {
      sentChecks.push_back(p);
      if (checksError) return core::fail(*checksError);
      return {};
    };
    // The encoded document is decoded for comparison; a failed encoding is recorded as null. event
    // names the log line used if spooling fails.
    env.enqueue = [this](const std::string& path, const core::Result<std::string>& document, std::string_view event) {
      enqueued.push_back({path, document ? *core::parse_json(*document) : Json(), std::string(event)});
    };
    env.logInfo = [this](std::string_view e, const Json& f) { logs.push_back({std::string(e), "", f}); };
    env.logError = [this](std::string_view e, const std::optional<core::Error>& err, const Json& f) {
      logs.push_back({std::string(e), err ? err->message() : "<none>", f});
    };
  }
  ~Harness() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& l : logs) out.push_back(l.event);
    return out;
  }
  // Returns the first line with that event; a missing event is a non-fatal test failure and yields
  // an empty static entry so the caller can still read its fields.
  const Logged& log(const std::string& event) const {
    for (const auto& l : logs)
      if (l.event == event) return l;
    static const Logged none;
    ADD_FAILURE() << "no log event " << event;
    return none;
  }

  struct HealthCall {
    Time t;
    std::string profile;
    std::string enabled;
  };
  struct Enqueued {
    std::string path;
    Json payload;
    std::string event;
  };

  SystemdCycleEnv env;
  std::size_t failSleepAt = 0;  // 1-based number of the sleep that is cancelled; 0 = none
  std::optional<core::Error> resetError, postError, checksError;
  SystemdHealthResult health;  // what the revalidation pass returns

  std::vector<std::chrono::nanoseconds> sleeps, resetLimits;
  std::vector<HealthCall> healthCalls;
  std::vector<std::pair<std::string, Json>> posts;
  std::vector<backend::ChecksPayload> sentChecks;
  std::vector<Enqueued> enqueued;
  std::vector<Logged> logs;

 private:
  std::string dir_;
};

// The compact encoding is compared as a string, so key order and number formatting are checked
// too.
std::string encoded(const Json& j) { return *core::encode_json(j); }

TEST(SystemdReset, NothingHappensUnlessEnabledDegradedAndBothSwitchesAreOn) {
  struct Case {
    const char* name;
    std::string enabled;
    bool degradedState, autoReset, afterNotify;
  };
  // Each case turns off exactly one condition; "auto" does not count as enabled here. None may
  // log, sleep, reset, post or create the state file.
  const Case cases[] = {{"disabled", "false", true, true, true},
                        {"auto mode", "auto", true, true, true},
                        {"running", "true", false, true, true},
                        {"no auto reset", "true", true, false, true},
                        {"not after notify", "true", true, true, false}};
  for (const auto& c : cases) {
    Harness h;
    auto s = resetSettings();
    s.enabled = c.enabled;
    s.auto_reset_failed = c.autoReset;
    s.reset_failed_after_notify = c.afterNotify;
    SystemdHealthSnapshot snap = degraded({"a.service"});
    snap.Degraded = c.degradedState;
    agent::maybeResetFailedUnits(kCtx, h.env, snap, s, kT);
    EXPECT_TRUE(h.logs.empty()) << c.name;
    EXPECT_TRUE(h.resetLimits.empty() && h.sleeps.empty() && h.posts.empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(h.env.statePath)) << c.name;
  }
}

TEST(SystemdReset, ResolvedResetWithoutStateFile) {
  Harness h;
  // The revalidation finds a running system, and its checks include one that the filter removes.
  h.health.snapshot = SystemdHealthSnapshot{"running", false, {}};
  h.health.checks = {healthCheck(h.health.snapshot), serviceCheck("ignored.service"), serviceCheck("docker.service")};
  agent::maybeResetFailedUnits(kCtx, h.env, degraded({"tamro-fail.service"}), resetSettings(), kT);

  EXPECT_EQ(h.events(), (std::vector<std::string>{"safe_action_scheduled", "safe_action_waiting", "safe_action_executing",
                                                  "safe_action_executed", "systemd_revalidation_started",
                                                  "safe_action_success", "systemd_degraded_resolved"}));
  for (const auto& l : h.logs) {
    EXPECT_EQ(l.fields["agent_id"], "agent-1") << l.event;
    EXPECT_EQ(l.fields["hostname"], "host-1") << l.event;
  }
  EXPECT_EQ(h.log("safe_action_scheduled").fields["delay_seconds"], 30);
  EXPECT_EQ(h.log("safe_action_scheduled").fields["destructive"], false);
  EXPECT_EQ(h.log("safe_action_scheduled").fields["action"], "systemctl reset-failed");
  EXPECT_EQ(h.log("safe_action_executed").fields["exit_code"], 0);
  EXPECT_EQ(h.log("systemd_revalidation_started").fields["revalidate_after_seconds"], 10);
  EXPECT_EQ(h.log("safe_action_success").fields["safe_action"], "systemctl reset-failed");

  // The configured delay comes first and the revalidation wait second.
  EXPECT_EQ(h.sleeps, (std::vector<std::chrono::nanoseconds>{30s, 10s}));
  EXPECT_EQ(h.resetLimits, std::vector<std::chrono::nanoseconds>{7s});
  ASSERT_EQ(h.healthCalls.size(), 1u);
  EXPECT_EQ(h.healthCalls[0].t, kT + 45s);  // the revalidation is stamped now, not with the cycle's time
  EXPECT_EQ(h.healthCalls[0].profile, "debian");

  // The cooldown starts at the cycle's check time.
  auto state = runtime::Load(h.env.statePath);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->last_reset_failed_at, kT);

  ASSERT_EQ(h.posts.size(), 1u);
  EXPECT_EQ(h.posts[0].first, "/api/v1/ingest/actions");
  // executed_at is the cycle time; after_failed_units is null for the empty list after the reset,
  // while before_failed_units lists the one unit.
  EXPECT_EQ(encoded(h.posts[0].second),
            R"({"action_name":"systemctl reset-failed","action_type":"safe_auto_remediation","agent_id":"agent-1",)"
            R"("command_preview":"systemctl reset-failed","destructive":false,"evidence":{"after_failed_units":null,)"
            R"("after_state":"running","before_failed_units":[{"unit":"tamro-fail.service","load":"loaded",)"
            R"("active":"failed","sub":"failed","description":"Test tamro-fail.service"}],"before_state":"degraded",)"
            R"("destructive":false,"hostname":"host-1","safe_action":"systemctl reset-failed"},)"
            R"("executed_at":"2026-06-14T04:19:24.123456789Z","notify":true,)"
            R"("notify_message":"systemd state: running, failed units: 0. Nenhum servico foi reiniciado.",)"
            R"("notify_severity":"attention","notify_title":"Acao segura executada: systemctl reset-failed",)"
            R"("reason":"systemd degraded with failed units","status":"success"})");

  // The revalidated checks: policy-filtered, the health check with the reset-failed evidence keys.
  ASSERT_EQ(h.sentChecks.size(), 1u);
  // The ignored service's check is gone; the health check gains the reset evidence with
  // safe_action_available true.
  EXPECT_EQ(h.sentChecks[0].agent_id, "agent-1");
  const auto& checks = *h.sentChecks[0].checks;
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(encoded(core::sorted_keys(checks[0].evidence)),
            R"({"revalidate_after_seconds":10,"safe_action":"systemctl reset-failed","safe_action_available":true,)"
            R"("safe_action_delay_seconds":30,"systemd_state":"running"})");
  EXPECT_EQ(checks[1].evidence["service"], "docker.service");
  // Both deliveries succeeded, so nothing was spooled.
  EXPECT_TRUE(h.enqueued.empty());
}

TEST(SystemdReset, OutcomesOfTheResetAndTheRevalidation) {
  struct Case {
    const char* name;
    std::optional<core::Error> resetError;
    SystemdHealthResult after;
    const char* status;
    const char* reason;
    const char* title;
    const char* message;
    std::vector<std::string> lastEvents;  // from "safe_action_executed" on
    int exitCode;
  };
  // Two units fail after the reset where one failed before; the message counts the units found
  // after the reset.
  SystemdHealthResult stillDegraded{{healthCheck(degraded({"x.service", "y.service"}))}, degraded({"x.service", "y.service"}), {}};
  // A revalidation error with no checks, so no revalidated checks are sent in that case.
  SystemdHealthResult revalidationFailed{{}, {}, core::Error("systemctl is-system-running: exit status 1")};
  SystemdHealthResult resolved{{healthCheck({"running", false, {}})}, {"running", false, {}}, {}};
  // A reset error makes the status "failed" and exit code 1; a successful reset followed by a
  // degraded or unknown state makes it "partial". A revalidation error replaces the state in the
  // message with its own text.
  const Case cases[] = {
      {"still degraded", {}, stillDegraded, "partial", "systemd continua degraded apos reset-failed",
       "Systemd continua degraded apos reset-failed", "systemd state: degraded, failed units: 2. Nenhum servico foi reiniciado.",
       {"safe_action_executed", "systemd_revalidation_started", "systemd_degraded_still_present"}, 0},
      // A revalidation that could not run tells nothing about the system: neither resolved nor still
      // degraded; the report says that it could not be done, and why.
      {"revalidation failed", {}, revalidationFailed, "partial", "systemctl is-system-running: exit status 1",
       "Falha ao revalidar systemd apos reset-failed",
       "systemd state unknown, revalidation failed: systemctl is-system-running: exit status 1. Nenhum servico foi "
       "reiniciado.",
       {"safe_action_executed", "systemd_revalidation_started", "systemd_health_revalidate_failed"}, 0},
      {"reset refused", core::Error("systemctl reset-failed: exit status 1: Access denied"), resolved, "failed",
       "systemctl reset-failed: exit status 1: Access denied", "Falha ao executar systemctl reset-failed",
       "systemd state: running, failed units: 0. Nenhum servico foi reiniciado.",
       {"safe_action_failed", "safe_action_executed", "systemd_revalidation_started"}, 1},
      {"reset refused, revalidation failed", core::Error("systemctl reset-failed: exit status 1: Access denied"),
       revalidationFailed, "failed", "systemctl reset-failed: exit status 1: Access denied",
       "Falha ao executar systemctl reset-failed",
       "systemd state unknown, revalidation failed: systemctl is-system-running: exit status 1. Nenhum servico foi "
       "reiniciado.",
       {"safe_action_executed", "systemd_revalidation_started", "systemd_health_revalidate_failed"}, 1},
  };
  for (const auto& c : cases) {
    Harness h;
    h.resetError = c.resetError;
    h.health = c.after;
    agent::maybeResetFailedUnits(kCtx, h.env, degraded({"x.service"}), resetSettings(), kT);
    const auto events = h.events();
    // Only the last events are compared; the cast turns the size into an iterator offset.
    const std::vector<std::string> tail(events.end() - static_cast<long>(c.lastEvents.size()), events.end());
    EXPECT_EQ(tail, c.lastEvents) << c.name;
    EXPECT_EQ(h.log("safe_action_executed").fields["exit_code"], c.exitCode) << c.name;
    ASSERT_EQ(h.posts.size(), 1u) << c.name;
    const Json& ev = h.posts[0].second;
    EXPECT_EQ(ev["status"], c.status) << c.name;
    EXPECT_EQ(ev["reason"], c.reason) << c.name;
    EXPECT_EQ(ev["notify_title"], c.title) << c.name;
    EXPECT_EQ(ev["notify_message"], c.message) << c.name;
    // Checks are sent only when the revalidation produced some.
    EXPECT_EQ(h.sentChecks.size(), c.after.checks.empty() ? 0u : 1u) << c.name;
  }
}

TEST(SystemdReset, CooldownAcrossRestartsThroughTheStateFile) {
  Harness h;
  ASSERT_TRUE(core::make_dirs(core::parent_dir(h.env.statePath), 0700));
  // Other actions' times and offenders are written alongside, so the test can see that a later
  // save keeps them.
  const std::map<std::string, Time> actions = {{"docker_disk_cleanup", kT + (-48h)}};
  const std::map<std::string, std::string> offenders = {{"docker_swarm_save_node", "web.1"}};
  // The last reset is recorded 10 minutes before the check time, inside the default cooldown, so
  // the first call logs the skip and never resets.
  ASSERT_TRUE(runtime::Save(h.env.statePath, kT + (-10min), actions, offenders));
  agent::maybeResetFailedUnits(kCtx, h.env, degraded({"x.service"}), resetSettings(), kT);
  EXPECT_EQ(h.events(), (std::vector<std::string>{"safe_action_scheduled", "safe_action_skipped_cooldown"}));
  EXPECT_EQ(h.log("safe_action_skipped_cooldown").fields["safe_action"], "systemctl reset-failed");
  EXPECT_TRUE(h.resetLimits.empty());

  // A shorter cooldown has passed: the reset runs and writes the other actions back as they were.
  h.logs.clear();
  auto s = resetSettings();
  // A 600 s cooldown against a reset 600 s earlier lets the reset run, so an elapsed time equal to
  // the cooldown is enough.
  s.reset_failed_cooldown_seconds = 600;
  h.health.snapshot = {"running", false, {}};
  agent::maybeResetFailedUnits(kCtx, h.env, degraded({"x.service"}), s, kT);
  EXPECT_EQ(h.resetLimits.size(), 1u);
  auto state = runtime::Load(h.env.statePath);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->last_reset_failed_at, kT);
  EXPECT_EQ(state->last_action_at, actions);
  EXPECT_EQ(state->last_offender_by_action, offenders);
}

// Recorded times and check times at the ends of the range never overflow the cooldown, and a
// recorded reset later than the check time holds resets off only while it is within one cooldown.
TEST(SystemdReset, CooldownWithRecordedTimesAtTheEndsOfTheRange) {
  // These are close to the ends of the range of signed 64-bit nanoseconds since the Unix epoch.
  const Time earliest = *Time::parse_rfc3339("1678-01-01T00:00:01Z");
  const Time latest = *Time::parse_rfc3339("2262-04-11T23:47:15.999999999Z");
  struct Case {
    const char* name;
    std::string recorded;  // last_reset_failed_at as written in the file
    Time checkTime;
    bool resets;
  };
  const Case cases[] = {
      {"recorded in 1678", "1678-01-01T00:00:01Z", kT, true},
      {"recorded in 2262, checked in 1678", "2262-04-11T23:47:15.999999999Z", earliest, true},
      {"recorded in 1678, checked in 2262", "1678-01-01T00:00:01Z", latest, true},
      {"recorded in 2262", "2262-04-11T23:47:15.999999999Z", kT, true},
      {"recorded 10 minutes ago", (kT + (-10min)).rfc3339(), kT, false},
      {"recorded 10 minutes ahead", (kT + 10min).rfc3339(), kT, false},
      {"recorded 2 hours ahead", (kT + 2h).rfc3339(), kT, true},
  };
  for (const auto& c : cases) {
    Harness h;
    ASSERT_TRUE(core::make_dirs(core::parent_dir(h.env.statePath), 0700));
    // The file holds only last_reset_failed_at, written exactly as the case gives it.
    std::ofstream(h.env.statePath) << R"({"last_reset_failed_at":")" << c.recorded << R"("})";
    h.health.snapshot = {"running", false, {}};
    agent::maybeResetFailedUnits(kCtx, h.env, degraded({"x.service"}), resetSettings(), c.checkTime);
    EXPECT_EQ(h.resetLimits.size(), c.resets ? 1u : 0u) << c.name;
    // Without a reset the file is left unchanged, so the recorded text reads back as written.
    EXPECT_EQ(runtime::Load(h.env.statePath)->last_reset_failed_at.rfc3339(),
              c.resets ? c.checkTime.rfc3339() : c.recorded)
        << c.name;
  }
}

TEST(SystemdReset, UnreadableOrUnwritableStateDoesNotStopTheReset) {
  Harness h;
  ASSERT_TRUE(core::make_dirs(core::parent_dir(h.env.statePath), 0700));
  // Unparseable state is logged with a "parse state <path>: " prefix; the reset still runs and
  // then overwrites the file with the new time.
  std::ofstream(h.env.statePath) << "{not json";
  h.health.snapshot = {"running", false, {}};
  agent::maybeResetFailedUnits(kCtx, h.env, degraded({"x.service"}), resetSettings(), kT);
  // rfind with position 0 checks that the error begins with the prefix.
  EXPECT_EQ(h.log("systemd_health_state_load_failed").error.rfind("parse state " + h.env.statePath + ": ", 0), 0u);
  EXPECT_EQ(h.resetLimits.size(), 1u);
  EXPECT_EQ(runtime::Load(h.env.statePath)->last_reset_failed_at, kT);

  Harness unwritable;
  // A directory under /proc cannot be created, so saving fails, yet the reset and the report still
  // go ahead.
  unwritable.env.statePath = "/proc/tamro-no-such-dir/systemd_health_state.json";
  unwritable.health.snapshot = {"running", false, {}};
  agent::maybeResetFailedUnits(kCtx, unwritable.env, degraded({"x.service"}), resetSettings(), kT);
  EXPECT_EQ(unwritable.log("systemd_health_state_save_failed").error.rfind("create state dir for ", 0), 0u);
  EXPECT_EQ(unwritable.resetLimits.size(), 1u);
  EXPECT_EQ(unwritable.posts.size(), 1u);
}

TEST(SystemdReset, AStopDuringAWaitAbandonsTheSequence) {
  {
    Harness h;
    // Cancelling the first sleep stops the sequence before the reset, and no state file is
    // written.
    h.failSleepAt = 1;  // the delay before the reset
    agent::maybeResetFailedUnits(kCtx, h.env, degraded({"x.service"}), resetSettings(), kT);
    EXPECT_EQ(h.events(), (std::vector<std::string>{"safe_action_scheduled", "safe_action_waiting", "safe_action_waiting_failed"}));
    EXPECT_EQ(h.log("safe_action_waiting_failed").error, "context canceled");
    EXPECT_EQ(h.log("safe_action_waiting_failed").fields["action"], "systemctl reset-failed");
    EXPECT_TRUE(h.resetLimits.empty());
    EXPECT_FALSE(std::filesystem::exists(h.env.statePath));
  }
  {
    Harness h;
    // Cancelling the second sleep comes after the reset: nothing is revalidated, reported or sent.
    h.failSleepAt = 2;  // the wait before the revalidation
    agent::maybeResetFailedUnits(kCtx, h.env, degraded({"x.service"}), resetSettings(), kT);
    EXPECT_EQ(h.events().back(), "systemd_revalidation_wait_failed");
    EXPECT_EQ(h.resetLimits.size(), 1u);
    EXPECT_TRUE(h.healthCalls.empty() && h.posts.empty() && h.sentChecks.empty());
  }
  {
    Harness h;  // no waits configured: no sleeps at all
    auto s = resetSettings();
    // With both waits at zero, no sleep is called and executing follows scheduling directly.
    s.reset_failed_delay_seconds = 0;
    s.revalidate_after_seconds = 0;
    h.health.snapshot = {"running", false, {}};
    agent::maybeResetFailedUnits(kCtx, h.env, degraded({"x.service"}), s, kT);
    EXPECT_TRUE(h.sleeps.empty());
    EXPECT_EQ(h.events()[1], "safe_action_executing");
  }
}

TEST(SystemdReset, UndeliveredReportAndChecksGoToTheSpool) {
  Harness h;
  // Both deliveries fail, so each is handed to enqueue with its path, the same document that was
  // sent, and its own spool failure event.
  h.postError = core::Error("post /api/v1/ingest/actions: connection refused");
  h.checksError = core::Error("post /api/v1/ingest/checks: connection refused");
  h.health.snapshot = {"running", false, {}};
  h.health.checks = {healthCheck(h.health.snapshot)};
  agent::maybeResetFailedUnits(kCtx, h.env, degraded({"x.service"}), resetSettings(), kT);

  EXPECT_EQ(h.log("send_action_report_failed").error, "post /api/v1/ingest/actions: connection refused");
  // The failed send's log line carries the cycle's check time.
  EXPECT_EQ(h.log("send_revalidated_systemd_checks_failed").fields["checked_at"], "2026-06-14T04:19:24.123456789Z");
  ASSERT_EQ(h.enqueued.size(), 2u);
  EXPECT_EQ(h.enqueued[0].path, "/api/v1/ingest/actions");
  EXPECT_EQ(h.enqueued[0].payload, h.posts[0].second);
  EXPECT_EQ(h.enqueued[0].event, "spool_action_report_failed");
  EXPECT_EQ(h.enqueued[1].path, "/api/v1/ingest/checks");
  EXPECT_EQ(h.enqueued[1].payload, *core::parse_json(*backend::encode_checks(h.sentChecks[0])));
  EXPECT_EQ(h.enqueued[1].event, "spool_revalidated_systemd_checks_failed");
}

TEST(SystemdReset, RevalidatedChecksAllIgnoredSendNothing) {
  Harness h;
  // Nothing is sent when the filter removes every check or when the list is empty.
  agent::sendRevalidatedSystemdChecks(kCtx, h.env, {serviceCheck("ignored.service")}, kT);
  agent::sendRevalidatedSystemdChecks(kCtx, h.env, {}, kT);
  EXPECT_TRUE(h.sentChecks.empty());
}

TEST(SystemdSources, HealthSourceLogsFiltersAndAddsTheResetEvidence) {
  Harness h;
  h.health.snapshot = degraded({"nginx.service", "ignored.service"});
  h.health.checks = {healthCheck(h.health.snapshot), serviceCheck("nginx.service"), serviceCheck("ignored.service")};
  auto s = resetSettings();
  // With reset after notify off, the health check evidence reports the safe action as not
  // available.
  s.reset_failed_after_notify = false;
  std::vector<CheckResult> checks = {serviceCheck("earlier.service")};
  // Health is collected at the cycle time; the new checks are appended after the existing one, the
  // ignored service's check is filtered out, and the returned snapshot still lists both failed
  // units.
  const auto snap = agent::addSystemdHealthChecks(kCtx, h.env, s, kT, checks);

  EXPECT_EQ(snap.FailedUnits.size(), 2u);
  EXPECT_EQ(h.healthCalls.size(), 1u);
  EXPECT_EQ(h.healthCalls[0].t, kT);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].evidence["service"], "earlier.service");
  EXPECT_EQ(encoded(core::sorted_keys(checks[1].evidence)),
            R"({"revalidate_after_seconds":10,"safe_action":"systemctl reset-failed","safe_action_available":false,)"
            R"("safe_action_delay_seconds":30,"systemd_state":"degraded"})");
  EXPECT_EQ(checks[2].evidence["service"], "nginx.service");

  EXPECT_EQ(h.events(), (std::vector<std::string>{"systemd_health_check_started", "systemd_degraded_detected",
                                                  "systemd_failed_units_collected"}));
  EXPECT_EQ(h.log("systemd_degraded_detected").fields["failed_units_count"], 2);
  EXPECT_EQ(h.log("systemd_failed_units_collected").fields["units"], collectors::failed_units_json(snap.FailedUnits));
  EXPECT_EQ(h.log("systemd_health_check_started").fields, (Json{{"agent_id", "agent-1"}, {"hostname", "host-1"}}));
}

TEST(SystemdSources, HealthSourceErrorsAndQuietCases) {
  Harness h;
  h.health.error = core::Error("systemctl not available: not found");
  auto s = resetSettings();
  // Even with the collector off, a collection error is logged; the log line carries the error and
  // empty fields, and no check is added.
  s.enabled = "false";
  std::vector<CheckResult> checks;
  const auto snap = agent::addSystemdHealthChecks(kCtx, h.env, s, kT, checks);
  EXPECT_FALSE(snap.Degraded);
  EXPECT_TRUE(checks.empty());
  // No "started" line when off; the error event carries the error and nothing else.
  EXPECT_EQ(h.events(), std::vector<std::string>{"collect_systemd_health_failed"});
  EXPECT_EQ(h.logs[0].error, "systemctl not available: not found");
  EXPECT_EQ(h.logs[0].fields, Json::object());

  Harness noUnits;
  // A degraded system with no failed units logs detection but no unit list.
  noUnits.health.snapshot = SystemdHealthSnapshot{"degraded", true, {}};
  noUnits.health.checks = {healthCheck(noUnits.health.snapshot)};
  // The checks vector from the first part is reused and is still empty here.
  agent::addSystemdHealthChecks(kCtx, noUnits.env, resetSettings(), kT, checks);
  EXPECT_EQ(noUnits.events(), (std::vector<std::string>{"systemd_health_check_started", "systemd_degraded_detected"}));
}

TEST(SystemdSources, ServiceSourceLogsTheErrorAndKeepsTheChecks) {
  Harness h;
  // PATH is pointed at a missing directory so systemctl cannot be found, then restored; the change
  // applies to the whole test process while it lasts.
  const char* old = ::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent-tamro-dir", 1);
  config::CollectorRaw s;
  s.enabled = "true";
  s.use_os_defaults = true;
  std::vector<CheckResult> checks = {serviceCheck("earlier.service")};
  // The lookup failure is logged once with empty fields, and the checks passed in stay as they
  // were.
  agent::addSystemdServiceChecks(kCtx, h.env, s, kT, checks);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(checks.size(), 1u);
  EXPECT_EQ(h.events(), std::vector<std::string>{"collect_systemd_checks_failed"});
  EXPECT_EQ(h.logs[0].error,
            "systemctl not available: exec: \"systemctl\": executable file not found in $PATH");
  EXPECT_EQ(h.logs[0].fields, Json::object());
}

}  // namespace
