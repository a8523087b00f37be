// The collector end to end: real files through the whole pipeline to a loopback backend that fails
// and recovers; the journal reader against a recorded stream.
#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/client.h"
#include "runtime/log.h"
#include "logs/collector.h"
#include "logs/journal.h"
#include "logs/logs_test_support.h"
#include "support/fake_backend.h"

namespace tamro::logs {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;
using testing::write_text_file;
using tamro::testing::FakeBackend;
using tamro::testing::Gate;
namespace fs = std::filesystem;

constexpr const char* kLogsPath = "/api/v1/ingest/logs";

config::LogsConfig logsConfig(const std::string& dir, std::vector<std::string> paths) {
  config::LogsConfig c;
  c.enabled = true;
  c.journald.enabled = false;
  c.files.enabled = true;
  c.files.paths = std::move(paths);
  c.minimum_severity = "info";
  c.spool = {dir + "/spool", 500, 50};
  c.batching = {500, 1};
  c.multiline = {50, 2, 32};
  c.limits = {32, 100000, 100000};
  c.deduplication = {true, 30};
  c.redaction.enabled = true;
  return c;
}

// Every entry the backend accepted, in arrival order.
std::vector<Json> accepted(const FakeBackend& b) {
  std::vector<Json> out;
  for (const auto& r : b.requests_to(kLogsPath)) {
    auto j = r.json();
    for (auto& e : j["entries"]) out.push_back(e);
  }
  return out;
}

class Running {
 public:
  Running(const config::LogsConfig& cfg, const std::string& url) {
    auto c = Collector::New("proj", "agent-1", "host-1", "prod", cfg,
                            std::make_shared<backend::Client>(url, "tok", std::chrono::seconds(5)));
    if (!c) throw std::runtime_error(c.error().message());
    collector = std::move(*c);
    auto [ctx, cancel] = core::Context::with_cancel(core::Context::background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] { collector->Start(ctx); });
    for (const auto& p : cfg.files.paths)
      for (int i = 0; i < 1000 && !collector->checkpoint()->fileCheckpoint(p); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~Running() {
    cancel_();
    thread_.join();
  }
  std::unique_ptr<Collector> collector;

 private:
  std::function<void()> cancel_;
  std::thread thread_;
};

// Waits (boundedly) for `pred` to hold.
template <class P>
bool eventually(P pred, std::chrono::seconds max = std::chrono::seconds(20)) {
  for (auto until = std::chrono::steady_clock::now() + max; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

TEST(Collector, FileLinesReachTheBackendNormalisedRedactedGroupedAndDeduplicated) {
  TempDir dir;
  FakeBackend backend;
  const auto log = dir.file("app.log");
  write_text_file(log, "old content is not sent\n");
  Running run(logsConfig(dir.path(), {log}), backend.url());
  write_text_file(log,
                  "ERROR login failed password=hunter2\n"
                  "Exception in thread main\n\tat a.B(B.java:1)\nCaused by: x\n"
                  "same\nsame\nsame\n"
                  "warn: last\n",
                  true);
  // Counted once the answer is back, a moment after the backend recorded the post.
  ASSERT_TRUE(eventually([&] { return accepted(backend).size() >= 4 && run.collector->counters().sent >= 4; }));
  const auto entries = accepted(backend);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0]["message"], "ERROR login failed password=[REDACTED]");
  EXPECT_EQ(entries[0]["severity"], "err");
  EXPECT_EQ(entries[0]["attributes"], (Json{{"file_path", log}}));
  EXPECT_EQ(entries[0]["agent_id"], "agent-1");
  EXPECT_EQ(entries[0]["project_id"], "proj");
  EXPECT_EQ(entries[1]["message"], "Exception in thread main\n\tat a.B(B.java:1)\nCaused by: x");
  EXPECT_EQ(entries[2]["message"], "same");
  EXPECT_EQ(entries[2]["occurrences"], 3);
  EXPECT_EQ(entries[3]["severity"], "warning");
  EXPECT_EQ(backend.requests_to(kLogsPath)[0].json()["agent_id"], "agent-1");

  const auto c = run.collector->counters();
  EXPECT_EQ(c.received, 8u);
  EXPECT_EQ(c.sent, 4u);
  EXPECT_EQ(c.deduplicated, 2u);
  std::map<std::string, double> stats;
  for (const auto& s : run.collector->Stats()) {
    stats[s.name] = s.value;
    EXPECT_TRUE(s.labels.is_null());
    EXPECT_EQ(s.unit, s.name.starts_with("log_spool_bytes") ? "bytes" : s.name.ends_with("percent") ? "percent" : "");
  }
  EXPECT_EQ(stats.size(), 7u);
  EXPECT_EQ(stats["log_events_sent_total"], 4);
  EXPECT_EQ(stats["log_spool_bytes"], 0);
}

TEST(Collector, AnOutageKeepsBatchesOnDiskUntilTheBackendRecovers) {
  TempDir dir;
  FakeBackend backend;
  std::mutex mu;
  bool up = false;
  std::vector<std::string> delivered;
  backend.handle(kLogsPath, [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (!up) {
      res.status = 503;
      return;
    }
    const Json body = Json::parse(req.body);
    for (const auto& e : body["entries"]) delivered.push_back(e["message"]);
    res.status = 200;
  });
  const auto log = dir.file("app.log");
  write_text_file(log, "");
  auto cfg = logsConfig(dir.path(), {log});
  cfg.batching.max_events = 50;
  Running run(cfg, backend.url());
  std::vector<std::string> want;
  std::string text;
  for (int i = 0; i < 300; ++i) {
    want.push_back("line " + std::to_string(i));
    text += want.back() + "\n";
  }
  write_text_file(log, text, true);
  ASSERT_TRUE(eventually([&] { return run.collector->counters().batchFailures >= 2; }));
  EXPECT_GT(run.collector->spool().Usage().first, 0);
  EXPECT_EQ(run.collector->counters().sent, 0u);
  {
    std::lock_guard lock(mu);
    up = true;
  }
  ASSERT_TRUE(eventually([&] { return run.collector->counters().sent >= 300; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(delivered, want);  // each line once, oldest first
  EXPECT_EQ(run.collector->spool().Usage().first, 0);
}

// inotify instances this process holds.
int inotifyDescriptors() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

// Each instance counts against the user's small limit (128), shared with every other program of the
// same user: all files are followed through one.
TEST(Collector, ManyFilesAreFollowedThroughOneInotifyInstance) {
  TempDir dir;
  FakeBackend backend;
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    // Spread over a few directories, some holding many files.
    const auto sub = dir.file("d" + std::to_string(i % 7));
    fs::create_directories(sub);
    paths.push_back(sub + "/f" + std::to_string(i) + ".log");
    write_text_file(paths.back(), "");
  }
  const int before = inotifyDescriptors();
  auto cfg = logsConfig(dir.path(), paths);
  cfg.batching.max_events = 1000;
  Running run(cfg, backend.url());
  EXPECT_EQ(inotifyDescriptors() - before, 1);
  for (int i = 0; i < 300; ++i) write_text_file(paths[size_t(i)], "line of file " + std::to_string(i) + "\n", true);
  ASSERT_TRUE(eventually([&] { return run.collector->counters().sent >= 300; }, std::chrono::seconds(60)))
      << run.collector->counters().sent;
  std::set<std::string> got;
  for (const auto& e : accepted(backend)) got.insert(e["message"].get<std::string>());
  EXPECT_EQ(got.size(), 300u);
  EXPECT_TRUE(got.contains("line of file 0") && got.contains("line of file 299"));
}

// A source that reads faster than the backend takes batches waits for the send under way instead of
// having the spool write to disk what its file still holds; a send that hangs holds it up only for
// a moment.
TEST(Collector, ASourceWaitsForTheSendUnderWayRatherThanSpillToDisk) {
  for (const bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "the send hangs" : "the send answers");
    TempDir dir;
    FakeBackend backend;
    Gate answer;
    std::atomic<bool> posted{false};
    backend.handle(kLogsPath, [&](const httplib::Request&, httplib::Response& res) {
      posted = true;
      answer.wait();
      res.status = 200;
    });
    auto cfg = logsConfig(dir.path(), {});
    cfg.deduplication.enabled = false;
    auto made = Collector::New("proj", "agent-1", "host-1", "prod", cfg,
                               std::make_shared<backend::Client>(backend.url(), "tok", std::chrono::seconds(30)));
    ASSERT_TRUE(made);
    Collector& col = **made;
    col.roomWait = hangs ? std::chrono::milliseconds(50) : std::chrono::milliseconds(std::chrono::hours(1));
    int n = 0;
    auto lines = [&](int count) {
      std::vector<RawLine> v(static_cast<size_t>(count));
      for (auto& l : v) {
        l.SourceName = "file";
        l.Message = "line " + std::to_string(n++) + " " + std::string(1000, 'x');
        l.ReadAt = Time::now();
      }
      return v;
    };
    auto segmentFiles = [&] {
      size_t files = 0;
      for (const auto& e : fs::directory_iterator(dir.path() + "/spool/segments")) files += e.is_regular_file();
      return files;
    };
    // Two whole segments in memory: the next one would go to disk.
    auto first = lines(900);
    col.handleRawLines(first);
    ASSERT_TRUE(col.spool().memoryFull());
    std::thread shipping([&] { col.flushSpool(core::Context::background(), false); });
    ASSERT_TRUE(eventually([&] { return posted.load(); }));
    std::atomic<bool> returned{false};
    std::thread source([&] {
      auto more = lines(500);
      col.handleRawLines(more);
      returned = true;
    });
    if (hangs) {
      EXPECT_TRUE(eventually([&] { return returned.load(); }));
      EXPECT_EQ(segmentFiles(), 1u);  // memory being full, the segment it closed went to disk
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(returned);
    }
    answer.release();
    source.join();
    shipping.join();
    EXPECT_TRUE(returned);
    EXPECT_GT(col.counters().sent, 0u);
    if (!hangs) {
      EXPECT_EQ(segmentFiles(), 0u);
    }
  }
}

// A collector fed directly (no sources, no flush loop): lines go in with feed(), batches out with
// flush(), one step at a time.
struct Fed {
  TempDir dir;
  std::unique_ptr<Collector> col;
  int n = 0;
  explicit Fed(const std::string& url, std::function<void(config::LogsConfig&)> tune = nullptr) {
    auto cfg = logsConfig(dir.path(), {});
    cfg.deduplication.enabled = false;
    if (tune) tune(cfg);
    auto made = Collector::New("proj", "agent-1", "host-1", "prod", cfg,
                               std::make_shared<backend::Client>(url, "tok", std::chrono::seconds(10)));
    if (!made) throw std::runtime_error(made.error().message());
    col = std::move(*made);
  }
  void feed(const std::vector<std::string>& messages) {
    std::vector<RawLine> v;
    for (const auto& m : messages) {
      RawLine l;
      l.SourceName = "file";
      l.Message = m;
      l.ReadAt = Time::now();
      v.push_back(std::move(l));
    }
    col->handleRawLines(v);
    // The last line waits in the multi-line buffer until its group times out.
    col->sweep(Time::now() + std::chrono::hours(1));
  }
  void flush() { col->flushSpool(core::Context::background()); }
};

// Entry messages of every request the backend accepted (2xx), in order.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> delivered;
  std::vector<size_t> bodies;  // sizes of all requests
  void accept(const httplib::Request& req) {
    const Json body = Json::parse(req.body);
    for (const auto& e : body["entries"]) delivered.push_back(e["message"]);
  }
};

// A batch the backend refuses for what it holds (one entry it cannot take, or more bytes than its
// proxy lets through) is split until the refused entry stands alone; that one is dropped, counted
// and logged, and everything else reaches the backend once, in order. Lines written afterwards are
// not held back.
TEST(Collector, ARefusedEntryIsDroppedAndEverythingElseShippedOnceInOrder) {
  const size_t proxyLimit = 20 << 10;
  const struct {
    const char* name;
    int status;    // for a batch holding the poisoned entry; 413: for a body over proxyLimit
    size_t lines;  // written before the first flush
    size_t pad;    // bytes of each line
  } cases[] = {
      {"400 for one entry", 400, 300, 100},
      {"422 for one entry", 422, 300, 100},
      {"413 above a body size", 413, 300, 100},
      {"a backlog over the body bound", 0, 1000, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    Recorder rec;
    backend.handle(kLogsPath, [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(rec.mu);
      rec.bodies.push_back(req.body.size());
      const bool refuse = c.status == 413   ? req.body.size() > proxyLimit
                          : c.status == 0   ? req.body.size() > kMaxBatchBody
                                            : req.body.find("POISON") != std::string::npos;
      if (refuse) {
        res.status = c.status ? c.status : 413;
        res.set_content("refused", "text/plain");
        return;
      }
      rec.accept(req);
      res.status = 200;
    });
    Fed fed(backend.url());
    std::vector<Json> logged;
    runtime::set_log_sink([&](std::string_view l) { logged.push_back(Json::parse(l)); });
    std::vector<std::string> in, want;
    for (size_t i = 0; i < c.lines; ++i) {
      std::string m = "line " + std::to_string(i) + " " + std::string(c.pad, 'p');
      if (i == 137 && c.status == 413) m += std::string(proxyLimit, 'x');  // too large to pass alone
      if (i == 137 && (c.status == 400 || c.status == 422)) m += " POISON";
      in.push_back(m);
      if (i != 137 || c.status == 0) want.push_back(m);
    }
    fed.feed(in);
    fed.flush();
    fed.feed({"written afterwards"});
    want.push_back("written afterwards");
    fed.flush();
    runtime::set_log_sink(nullptr);
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.delivered, want);
    const auto counters = fed.col->counters();
    EXPECT_EQ(counters.sent, want.size());
    EXPECT_EQ(counters.dropped, c.status ? 1u : 0u);
    size_t refusedLines = 0;
    for (const auto& l : logged) refusedLines += l["message"] == "log_entry_refused";
    EXPECT_EQ(refusedLines, c.status ? 1u : 0u);
    for (const auto& l : logged) {
      if (l["message"] != "log_entry_refused") continue;
      EXPECT_EQ(l["level"], "ERROR");
      EXPECT_THAT(l["error"].get<std::string>(), ::testing::HasSubstr("/api/v1/ingest/logs returned"));
    }
    if (c.status == 0) {
      EXPECT_GT(rec.bodies.size(), 1u);
      for (const size_t b : rec.bodies) EXPECT_LE(b, kMaxBatchBody);
    }
    EXPECT_EQ(fed.col->spool().Usage().first, 0);
  }
}

// Answers that say nothing against the entries themselves keep the batch for the next tick, whole:
// nothing is dropped.
TEST(Collector, ABatchFailingForAnyOtherReasonIsKeptAndSentLater) {
  for (const int status : {401, 403, 404, 408, 429, 500, 502, 503}) {
    SCOPED_TRACE(status);
    FakeBackend backend;
    Recorder rec;
    std::atomic<bool> up{false};
    backend.handle(kLogsPath, [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(rec.mu);
      if (!up) {
        res.status = status;
        return;
      }
      rec.accept(req);
      res.status = 200;
    });
    Fed fed(backend.url());
    fed.feed({"only one"});
    fed.flush();
    fed.flush();
    EXPECT_EQ(backend.request_count(kLogsPath), 2u);
    EXPECT_EQ(fed.col->counters().batchFailures, 2u);
    up = true;
    fed.flush();
    std::lock_guard lock(rec.mu);
    EXPECT_THAT(rec.delivered, ElementsAre("only one"));
    EXPECT_EQ(fed.col->counters().dropped, 0u);
  }
  // A transport failure too.
  Fed fed("http://127.0.0.1:" + std::to_string(tamro::testing::closed_port()));
  fed.feed({"kept"});
  fed.flush();
  EXPECT_EQ(fed.col->counters().dropped, 0u);
  EXPECT_GT(fed.col->spool().Usage().first, 0);
}

// Lines of a segment that do not decode leave with it, each counted as dropped.
TEST(Collector, UndecodableSpoolLinesAreCountedAsDropped) {
  FakeBackend backend;
  Recorder rec;
  backend.handle(kLogsPath, [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(rec.mu);
    rec.accept(req);
    res.status = 200;
  });
  TempDir dir;
  fs::create_directories(dir.path() + "/spool/segments");
  write_text_file(dir.path() + "/spool/segments/segment-1.jsonl",
                  "{\"message\":\"a\"}\nnot json\n[1]\n{\"message\":\"b\"}\n{\"cut\":");
  auto made = Collector::New("proj", "agent-1", "host-1", "prod", logsConfig(dir.path(), {}),
                             std::make_shared<backend::Client>(backend.url(), "tok", std::chrono::seconds(10)));
  ASSERT_TRUE(made);
  (*made)->flushSpool(core::Context::background());
  std::lock_guard lock(rec.mu);
  EXPECT_THAT(rec.delivered, ElementsAre("a", "b"));
  EXPECT_EQ((*made)->counters().sent, 2u);
  EXPECT_EQ((*made)->counters().dropped, 3u);
}

// A journal follower that plays back fixed output.
struct RecordedJournal {
  std::vector<std::vector<std::string>> calls;
  std::string output;
  JournalCommandRunner runner() {
    return [this](const core::Context&, const std::vector<std::string>& args) -> core::Result<JournalStream> {
      calls.push_back(args);
      return testing::played_back_journal(output);
    };
  }
};

TEST(JournalReader, FollowsFromNowThenAfterTheSavedCursor) {
  TempDir dir;
  auto [store, err] = CheckpointStore::load(dir.file("checkpoint.json"));
  RecordedJournal j;
  j.output = "{\"MESSAGE\":\"one\",\"PRIORITY\":\"3\",\"__CURSOR\":\"c1\"}\n"
             "not json\n"
             "{\"MESSAGE\":{\"a\":1},\"__CURSOR\":\"c2\"}\n"
             "{\"MESSAGE\":\"three\",\"__CURSOR\":\"c3\"}";  // the stream ends without a newline
  std::vector<RawLine> got;
  std::optional<int64_t> held;
  JournalReader r(store, LineSink{[&](std::vector<RawLine>& ls) { for (auto& l : ls) got.push_back(std::move(l)); }, [&](const std::string&) { return held; },
                                  nullptr},
                  j.runner());
  EXPECT_THAT(r.arguments(), ElementsAre("-o", "json", "-f", "--all", "--since", "now"));
  held = 3;  // the third entry is still in memory: the cursor stays at the second
  auto stream = j.runner()(core::Context::background(), r.arguments());
  ASSERT_TRUE(r.consume(core::Context::background(), *stream));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Message, "one");
  EXPECT_EQ(got[0].SourceName, "journald");
  EXPECT_EQ((*got[0].Journal)["PRIORITY"], "3");
  EXPECT_EQ(got[1].Message, "");
  EXPECT_EQ(got[2].Message, "three");
  EXPECT_EQ(store->JournalCursor(), "c2");
  // The follower started again by this reader goes on after the last entry read; a new process
  // starts after the saved cursor.
  EXPECT_THAT(r.arguments(), ElementsAre("-o", "json", "-f", "--all", "--after-cursor=c3"));
  auto [reloaded, err2] = CheckpointStore::load(dir.file("checkpoint.json"));
  EXPECT_EQ(reloaded->JournalCursor(), "c2");
  EXPECT_THAT(JournalReader(reloaded, LineSink{}, j.runner()).arguments(),
              ElementsAre("-o", "json", "-f", "--all", "--after-cursor=c2"));
}

TEST(JournalReader, RestartsWithAGrowingDelayUntilCancelled) {
  TempDir dir;
  auto [store, err] = CheckpointStore::load(dir.file("checkpoint.json"));
  RecordedJournal j;
  j.output = "{\"MESSAGE\":\"x\",\"__CURSOR\":\"c9\"}\n";
  auto [ctx, cancel] = core::Context::with_cancel(core::Context::background());
  JournalReader r(store, LineSink{[](std::vector<RawLine>&) {}, nullptr, nullptr}, j.runner());
  std::vector<std::chrono::nanoseconds> delays;
  r.sleep = [&](const core::Context&, std::chrono::nanoseconds d) {
    delays.push_back(d);
    if (delays.size() == 7) cancel();
    return delays.size() < 7 ? core::Status{} : core::fail("stopped");
  };
  r.run(ctx);
  ASSERT_EQ(j.calls.size(), 7u);
  EXPECT_THAT(j.calls[0], ElementsAre("-o", "json", "-f", "--all", "--since", "now"));
  EXPECT_THAT(j.calls[1], ElementsAre("-o", "json", "-f", "--all", "--after-cursor=c9"));
  using std::chrono::seconds;
  EXPECT_THAT(delays, ElementsAre(seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(30), seconds(30)));
}

}  // namespace
}  // namespace tamro::logs
