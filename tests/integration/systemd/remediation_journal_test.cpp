// The real agent binary runs the journald vacuum handed out by a fake backend on 127.0.0.1 against
// the private test systemd's journal (tests/systemd, its journalctl wrapper first in PATH), on a
// partition the test owns. Skipped without a test systemd.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"
#include "integration/agent_process.h"
#include "integration/test_partition.h"
#include "support/fake_backend.h"

namespace {

using namespace std::chrono_literals;
using tamro::testing::AgentConfig;
using tamro::testing::AgentProcess;
using tamro::testing::env;
using tamro::testing::FakeBackend;
using tamro::testing::TempDir;
using OJson = nlohmann::ordered_json;

// Runs the agent's journald_vacuum remediation, handed out as a task by a FakeBackend, against the
// test systemd's journal. The disk-usage threshold is measured on a tmpfs partition the test
// controls.
class RemediationJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRO_SKIP_UNLESS_PEER(tamro::testing::missingTestSystemd());
    bin_ = env("TAMRO_TEST_SYSTEMD_BIN");
    // TestPartition needs root to mount its own tmpfs. Without one, the fill levels that drive the
    // threshold cannot be set.
    if (!part_.ok()) GTEST_SKIP() << "no tmpfs of its own (needs root)";
  }

  tamro::core::CommandResult journalctl(const std::vector<std::string>& args) {
    return tamro::core::run_command(tamro::core::Context::background(), bin_ + "/journalctl", args,
                                    {tamro::core::Capture::Combined, 30s});
  }
  // The archived journal files of the test systemd, as seen from here.
  size_t archived() const {
    size_t n = 0;
    std::error_code ec;
    const std::string root = env("TAMRO_TEST_SYSTEMD_ROOT");
    for (const char* dir : {"/var/log/journal", "/run/log/journal"})
      for (auto it = std::filesystem::recursive_directory_iterator(root + dir, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename().string().find('@') != std::string::npos) ++n;
    return n;
  }

  struct Outcome {
    std::vector<OJson> results, events;
    std::string log;
    double seconds = 0;
  };
  // Each call uses a fresh TempDir and backend, so no spool or state carries between cycles. The
  // same task is handed out in reply to every request, and the agent runs once with -once.
  Outcome cycle(const std::string& extra, const OJson& task) {
    TempDir dir;
    FakeBackend backend;
    backend.respond_default(200, OJson{{"tasks", OJson::array({task})}}.dump());
    AgentConfig cfg;
    cfg.server_url = backend.url();
    cfg.dir = dir.path();
    // Usage above threshold_percent of the test partition triggers the vacuum. extra is appended
    // after revalidate_after_seconds and needs four spaces of indent.
    cfg.remediation =
        "  enabled: true\n"
        "  allowed_actions: [journald_vacuum, journald_vacuum_dry_run]\n"
        "  journald_vacuum:\n"
        "    enabled: true\n"
        "    partition: " +
        part_.path() +
        "\n"
        "    threshold_percent: 50\n"
        "    revalidate_after_seconds: 1\n" +
        extra;
    const std::string old = env("PATH");
    ::setenv("PATH", (bin_ + ":" + old).c_str(), 1);
    auto e = tamro::testing::agent_environment(
        {{"TAMRO_AGENT_TOKEN", "t"}, {"TAMRO_TEST_SYSTEMD_PID", env("TAMRO_TEST_SYSTEMD_PID")}});
    ::setenv("PATH", old.c_str(), 1);
    AgentProcess a;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(a.run({"-config", cfg.write(), "-once"}, e), 0) << a.stderr_text();
    Outcome out;
    // Wall time of the whole -once run, printed by the test for reference.
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Splits the recorded requests into remediation results and action events, each in arrival
    // order.
    for (const auto& r : backend.requests())
      if (r.path.ends_with("/remediation/results"))
        out.results.push_back(OJson::parse(r.body));
      else if (r.path == "/api/v1/ingest/actions")
        out.events.push_back(OJson::parse(r.body));
    out.log = a.stderr_text();
    return out;
  }

  std::string bin_;
  tamro::testing::TestPartition part_;
};

TEST_F(RemediationJournal, DryRunThenVacuumOfTheRealJournal) {
  // 60 % full is above the 50 % threshold, so the action is due.
  part_.fill(60);
  auto o = cycle("", OJson{{"id", 401}, {"action_id", "journald_vacuum_dry_run"}, {"timeout_seconds", 30}});
  ASSERT_EQ(o.results.size(), 1u) << o.log;
  EXPECT_EQ(o.results[0]["status"], "success") << o.results[0].dump();
  EXPECT_EQ(o.results[0]["reason"], "journald_vacuum_dry_run_completed");
  EXPECT_NE(o.results[0]["stdout_summary"].get<std::string>().find("journals take up"), std::string::npos);
  std::printf("vacuum dry run: %.2f s, results %s, events %s\n", o.seconds, OJson(o.results).dump().c_str(),
              OJson(o.events).dump().c_str());

  // An archived file the size vacuum can take.
  ASSERT_TRUE(journalctl({"--rotate"}).ok());
  ASSERT_GT(archived(), 0u);
  // vacuum_size_mb 1 becomes the --vacuum-size=1M command. The result's evidence shows the time
  // and size vacuums run as two separate commands.
  o = cycle("    vacuum_size_mb: 1\n", OJson{{"id", 402},
                                             {"action_id", "journald_vacuum"},
                                             {"action_name", "Vacuum"},
                                             {"timeout_seconds", 30},
                                             {"command_preview", "journalctl --vacuum-time=7d --vacuum-size=1M"}});
  ASSERT_EQ(o.results.size(), 1u) << o.log;
  const auto& r = o.results[0];
  EXPECT_EQ(r["evidence"]["commands_executed"],
            OJson::array({"journalctl --vacuum-time=7d", "journalctl --vacuum-size=1M"}));
  EXPECT_EQ(r["status"], "failed");  // the partition the test owns is still 60 % used
  EXPECT_EQ(r["reason"], "disk_usage_still_above_threshold");
  EXPECT_EQ(archived(), 0u);  // the real vacuum removed the archived journal
  // Two action events are expected: the announcement before the vacuum and the notice while it
  // runs.
  ASSERT_EQ(o.events.size(), 2u);
  EXPECT_EQ(o.events[0]["notify_message"], "O Tamro vai iniciar vacuum do journald em 30 segundos.");
  EXPECT_EQ(o.events[1]["notify_message"], "Executando vacuum do journald. Uso antes: 60.0%.");
  std::printf("vacuum: %.2f s, results %s, events %s\n", o.seconds, OJson(o.results).dump().c_str(),
              OJson(o.events).dump().c_str());

  // Below the threshold nothing runs.
  part_.fill(10);
  o = cycle("", OJson{{"id", 403}, {"action_id", "journald_vacuum"}});
  ASSERT_EQ(o.results.size(), 1u);
  EXPECT_EQ(o.results[0]["status"], "success");
  EXPECT_EQ(o.results[0]["reason"], "disk_usage_already_below_threshold");
  EXPECT_TRUE(o.events.empty());
}

}  // namespace

namespace {

// A task longer than a minute and a cycle runs in the background of the daemon: it runs once however
// often the backend hands it out (its result is sent again instead), and a single cycle (-once) that
// leaves it running still ends cleanly.
TEST_F(RemediationJournal, BackgroundPlanRunsOnceAcrossCycles) {
  const OJson task{{"id", 404}, {"action_id", "journald_vacuum_dry_run"}, {"timeout_seconds", 120}};
  TempDir dir;
  FakeBackend backend;
  backend.respond_default(200, OJson{{"tasks", OJson::array({task})}}.dump());
  AgentConfig cfg;
  cfg.server_url = backend.url();
  cfg.dir = dir.path();
  cfg.interval_seconds = 1;
  cfg.remediation =
      "  enabled: true\n"
      "  allowed_actions: [journald_vacuum_dry_run]\n"
      "  journald_vacuum:\n"
      "    enabled: true\n"
      "    partition: " +
      part_.path() + "\n";
  const std::string old = env("PATH");
  ::setenv("PATH", (bin_ + ":" + old).c_str(), 1);
  auto e = tamro::testing::agent_environment(
      {{"TAMRO_AGENT_TOKEN", "t"}, {"TAMRO_TEST_SYSTEMD_PID", env("TAMRO_TEST_SYSTEMD_PID")}});
  ::setenv("PATH", old.c_str(), 1);

  AgentProcess a;
  a.start({"-config", cfg.write()}, e);
  // Waits for four completed cycles, so the task has been handed out at least that many times.
  ASSERT_TRUE(a.wait_for_log("pexil_agent_cycle_completed", 30s, 4)) << a.stderr_text();
  a.terminate();
  EXPECT_EQ(a.wait_exit(), 0);
  std::vector<OJson> results;
  for (const auto& r : backend.requests())
    if (r.path.ends_with("/remediation/results")) results.push_back(OJson::parse(r.body));
  // Only the single run's two events appear, however many cycles received the task.
  EXPECT_EQ(backend.request_count("/api/v1/ingest/actions"), 2u);  // planned and running, of the one run
  ASSERT_GE(results.size(), 2u);
  // Every cycle after the first re-sends the same result document instead of running the task
  // again.
  for (const auto& r : results) EXPECT_EQ(r, results[0]);

  AgentProcess once;
  // A separate -once agent with the same directory. The task it starts may still be running when
  // the cycle ends, and the agent must still exit 0.
  EXPECT_EQ(once.run({"-config", cfg.write("once.yml"), "-once"}, e), 0) << once.stderr_text();
}

}  // namespace
