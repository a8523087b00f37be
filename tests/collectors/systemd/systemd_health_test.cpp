/*
 * Tests CollectSystemdHealth. It reads is-system-running and lists failed units when the system is
 * degraded and collection is enabled. It turns that into a systemd_health check, a systemd_service
 * check for each failed unit matching the critical list, and a snapshot of state and failed units.
 * Each test feeds recorded systemctl answers at a fixed check time. It then asserts the check
 * fields, the key-sorted evidence, the snapshot and how many systemctl calls were made.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collectors/systemd/recorded_systemctl.h"
#include "collectors/systemd/systemd_health.h"
#include "core/json.h"

namespace {

using namespace tamro::collectors;
using tamro::collectors::testing::kFailedArgs;
using tamro::collectors::testing::Recording;
using tamro::collectors::testing::RecordedSystemctl;
using tamro::collectors::testing::recording;
using tamro::collectors::testing::statusArgs;
using tamro::config::CollectorRaw;
using tamro::core::Capture;
using tamro::core::Context;
using tamro::core::Json;
using tamro::core::Time;

const Context kCtx = Context::background();
// A fixed time so that checked_at can be compared exactly.
const Time kT = Time::from_unix_nano(1781410764123456789);

tamro::runtime::OSProfile debian() {
  tamro::runtime::OSProfile p;
  p.Profile = "debian";
  return p;
}

CollectorRaw settings() {
  CollectorRaw s;
  s.enabled = "true";
  s.collect_failed_units = true;
  return s;
}

// Keys are sorted before encoding so the expected JSON strings have one stable order.
std::string encoded(const Json& evidence) { return *tamro::core::encode_json(tamro::core::sorted_keys(evidence)); }

// `n` failed-unit rows as "systemctl --failed --plain --no-legend" prints them.
Recording failedRows(const std::vector<std::string>& units) {
  std::string out;
  // The unit name is the first column of each row, which the collector takes as the failed unit's
  // name; every row reads loaded, failed, failed.
  for (const auto& u : units) out += u + " loaded failed failed Unit " + u + "\n";
  return Recording{out, "", 0};
}

// A running system gives one ok check with zero failed units and no safe-action fields, and a
// snapshot that is not degraded.
TEST(SystemdHealth, RunningSystem) {
  RecordedSystemctl sc;
  sc.on({"is-system-running"}, "running.is-system-running");
  auto r = CollectSystemdHealth(kCtx, kT, settings(), debian(), sc.seam());
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.checks.size(), 1u);
  const auto& c = r.checks[0];
  EXPECT_EQ(c.source, "pexil-agent");
  EXPECT_EQ(c.check_name, "systemd_health");
  EXPECT_EQ(c.state, "ok");
  EXPECT_EQ(c.output, "Systemd operacional");
  EXPECT_EQ(c.checked_at, kT);
  EXPECT_EQ(encoded(c.evidence), R"({"failed_units_count":0,"resource":"systemd","systemd_state":"running"})");
  EXPECT_EQ(r.snapshot.State, "running");
  EXPECT_FALSE(r.snapshot.Degraded);
  EXPECT_EQ(sc.calls.size(), 1u);  // no failed-unit listing when not degraded
}

// With include_unit_status on, each failed unit's evidence entry carries its status, cut and
// marked as unitStatusSummary does. The health check becomes a warning that offers reset-failed. A
// failed unit matching a built-in critical name adds a critical systemd_service check after it.
TEST(SystemdHealth, DegradedSystemWithRecordedFailedUnitsAndTheirStatus) {
  RecordedSystemctl sc;
  sc.on({"is-system-running"}, "degraded.is-system-running")
      .on(kFailedArgs, "degraded.failed")
      .on(statusArgs("nginx-tamro-test.service"), "status.nginx-tamro-test")
      .on(statusArgs("tamro-fail.service"), "status.tamro-fail");
  auto s = settings();
  s.include_unit_status = true;
  auto r = CollectSystemdHealth(kCtx, kT, s, debian(), sc.seam());
  ASSERT_FALSE(r.error) << r.error->message();
  ASSERT_EQ(r.checks.size(), 2u);
  EXPECT_EQ(r.checks[0].state, "warning");
  EXPECT_EQ(r.checks[0].output, "Systemd em estado degraded com 2 units failed");
  const auto& ev = r.checks[0].evidence;
  EXPECT_EQ(ev["failed_units_count"], 2);
  EXPECT_EQ(ev["safe_action_available"], true);
  EXPECT_EQ(ev["safe_action"], "systemctl reset-failed");
  ASSERT_EQ(ev["failed_units"].size(), 2u);
  // Units keep the order of the listing.
  EXPECT_EQ(ev["failed_units"][1]["unit"], "tamro-fail.service");
  EXPECT_TRUE(ev["failed_units"][0]["status"].get<std::string>().starts_with("× nginx-tamro-test.service - "));
  EXPECT_TRUE(ev["failed_units"][0]["status"].get<std::string>().ends_with("...[truncated]"));
  EXPECT_EQ(r.snapshot.FailedUnits.size(), 2u);
  EXPECT_TRUE(r.snapshot.Degraded);

  // nginx-tamro-test.service is named like nginx, a default critical service.
  const auto& crit = r.checks[1];
  EXPECT_EQ(crit.check_name, "systemd_service");
  EXPECT_EQ(crit.state, "critical");
  EXPECT_EQ(crit.output, "systemd service nginx-tamro-test.service is failed");
  // The critical check shares the systemd_service evidence shape, with states matching the
  // listing's columns, the policy critical_service_failed and an empty unit file state.
  EXPECT_EQ(encoded(crit.evidence),
            R"({"active_state":"failed","ignored":false,"load_state":"loaded","monitored":true,"os_profile":"debian",)"
            R"("policy":"critical_service_failed","resource":"nginx-tamro-test.service",)"
            R"("service":"nginx-tamro-test.service","sub_state":"failed","unit_file_state":""})");
  // The listing reads standard output only.
  EXPECT_EQ(sc.captures[1], Capture::StdoutOnly);
}

// Table over max_failed_units, ignored_units and collect_failed_units. The count covers every
// non-ignored unit, while the limit only trims the kept list to its first entries, and 0 means no
// limit. Critical checks come from all non-ignored units, so docker.service, seventh of seven, is
// still reported with a limit of 1. An ignore pattern may be a glob, and with collection off the
// count is 0 and no listing runs.
TEST(SystemdHealth, CountsCutsAndIgnoredUnits) {
  struct Case {
    const char* name;
    std::vector<std::string> units;
    int64_t max;
    std::vector<std::string> ignored;
    bool collect;
    const char* output;
    int64_t count;
    std::size_t kept;
    std::vector<std::string> critical;
  };
  const std::vector<std::string> seven = {"a.service", "b.service", "c.service", "d.service",
                                          "e.service", "f.service", "docker.service"};
  const Case cases[] = {
      {"seven cut to five", seven, 5, {}, true, "Systemd em estado degraded com 7 units failed", 7, 5, {"docker.service"}},
      {"no cut at zero", seven, 0, {}, true, "Systemd em estado degraded com 7 units failed", 7, 7, {"docker.service"}},
      // The boundaries of the cut: a limit of 1 keeps exactly the first unit; a limit of the count keeps all.
      {"seven cut to one", seven, 1, {}, true, "Systemd em estado degraded com 7 units failed", 7, 1, {"docker.service"}},
      {"two cut to one", {"a.service", "b.service"}, 1, {}, true, "Systemd em estado degraded com 2 units failed", 2, 1, {}},
      {"one with a limit of one", {"a.service"}, 1, {}, true, "Systemd em estado degraded com 1 unit failed", 1, 1, {}},
      {"limit equal to the count", seven, 7, {}, true, "Systemd em estado degraded com 7 units failed", 7, 7,
       {"docker.service"}},
      {"limit one under the count", seven, 6, {}, true, "Systemd em estado degraded com 7 units failed", 7, 6,
       {"docker.service"}},
      {"ignored unit", {"foo.service", "nginx.service"}, 0, {"foo.service"}, true,
       "Systemd em estado degraded com 1 unit failed", 1, 1, {"nginx.service"}},
      {"ignored critical unit", {"foo.service", "nginx.service"}, 0, {"nginx*"}, true,
       "Systemd em estado degraded com 1 unit failed", 1, 1, {}},
      {"not collected", seven, 0, {}, false, "Systemd em estado degraded com 0 units failed", 0, 0, {}},
  };
  for (const auto& c : cases) {
    RecordedSystemctl sc;
    sc.on({"is-system-running"}, "degraded.is-system-running").on(kFailedArgs, failedRows(c.units));
    auto s = settings();
    s.max_failed_units = c.max;
    s.ignored_units = c.ignored;
    s.collect_failed_units = c.collect;
    auto r = CollectSystemdHealth(kCtx, kT, s, debian(), sc.seam());
    ASSERT_FALSE(r.error) << c.name;
    ASSERT_FALSE(r.checks.empty()) << c.name;
    EXPECT_EQ(r.checks[0].output, c.output) << c.name;
    EXPECT_EQ(r.checks[0].evidence["failed_units_count"], c.count) << c.name;
    // The safe action is offered in every case, even when no listing was run.
    EXPECT_EQ(r.checks[0].evidence["safe_action_available"], true) << c.name;
    // The failed_units key is left out entirely when nothing is kept.
    EXPECT_EQ(r.checks[0].evidence.contains("failed_units"), c.kept > 0) << c.name;
    EXPECT_EQ(r.snapshot.FailedUnits.size(), c.kept) << c.name;
    EXPECT_EQ(r.checks[0].evidence.value("failed_units", Json::array()).size(), c.kept) << c.name;
    // Order is checked only without ignores, since ignoring shifts positions.
    if (c.ignored.empty()) {
      for (std::size_t i = 0; i < r.snapshot.FailedUnits.size(); ++i)
        EXPECT_EQ(r.snapshot.FailedUnits[i].Unit, c.units[i]) << c.name;  // the first ones, in order
    }
    std::vector<std::string> critical;
    // Every check after the first is a critical one; their service names are collected in order.
    for (std::size_t i = 1; i < r.checks.size(); ++i) critical.push_back(r.checks[i].evidence["service"]);
    EXPECT_EQ(critical, c.critical) << c.name;
    EXPECT_EQ(sc.calls.size(), c.collect ? 2u : 1u) << c.name;
  }
}

// A configured critical_services list replaces the built-in one, and its names are trimmed and
// matched regardless of case. So " Tamro-Fail " matches tamro-fail.service, while the other failed
// unit, matched only by the built-in list, gets no check.
TEST(SystemdHealth, ConfiguredCriticalServicesReplaceTheBuiltInList) {
  RecordedSystemctl sc;
  sc.on({"is-system-running"}, "degraded.is-system-running").on(kFailedArgs, "degraded.failed");
  auto s = settings();
  s.critical_services = {" Tamro-Fail "};
  auto r = CollectSystemdHealth(kCtx, kT, s, debian(), sc.seam());
  ASSERT_EQ(r.checks.size(), 2u);
  EXPECT_EQ(r.checks[1].output, "systemd service tamro-fail.service is failed");
}

// A trailing .service is removed from the unit only when something precedes it. Configured names
// are trimmed, compared regardless of case and skipped when blank. A stem equal to a listed name
// matches, and so do longer stems built on one, as with the degraded test's first failed unit. A
// listed name that keeps its own suffix therefore never matches.
TEST(SystemdHealth, CriticalMatching) {
  const auto& builtIn = defaultCriticalServices();
  struct Case {
    const char* unit;
    std::vector<std::string> names;
    bool match;
  };
  const Case cases[] = {
      {"docker.service", builtIn, true},
      {"docker-compose.service", builtIn, true},
      {"postgresql.service", builtIn, true},
      {"NGINX.service", builtIn, true},
      {"rke2-server.service", builtIn, true},
      {"mariadb.service", builtIn, false},
      {"cron.service", builtIn, false},
      {"docker.socket", builtIn, true},
      {".service", {".service"}, true},  // too short to lose its suffix
      {"x.service", {"", "  "}, false},
      {"myapp.service", {" MyApp "}, true},
      {"app.service", {"app.service"}, false},  // the suffix is gone before comparing
  };
  for (const auto& c : cases) EXPECT_EQ(matchesCriticalService(c.unit, c.names), c.match) << c.unit;
}

// A failing query ends the pass with an error and no checks, and the error puts the subcommand
// before the wrapper's own message. A state read before the listing failed stays in the snapshot,
// but no failed unit does.
TEST(SystemdHealth, FailuresEndThePassWithoutAHealthCheck) {
  struct Case {
    const char* name;
    Recording state;
    Recording failed;
    const char* error;
    const char* snapshotState;
  };
  const Case cases[] = {
      // systemd could not be reached: its error message is not a state ("ok / Systemd operacional")
      {"no bus", recording("nobus.is-system-running"), {}, "systemctl is-system-running: systemctl is-system-running: exit status 1", ""},
      // an error message on stderr is never read as a failed unit
      {"listing fails", recording("degraded.is-system-running"), recording("nobus.failed"),
       "systemctl --failed: systemctl --failed --plain --no-legend: exit status 1", "degraded"},
  };
  for (const auto& c : cases) {
    RecordedSystemctl sc;
    sc.on({"is-system-running"}, c.state).on(kFailedArgs, c.failed);
    auto r = CollectSystemdHealth(kCtx, kT, settings(), debian(), sc.seam());
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->message(), c.error) << c.name;
    EXPECT_TRUE(r.checks.empty()) << c.name;
    EXPECT_EQ(r.snapshot.State, c.snapshotState) << c.name;
    EXPECT_TRUE(r.snapshot.FailedUnits.empty()) << c.name;
  }
}

// Only the exact value "true" enables the collector; other values return nothing and no error.
// When lookPath fails, the error is returned before any systemctl call, and none is recorded
// across all four runs.
TEST(SystemdHealth, DisabledOrWithoutSystemctlNothingRuns) {
  RecordedSystemctl sc;
  auto s = settings();
  for (const char* mode : {"", "false", "auto"}) {
    s.enabled = mode;
    auto r = CollectSystemdHealth(kCtx, kT, s, debian(), sc.seam());
    EXPECT_TRUE(r.checks.empty() && !r.error && r.snapshot.State.empty()) << mode;
  }
  s.enabled = "true";
  auto missing = sc.seam();
  missing.lookPath = [](const std::string&) -> tamro::core::Result<std::string> { return tamro::core::fail("not found"); };
  auto r = CollectSystemdHealth(kCtx, kT, s, debian(), missing);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "systemctl not available: not found");
  EXPECT_TRUE(sc.calls.empty());
}

}  // namespace
