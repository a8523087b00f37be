// The journal source of the real agent against the test systemd's journald: logger entries arrive
// with their severities, and a restart resumes after the saved cursor.
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.h"
#include "integration/agent_process.h"
#include "support/fake_backend.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
using tamro::testing::AgentConfig;
using tamro::testing::AgentProcess;
using tamro::testing::FakeBackend;
using Json = nlohmann::json;

using tamro::testing::env;

// Runs the agent with its journal log source enabled against the test systemd's journald, using
// entries written by logger and systemd-cat under a per-test tag.
class AgentJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRO_SKIP_UNLESS_PEER(tamro::testing::missingTestSystemd());
    bin_ = env("TAMRO_TEST_SYSTEMD_BIN");
    // The random tag marks this test's entries. received() keeps only entries whose
    // syslog_identifier matches, which drops anything else in the shared journal.
    tag_ = "tamro-logs-" + std::to_string(std::random_device{}());
  }

  // Captures stdout only, so journalctl's JSON output can be parsed without stderr mixed in.
  tamro::core::CommandResult run(const std::string& program, const std::vector<std::string>& args) {
    return tamro::core::run_command(tamro::core::Context::background(), bin_ + "/" + program, args,
                                    {tamro::core::Capture::StdoutOnly, 30s});
  }
  void logger(const std::string& priority, const std::string& message) {
    // The priority goes to the user facility, e.g. "err" becomes user.err. The expected severities
    // below are exactly these priority names.
    ASSERT_TRUE(run("logger", {"-p", "user." + priority, "-t", tag_, message}).ok());
  }

  // Edits the generated YAML in place. It replaces the default disabled logs block with one that
  // reads the journal only, at debug severity, with deduplication off so repeated probes and
  // identical messages are not merged.
  std::string config(const std::string& url) {
    AgentConfig c;
    c.server_url = url;
    c.dir = dir_.path();
    c.interval_seconds = 60;
    std::string y = c.yaml();
    const std::string off = "logs:\n  enabled: false\n";
    y.replace(y.find(off), off.size(),
              "logs:\n  enabled: true\n  minimum_severity: debug\n  files:\n    enabled: false\n"
              "  deduplication:\n    enabled: false\n");
    const std::string path = dir_.file("config.yml");
    tamro::testing::write_text_file(path, y);
    return path;
  }

  std::vector<std::string> agent_env() {
    const std::string old = env("PATH");
    ::setenv("PATH", (bin_ + ":" + old).c_str(), 1);
    auto e = tamro::testing::agent_environment(
        {{"TAMRO_AGENT_TOKEN", "journal-test-token"}, {"TAMRO_TEST_SYSTEMD_PID", env("TAMRO_TEST_SYSTEMD_PID")}});
    ::setenv("PATH", old.c_str(), 1);
    return e;
  }

  // This test's entries the backend received: message → severity, in arrival order.
  std::vector<std::pair<std::string, std::string>> received(const FakeBackend& b) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : b.requests_to("/api/v1/ingest/logs")) {
      const auto body = r.json();
      for (const auto& e : body["entries"]) {
        if (e.contains("attributes") && e["attributes"].value("syslog_identifier", "") == tag_)
          out.emplace_back(e["message"], e["severity"]);
      }
    }
    return out;
  }

  template <class P>
  bool eventually(P pred, std::chrono::seconds max = 30s) {
    for (auto until = std::chrono::steady_clock::now() + max; std::chrono::steady_clock::now() < until;) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return pred();
  }

  // The follower reads only from its start on: probe until a probe entry arrives.
  void waitFollowing(const FakeBackend& b) {
    ASSERT_TRUE(eventually([&] {
      logger("info", "probe");
      std::this_thread::sleep_for(300ms);
      for (const auto& [m, s] : received(b))
        if (m == "probe") return true;
      return false;
    })) << "the journal follower never delivered a probe";
  }

  std::string bin_;
  std::string tag_;
  tamro::testing::TempDir dir_;
};

TEST_F(AgentJournal, LoggerEntriesArriveWithTheirSeveritiesAndARestartResumesAfterTheCursor) {
  FakeBackend backend;
  const auto cfg = config(backend.url());
  // The agent saves the journal cursor to this file inside its spool directory.
  const auto checkpoint = dir_.path() + "/logs-spool/checkpoint.json";
  {
    AgentProcess agent;
    agent.start({"-config", cfg}, agent_env());
    waitFollowing(backend);
    logger("err", "disk failed");
    logger("warning", "disk slow");
    logger("notice", "disk noticed");
    logger("debug", "disk details");
    logger("crit", "disk gone");
    auto got = received(backend);
    // The result of eventually is not asserted. On timeout the EXPECT_EQ below shows exactly what
    // did arrive.
    eventually([&] {
      got = received(backend);
      std::erase_if(got, [](const auto& p) { return p.first == "probe"; });
      return got.size() >= 5;
    });
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"disk failed", "err"},
                                                                     {"disk slow", "warning"},
                                                                     {"disk noticed", "notice"},
                                                                     {"disk details", "debug"},
                                                                     {"disk gone", "crit"}}));
    // The cursor of the last entry is saved once it is safely spooled.
    const auto last = run("journalctl", {"-o", "json", "-t", tag_, "-n", "1"});
    ASSERT_TRUE(last.ok()) << last.output;
    const std::string cursor = Json::parse(last.output)["__CURSOR"];
    ASSERT_TRUE(eventually([&] {
      // Parsing with exceptions off turns a missing or half-written checkpoint into a discarded
      // value instead of a throw. The poll simply tries again.
      auto j = Json::parse(tamro::testing::read_text_file(checkpoint), nullptr, false);
      return j.is_object() && j.value("journal_cursor", "") == cursor;
    })) << tamro::testing::read_text_file(checkpoint);
    agent.terminate();
    ASSERT_EQ(agent.wait_exit(), 0);
  }
  // Dropping the first agent's requests means anything received from now on came after the
  // restart.
  backend.clear();
  // Written while no agent is running. It can only arrive if the restarted agent resumes from the
  // saved cursor rather than from the journal's end.
  logger("info", "while the agent was away");
  AgentProcess agent;
  agent.start({"-config", cfg}, agent_env());
  ASSERT_TRUE(eventually([&] { return !received(backend).empty(); }));
  std::this_thread::sleep_for(3s);  // anything repeated would have come by now
  // Exactly one entry: earlier entries repeated after the restart, or the missed one lost, would
  // both fail this.
  EXPECT_EQ(received(backend), (std::vector<std::pair<std::string, std::string>>{{"while the agent was away", "info"}}));
  agent.terminate();
  EXPECT_EQ(agent.wait_exit(), 0);
}

// journalctl prints an entry holding a control character as an array of bytes, and one over 4096
// bytes as null unless asked for all of it: both arrive as written.
TEST_F(AgentJournal, ColouredAndLongEntriesArriveWhole) {
  FakeBackend backend;
  AgentProcess agent;
  agent.start({"-config", config(backend.url())}, agent_env());
  waitFollowing(backend);
  const std::string coloured = "\x1b[31mdisk red\x1b[0m";
  // 6000 bytes of padding puts the message over the 4096-byte limit noted above.
  const std::string long_line = "long " + std::string(6000, 'x') + " end";
  for (const auto& m : {coloured, long_line})
    ASSERT_TRUE(run("systemd-cat", {"-t", tag_, "printf", "%s\n", m}).ok());
  auto got = received(backend);
  eventually([&] {
    got = received(backend);
    std::erase_if(got, [](const auto& p) { return p.first == "probe"; });
    return got.size() >= 2;
  });
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{coloured, "info"}, {long_line, "info"}}));
  agent.terminate();
  EXPECT_EQ(agent.wait_exit(), 0);
}

}  // namespace
