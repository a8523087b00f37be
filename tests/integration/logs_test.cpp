// Log collection in the real agent: a file written while the agent ships it, the agent killed with
// SIGKILL in the middle and started again; every line must arrive, and no spool or checkpoint file
// may be left corrupt. Stopped and started the usual way, it sends every line exactly once.
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "integration/agent_process.h"
#include "support/fake_backend.h"

namespace {

namespace fs = std::filesystem;
using tamro::testing::AgentConfig;
using tamro::testing::AgentProcess;
using tamro::testing::FakeBackend;
using tamro::testing::TempDir;

constexpr const char* kLogsPath = "/api/v1/ingest/logs";

std::string withLogs(AgentConfig c, const std::string& logFile) {
  std::string y = c.yaml();
  const std::string off = "logs:\n  enabled: false\n";
  const std::string on = "logs:\n  enabled: true\n  journald:\n    enabled: false\n  files:\n    paths: [" + logFile +
                         "]\n  limits:\n    max_events_per_second: 1000000\n    burst: 1000000\n"
                         "  deduplication:\n    enabled: false\n  batching:\n    max_events: 200\n";
  y.replace(y.find(off), off.size(), on);
  return y;
}

// An agent that follows one empty log file and ships to the backend: its file, configuration,
// environment and checkpoint file.
struct LoggingAgent {
  LoggingAgent(const TempDir& dir, const FakeBackend& backend)
      : log(dir.file("app.log")), config(dir.file("config.yml")), checkpoint(dir.path() + "/logs-spool/checkpoint.json") {
    tamro::testing::write_text_file(log, "");
    AgentConfig cfg;
    cfg.server_url = backend.url();
    cfg.dir = dir.path();
    cfg.interval_seconds = 60;
    tamro::testing::write_text_file(config, withLogs(cfg, log));
  }
  std::string log, config, checkpoint;
  std::vector<std::string> env = tamro::testing::agent_environment({{"TAMRO_AGENT_TOKEN", "t"}});
};

// Every complete line of every spool segment is a JSON object; only a last unterminated piece (a
// write cut short by SIGKILL) may be incomplete, and a restart skips it.
void expectWholeSpool(const std::string& dir) {
  if (!fs::exists(dir)) return;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string text = tamro::testing::read_text_file(e.path());
    size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
      auto j = nlohmann::json::parse(text.substr(start, nl - start), nullptr, false);
      EXPECT_TRUE(j.is_object()) << e.path() << ": " << text.substr(start, std::min<size_t>(nl - start, 80));
      start = nl + 1;
    }
  }
}

TEST(AgentLogs, KilledWhileWritingAndShippingLosesNoLine) {
  TempDir dir;
  FakeBackend backend;
  std::mutex mu;
  std::set<int> delivered;
  size_t posts = 0;
  backend.handle(kLogsPath, [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // Every fifth batch fails: shipping keeps retrying while the agent is killed.
    if (++posts % 5 == 0) {
      res.status = 503;
      return;
    }
    const auto body = nlohmann::json::parse(req.body);
    for (const auto& e : body["entries"]) delivered.insert(std::stoi(e["message"].get<std::string>().substr(5)));
    res.status = 200;
  });
  const LoggingAgent setup(dir, backend);
  const std::string& log = setup.log;
  const std::string& config = setup.config;
  const auto& env = setup.env;
  const std::string& checkpoint = setup.checkpoint;

  auto agent = std::make_unique<AgentProcess>();
  agent->start({"-config", config}, env);
  // Following once its first checkpoint is saved.
  for (int i = 0; i < 500 && !fs::exists(checkpoint); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(checkpoint)) << agent->stderr_text();
  // The cycle's metric report carries the log counters (the first cycle ran at start).
  for (int i = 0; i < 500 && backend.request_count("/api/v1/ingest/metrics") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::set<std::string> names;
  for (const auto& r : backend.requests_to("/api/v1/ingest/metrics")) {
    const auto body = r.json();
    for (const auto& sample : body["samples"]) names.insert(sample["name"].get<std::string>());
  }
  for (const char* n : {"log_spool_bytes", "log_spool_usage_percent", "log_events_received_total",
                        "log_events_sent_total", "log_events_dropped_total", "log_events_deduplicated_total",
                        "log_batch_failures_total"})
    EXPECT_TRUE(names.contains(n)) << n;

  constexpr int kLines = 30000;
  std::atomic<int> written{0};
  std::thread writer([&] {
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "line " + std::to_string(i) + (i % 7 == 0 ? " password=x\n" : "\n");
      (void)!::write(fd, line.data(), line.size());
      written = i + 1;
      if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
  });
  auto deliveredCount = [&] {
    std::lock_guard lock(mu);
    return delivered.size();
  };
  for (int i = 0; i < 1000 && deliveredCount() < 3000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(deliveredCount(), 3000u) << agent->stderr_text();
  agent->kill();
  agent->wait_exit();

  // Nothing the agent left behind is corrupt.
  EXPECT_TRUE(nlohmann::json::parse(tamro::testing::read_text_file(checkpoint), nullptr, false).is_object());
  expectWholeSpool(dir.path() + "/logs-spool/segments");

  agent = std::make_unique<AgentProcess>();
  agent->start({"-config", config}, env);
  writer.join();
  // A failed batch waits for the next flush tick, so a large backlog (a slow sanitizer build) drains
  // at a few batches a second: the wait is generous and ends as soon as everything arrived.
  for (int i = 0; i < 12000 && deliveredCount() < size_t(kLines); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard lock(mu);
  EXPECT_EQ(delivered.size(), size_t(kLines));
  if (!delivered.empty()) {
    EXPECT_EQ(*delivered.begin(), 0);
    EXPECT_EQ(*delivered.rbegin(), kLines - 1);
  }
  agent->terminate();
  EXPECT_EQ(agent->wait_exit(), 0);
}

TEST(AgentLogs, StoppedAndStartedAgainSendsEveryLineOnce) {
  TempDir dir;
  FakeBackend backend;
  std::mutex mu;
  std::vector<std::string> received;
  backend.handle(kLogsPath, [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    const auto body = nlohmann::json::parse(req.body);
    for (const auto& e : body["entries"]) received.push_back(e["message"]);
    res.status = 200;
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return received.size();
  };
  const LoggingAgent setup(dir, backend);
  const std::string& log = setup.log;
  const std::string& config = setup.config;
  const auto& env = setup.env;
  const std::string& checkpoint = setup.checkpoint;
  auto append = [&](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += "line " + std::to_string(i) + "\n";
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  };
  for (int round = 0; round < 2; ++round) {
    AgentProcess agent;
    agent.start({"-config", config}, env);
    for (int i = 0; i < 500 && !fs::exists(checkpoint); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(checkpoint)) << agent.stderr_text();
    append(round * 3000, round * 3000 + 3000);
    // Stopped as soon as the last line arrived: before the tailer's next periodic checkpoint.
    for (int i = 0; i < 1500 && count() < size_t(round * 3000 + 3000); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    agent.terminate();
    EXPECT_EQ(agent.wait_exit(), 0) << agent.stderr_text();
    ASSERT_EQ(count(), size_t(round * 3000 + 3000)) << backend.request_count(kLogsPath) << agent.stderr_text();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard lock(mu);
  ASSERT_EQ(received.size(), 6000u);
  std::set<std::string> unique;
  for (const auto& m : received) EXPECT_TRUE(unique.insert(m).second) << "twice: " << m;
}

}  // namespace
