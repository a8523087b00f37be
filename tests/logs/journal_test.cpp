// The journal reader: where a restarted follower goes on, fields journalctl writes as byte arrays,
// and followers that go on running after their output ended (real processes, fake journalctl
// scripts written here).
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/log.h"
#include "logs/journal.h"
#include "logs/logs_test_support.h"

namespace tamro::logs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::write_text_file;
using namespace std::chrono_literals;

// Plays back one output per start, then an empty one; records the arguments of every start.
struct ScriptedJournal {
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> outputs;
  JournalCommandRunner runner() {
    return [this](const core::Context&, const std::vector<std::string>& args) -> core::Result<JournalStream> {
      std::string output = calls.size() < outputs.size() ? outputs[calls.size()] : "";
      calls.push_back(args);
      return testing::played_back_journal(std::move(output));
    };
  }
};

std::string entry(const std::string& cursor) {
  return R"({"MESSAGE":"m )" + cursor + R"(","__CURSOR":")" + cursor + "\"}\n";
}

TEST(JournalReader, RestartGoesOnAfterTheLastEntryReadWhileTheCheckpointStaysHeldBack) {
  TempDir dir;
  auto [store, err] = CheckpointStore::load(dir.file("checkpoint.json"));
  ScriptedJournal j;
  j.outputs = {entry("s=1") + entry("s=2") + entry("s=3") + entry("s=4")};
  std::vector<std::string> got;
  auto [ctx, cancel] = core::Context::with_cancel(core::Context::background());
  // Entries from the second on are still in the multi-line or dedup buffers.
  JournalReader r(store,
                  LineSink{[&](std::vector<RawLine>& ls) { for (auto& l : ls) got.push_back(l.Message); },
                           [](const std::string&) { return std::optional<int64_t>(2); }, nullptr},
                  j.runner());
  int sleeps = 0;
  r.sleep = [&](const core::Context&, std::chrono::nanoseconds) {
    if (++sleeps == 2) cancel();
    return sleeps < 2 ? core::Status{} : core::fail("stopped");
  };
  r.run(ctx);
  ASSERT_EQ(j.calls.size(), 2u);
  EXPECT_THAT(j.calls[1], ElementsAre("-o", "json", "-f", "--all", "--after-cursor=s=4"));
  EXPECT_THAT(got, ElementsAre("m s=1", "m s=2", "m s=3", "m s=4"));
  // A new process starts behind what may have been lost with the buffers.
  auto [reloaded, err2] = CheckpointStore::load(dir.file("checkpoint.json"));
  EXPECT_EQ(reloaded->JournalCursor(), "s=1");
  EXPECT_THAT(JournalReader(reloaded, LineSink{}, j.runner()).arguments(),
              ElementsAre("-o", "json", "-f", "--all", "--after-cursor=s=1"));
}

TEST(JournalReader, FieldsGivenAsBytesAreDecoded) {
  struct Case {
    const char* name;
    std::string message;  // the MESSAGE value as journalctl prints it
    std::string want;
  };
  const std::vector<Case> cases = {
      {"colour codes", "[27,91,51,49,109,114,101,100,27,91,48,109]", "\x1b[31mred\x1b[0m"},
      {"valid UTF-8", "[195,169,116,195,169]", "\xc3\xa9t\xc3\xa9"},
      {"invalid UTF-8", "[104,105,255,195,40]", "hi\xef\xbf\xbd\xef\xbf\xbd("},
      {"a cut sequence at the end", "[97,226,130]", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"a NUL byte", "[97,0,98]", std::string("a\0b", 3)},
      {"a field given twice stays as it is", R"(["a","b"])", ""},
      {"numbers out of byte range", "[104,256]", ""},
      {"negative numbers", "[104,-1]", ""},
      {"fractions", "[104,1.5]", ""},
      {"an empty array", "[]", ""},
      {"null", "null", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto [store, err] = CheckpointStore::load(dir.file("checkpoint.json"));
    ScriptedJournal j;
    std::vector<RawLine> got;
    JournalReader r(store, LineSink{[&](std::vector<RawLine>& ls) { for (auto& l : ls) got.push_back(l); }, nullptr, nullptr},
                    j.runner());
    j.outputs = {R"({"MESSAGE":)" + c.message +
                 R"(,"_SYSTEMD_UNIT":[97,46,115,101,114,118,105,99,101],"SYSLOG_IDENTIFIER":"x","__CURSOR":"c"})" "\n"};
    auto stream = j.runner()(core::Context::background(), r.arguments());
    ASSERT_TRUE(r.consume(core::Context::background(), *stream)) << c.name;
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Message, c.want) << c.name;
    // Every field so given is text for the rest of the pipeline, the unit included.
    EXPECT_EQ((*got[0].Journal)["_SYSTEMD_UNIT"], "a.service") << c.name;
    EXPECT_EQ((*got[0].Journal)["SYSLOG_IDENTIFIER"], "x") << c.name;
  }
}

// A fake journalctl that writes one entry, closes its output and goes on running, deaf to SIGTERM.
// Each start appends its pid to `pids`.
struct DeafJournal {
  TempDir dir;
  std::string script = dir.file("journalctl");
  std::string pids = dir.file("pids");
  DeafJournal() {
    write_text_file(script, "#!/bin/sh\n"
                            "trap '' TERM\n"
                            "echo $$ >> '" + pids + "'\n"
                            "echo '{\"MESSAGE\":\"m\",\"__CURSOR\":\"c1\"}'\n"
                            "exec >&-\n"
                            "while :; do sleep 1; done\n");
    ::chmod(script.c_str(), 0755);
  }
  std::vector<pid_t> started() {
    std::vector<pid_t> out;
    std::istringstream in(testing::read_text_file(pids));
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  // Ends what the reader failed to end, so that a failing test does not hang.
  void killAll() {
    for (pid_t p : started()) ::kill(-p, SIGKILL);
  }
};

// Whether a process of the group still runs (zombies waiting for their reaper count as ended).
bool groupRunning(pid_t pgid) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = testing::read_text_file(e.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// Nothing of the follower's process group is left. A killed member other than the leader may take a
// moment to die; a minute only bounds a failing test.
bool gone(pid_t pgid) {
  for (auto until = std::chrono::steady_clock::now() + 60s; groupRunning(pgid);) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Runs the reader on its own thread; false (after ending the followers) when it has not returned
// within a minute.
bool runToEnd(JournalReader& r, const core::Context& ctx, DeafJournal& j) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    r.run(ctx);
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  bool returned;
  {
    std::unique_lock lock(mu);
    returned = cv.wait_for(lock, 60s, [&] { return done; });
  }
  if (!returned) j.killAll();
  t.join();
  return returned;
}

class JournalFollower : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::set_log_sink([this](std::string_view l) {
      std::lock_guard lock(logMu);
      logLines.emplace_back(l);
    });
  }
  void TearDown() override { runtime::set_log_sink(nullptr); }
  std::string log() {
    std::lock_guard lock(logMu);
    std::string all;
    for (const auto& l : logLines) all += l;
    return all;
  }
  std::mutex logMu;
  std::vector<std::string> logLines;
};

TEST_F(JournalFollower, OneThatOutlivesItsOutputIsKilledAndStartedAgain) {
  DeafJournal j;
  TempDir dir;
  auto [store, err] = CheckpointStore::load(dir.file("checkpoint.json"));
  std::atomic<int> entries = 0;
  auto [ctx, cancel] = core::Context::with_cancel(core::Context::background());
  JournalReader r(store, LineSink{[&](std::vector<RawLine>& ls) { entries += int(ls.size()); }, nullptr, nullptr},
                  journalCommandRunner(j.script, 50ms));
  std::vector<std::chrono::nanoseconds> delays;
  r.sleep = [&](const core::Context&, std::chrono::nanoseconds d) {
    delays.push_back(d);
    if (delays.size() == 2) cancel();
    return delays.size() < 2 ? core::Status{} : core::fail("stopped");
  };
  ASSERT_TRUE(runToEnd(r, ctx, j)) << "the reader waited for a follower that closed its output";
  EXPECT_EQ(entries, 2);
  EXPECT_THAT(delays, ElementsAre(1s, 2s));
  const auto pids = j.started();
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t p : pids) EXPECT_TRUE(gone(p)) << p;
  EXPECT_THAT(log(), HasSubstr(R"("error":"signal: killed","level":"ERROR","message":"journal_reader_exited")"));
}

TEST_F(JournalFollower, AStopDoesNotWaitForOneThatOutlivesItsOutput) {
  DeafJournal j;
  TempDir dir;
  auto [store, err] = CheckpointStore::load(dir.file("checkpoint.json"));
  auto [ctx, cancel] = core::Context::with_cancel(core::Context::background());
  // The stop comes while the reader waits for the follower's end, with a grace far past any test.
  auto real = journalCommandRunner(j.script, std::chrono::hours(1));
  JournalCommandRunner runner = [&](const core::Context& c, const std::vector<std::string>& args) {
    auto s = real(c, args);
    if (s) {
      s->wait = [w = s->wait, cancel](const core::Context& c, bool kill) {
        if (!kill) cancel();
        return w(c, kill);
      };
    }
    return s;
  };
  JournalReader r(store, LineSink{[](std::vector<RawLine>&) {}, nullptr, nullptr}, runner);
  r.sleep = [](const core::Context&, std::chrono::nanoseconds) { return core::Status(core::fail("stopped")); };
  ASSERT_TRUE(runToEnd(r, ctx, j)) << "the stop waited for the follower";
  const auto pids = j.started();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(gone(pids[0]));
  // A stop is not a failure of the follower.
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("journal_reader_exited")));
}

}  // namespace
}  // namespace tamro::logs
