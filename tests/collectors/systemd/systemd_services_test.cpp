/*
 * Tests the systemd service collector in three layers. resolveServiceCandidates builds an ordered
 * list of names, each with a policy, from the OS profile and the configured extras.
 * classifyService turns one unit's show properties and its policy into a systemd_service check
 * under the settings' criticality flags. CollectSystemd joins them, reading all candidates in one
 * combined show and falling back to one show per unit when that answer is not used. Ignored
 * services are never queried, and a read failure stops the pass but keeps the checks made before
 * it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "collectors/systemd/recorded_systemctl.h"
#include "collectors/systemd/systemd_services.h"
#include "core/json.h"

namespace {

using namespace std::chrono_literals;
using namespace tamro::collectors;
using tamro::collectors::testing::Recording;
using tamro::collectors::testing::RecordedSystemctl;
using tamro::collectors::testing::recording;
using tamro::collectors::testing::showArgs;
using tamro::collectors::testing::showUnitsArgs;
using tamro::config::CollectorRaw;
using tamro::core::Context;
using tamro::core::Json;
using tamro::core::Time;
using tamro::runtime::OSProfile;

const Context kCtx = Context::background();
const Time kT = Time::from_unix_nano(1781410764123456789);

OSProfile profile(const std::string& name) {
  OSProfile p;
  p.Profile = name;
  return p;
}

// The "systemd" entry as the defaults leave it.
CollectorRaw settings() {
  CollectorRaw s;
  s.enabled = "true";
  s.use_os_defaults = true;
  s.failed_is_critical = true;
  s.required_services_are_critical = true;
  return s;
}

// Pairs each name, in list order, with its policy; at() throws if a listed name has no policy, so
// the test also proves the map covers the list.
std::vector<std::pair<std::string, std::string>> namesAndPolicies(const ServiceCandidates& c) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& n : c.names) out.emplace_back(n, c.policy.at(n));
  return out;
}

// Profile defaults come first, then its optional services, then extras not already listed. Extras
// are trimmed, blank ones dropped and repeats collapsed. An extra naming a default keeps the
// default's position but takes the extra_service policy.
TEST(SystemdServices, CandidatesComeFromTheProfileThenTheExtras) {
  using NP = std::vector<std::pair<std::string, std::string>>;
  auto s = settings();
  s.extra_services = {" nginx ", "", "cron", "  ", "nginx"};
  EXPECT_EQ(namesAndPolicies(resolveServiceCandidates(s, profile("debian"))),
            (NP{{"ssh", "os_default"},
                {"systemd-journald", "os_default"},
                {"cron", "extra_service"},  // listed twice: the default's place, the extra's policy
                {"rsyslog", "os_default"},
                {"sshd", "optional"},
                {"systemd-resolved", "optional"},
                {"NetworkManager", "optional"},
                {"firewalld", "optional"},
                {"nginx", "extra_service"}}));

  s.extra_services.clear();
  EXPECT_EQ(namesAndPolicies(resolveServiceCandidates(s, profile("rhel_like"))),
            (NP{{"sshd", "os_default"},
                {"systemd-journald", "os_default"},
                {"crond", "os_default"},
                {"rsyslog", "os_default"},
                {"NetworkManager", "optional"},
                {"firewalld", "optional"},
                {"chronyd", "optional"}}));
  // Any other profile name, the empty one included, falls back to systemd-journald alone.
  for (const char* unknown : {"unknown", "gentoo", ""})
    EXPECT_EQ(namesAndPolicies(resolveServiceCandidates(s, profile(unknown))), (NP{{"systemd-journald", "os_default"}}));
  EXPECT_EQ(&serviceSetForProfile("ubuntu"), &serviceSetForProfile("ubuntu"));  // built once

  // With OS defaults off and no extras, there is nothing to check.
  s.use_os_defaults = false;
  EXPECT_TRUE(resolveServiceCandidates(s, profile("debian")).names.empty());
}

// Rows pin each combination of states, policy and flags. An optional unit is skipped when missing,
// masked or inactive, yet is critical when failed. A missing extra warns only with alerting on,
// and an inactive optional unit reports optional_not_installed. Transitional states warn, and a
// unit with no states warns with an empty state word.
TEST(SystemdServices, ClassificationTableInRowOrder) {
  struct Case {
    const char* load;
    const char* active;
    const char* policy;
    // settings: alert_on_missing_extra_services, required_services_are_critical, failed_is_critical,
    // inactive_is_critical
    bool alert, required, failedCrit, inactiveCrit;
    const char* state;
    const char* output;
    const char* evidencePolicy;
  };
  const Case cases[] = {
      {"not-found", "inactive", "optional", true, true, true, true, "skipped", "Servico opcional svc nao instalado; ignorado", "optional_not_installed"},
      {"not-found", "inactive", "os_default", true, true, true, true, "skipped", "Servico svc nao encontrado para este perfil de OS; ignorado", "not_applicable_for_os"},
      {"not-found", "inactive", "extra_service", true, true, true, true, "warning", "Servico extra svc configurado nao encontrado", "extra_service"},
      {"not-found", "inactive", "extra_service", false, true, true, true, "skipped", "Servico extra svc nao encontrado; alerta desativado", "extra_service"},
      {"masked", "inactive", "optional", true, true, true, true, "skipped", "Servico opcional svc mascarado; ignorado", "optional"},
      {"masked", "inactive", "os_default", true, true, true, true, "critical", "Servico systemd svc mascarado", "os_default"},
      {"masked", "inactive", "extra_service", true, true, false, true, "warning", "Servico systemd svc mascarado", "extra_service"},
      {"masked", "active", "os_default", true, false, true, true, "warning", "Servico systemd svc mascarado", "os_default"},
      {"loaded", "active", "optional", true, true, true, true, "ok", "systemd service svc is active", "optional"},
      {"loaded", "active", "os_default", true, true, true, true, "ok", "systemd service svc is active", "os_default"},
      {"loaded", "failed", "optional", true, true, true, true, "critical", "Servico systemd em failed", "optional"},
      {"loaded", "failed", "os_default", true, false, true, true, "warning", "Servico systemd em failed", "os_default"},
      {"loaded", "failed", "extra_service", true, true, false, true, "warning", "Servico systemd em failed", "extra_service"},
      {"loaded", "inactive", "optional", true, true, true, true, "skipped", "Servico opcional svc inativo; ignorado", "optional_not_installed"},
      {"loaded", "inactive", "os_default", true, true, true, true, "critical", "Servico systemd svc inativo", "os_default"},
      {"loaded", "inactive", "os_default", true, true, true, false, "warning", "Servico systemd svc inativo", "os_default"},
      {"loaded", "inactive", "extra_service", true, false, true, true, "warning", "Servico systemd svc inativo", "extra_service"},
      {"loaded", "activating", "os_default", true, true, true, true, "warning", "systemd service svc is activating", "os_default"},
      {"loaded", "reloading", "optional", true, true, true, true, "warning", "systemd service svc is reloading", "optional"},
      {"", "", "extra_service", true, true, true, true, "warning", "systemd service svc is ", "extra_service"},
  };
  for (const auto& c : cases) {
    auto s = settings();
    s.alert_on_missing_extra_services = c.alert;
    s.required_services_are_critical = c.required;
    s.failed_is_critical = c.failedCrit;
    s.inactive_is_critical = c.inactiveCrit;
    UnitProperties props;
    // An empty string leaves the property out, so the last row covers a unit reporting neither
    // state.
    if (*c.load) props["LoadState"] = c.load;
    if (*c.active) props["ActiveState"] = c.active;
    const auto r = classifyService("svc", props, c.policy, kT, s, profile("debian"));
    const std::string where = std::string(c.load) + "/" + c.active + "/" + c.policy;
    EXPECT_EQ(r.state, c.state) << where;
    EXPECT_EQ(r.output, c.output) << where;
    EXPECT_EQ(r.evidence["policy"], c.evidencePolicy) << where;
    // Only optional units are unmonitored.
    EXPECT_EQ(r.evidence["monitored"], std::string(c.policy) != "optional") << where;
  }
}

// Evidence echoes the unit's properties along with the profile and policy. With MainPID 0 the pid
// comes from ExecMainPID, and it is left out when no pid property exists. A missing string
// property becomes an empty string.
TEST(SystemdServices, CheckRecordAndEvidence) {
  const UnitProperties props = {{"LoadState", "loaded"}, {"ActiveState", "active"}, {"SubState", "running"},
                                {"UnitFileState", "enabled"}, {"MainPID", "0"}, {"ExecMainPID", "1234"}};
  const auto r = classifyService("cron", props, "os_default", kT, settings(), profile("debian"));
  EXPECT_EQ(r.source, "pexil-agent");
  EXPECT_EQ(r.check_name, "systemd_service");
  EXPECT_EQ(r.checked_at, kT);
  EXPECT_EQ(*tamro::core::encode_json(tamro::core::sorted_keys(r.evidence)),
            R"({"active_state":"active","ignored":false,"load_state":"loaded","monitored":true,"os_profile":"debian",)"
            R"("policy":"os_default","process_pid":1234,"resource":"cron","service":"cron","sub_state":"running",)"
            R"("unit_file_state":"enabled"})");
  const auto noPid = classifyService("cron", {{"LoadState", "not-found"}}, "optional", kT, settings(), profile("debian"));
  EXPECT_FALSE(noPid.evidence.contains("process_pid"));
  EXPECT_EQ(noPid.evidence["sub_state"], "");
}

// The debian profile on a recorded real system: journald and the cron and rsyslog stand-ins run,
// ssh, sshd, systemd-resolved and firewalld are not installed, NetworkManager is installed but stopped.
const std::vector<std::string> kWatched = {"ssh", "systemd-journald", "cron", "sshd", "systemd-resolved",
                                           "NetworkManager", "tamro-extra-ok", "tamro-extra-inactive",
                                           "tamro-extra-masked", "tamro-extra-missing", "tamro-fail"};

// Five extras, with rsyslog ignored by glob and firewalld by name; neither appears in kWatched, so
// ignored candidates are dropped before the show call is built.
CollectorRaw debianWithExtras() {
  auto s = settings();
  s.alert_on_missing_extra_services = true;
  s.extra_services = {"tamro-extra-ok", "tamro-extra-inactive", "tamro-extra-masked", "tamro-extra-missing", "tamro-fail"};
  s.ignored_services = {"rsyslog*", "firewalld"};
  return s;
}

// One line per check, with service, state and evidence policy, in check order.
std::vector<std::string> summary(const std::vector<CheckResult>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks)
    out.push_back(c.evidence["service"].get<std::string>() + " " + c.state + " " + c.evidence["policy"].get<std::string>());
  return out;
}

const std::vector<std::string> kExpected = {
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
    "tamro-fail critical extra_service",
};

// All eleven watched units are read with one show whose blocks line up, so no per-unit reads
// follow. With the default flags the masked extra is critical, and the missing one warns because
// alerting is on.
TEST(SystemdServices, CollectsTheProfileAndExtrasWithOneShowOfAllServices) {
  RecordedSystemctl sc;
  sc.on(showUnitsArgs(kWatched), "show-units.debian");
  auto r = CollectSystemd(kCtx, kT, debianWithExtras(), profile("debian"), sc.seam());
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(summary(r.checks), kExpected);
  EXPECT_EQ(sc.calls.size(), 1u);  // ignored services are never asked about
  const auto journald = parseSystemctlShowOutput(recording("show.systemd-journald").out);
  // checks[1] is systemd-journald; its pid equals the MainPID from that unit's own show recording,
  // so the combined and single answers parse to the same value.
  EXPECT_EQ(r.checks[1].evidence["process_pid"], std::stoll(journald.at("MainPID")));
}

// The glob answer carries blocks for other units, so it is rejected and every watched unit is read
// with its own show. That gives the same checks for twelve calls in all.
TEST(SystemdServices, ServicesAreReadOneByOneWhenTheCombinedAnswerDoesNotLineUp) {
  RecordedSystemctl sc;
  sc.on(showUnitsArgs(kWatched), "show-units.glob");  // blocks of other units
  for (const auto& u : kWatched) sc.onShow(u);
  auto r = CollectSystemd(kCtx, kT, debianWithExtras(), profile("debian"), sc.seam());
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(summary(r.checks), kExpected);
  EXPECT_EQ(sc.calls.size(), 1 + kWatched.size());
}

// The combined read fails, so units are read one by one in candidate order. systemd-journald
// succeeds and is kept, then cron fails with status 1 and the pass stops, so rsyslog is never
// asked, for three calls. The error is the show wrapper's message as it stands.
TEST(SystemdServices, AReadFailureEndsThePassKeepingTheChecksBeforeIt) {
  RecordedSystemctl sc;
  sc.on(showUnitsArgs({"systemd-journald", "cron", "rsyslog"}), "nobus.failed")
      .onShow("systemd-journald")
      .on(showArgs("cron"), "nobus.is-system-running");
  auto s = settings();
  s.use_os_defaults = false;
  s.extra_services = {"systemd-journald", "cron", "rsyslog"};
  auto r = CollectSystemd(kCtx, kT, s, profile("debian"), sc.seam());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "systemctl show cron: exit status 1");
  EXPECT_EQ(summary(r.checks), std::vector<std::string>{"systemd-journald ok extra_service"});
  EXPECT_EQ(sc.calls.size(), 3u);
}

TEST(SystemdServices, DisabledOrWithoutSystemctlNothingRuns) {
  RecordedSystemctl sc;
  auto s = settings();
  // Enablement is case-sensitive: "TRUE" counts as disabled.
  for (const char* mode : {"", "false", "auto", "TRUE"}) {
    s.enabled = mode;
    auto r = CollectSystemd(kCtx, kT, s, profile("debian"), sc.seam());
    EXPECT_TRUE(r.checks.empty() && !r.error) << mode;
  }
  EXPECT_TRUE(sc.calls.empty());

  s.enabled = "true";
  auto missing = sc.seam();
  // A failing lookPath gives the wrapped error, with no checks and no systemctl call.
  missing.lookPath = [](const std::string&) -> tamro::core::Result<std::string> {
    return tamro::core::fail("exec: \"systemctl\": executable file not found in $PATH");
  };
  auto r = CollectSystemd(kCtx, kT, s, profile("debian"), missing);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "systemctl not available: exec: \"systemctl\": executable file not found in $PATH");
  EXPECT_TRUE(r.checks.empty());
  EXPECT_TRUE(sc.calls.empty());
}

}  // namespace
