// The log spool and the checkpoint store on real files.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/log.h"
#include "logs/checkpoint.h"
#include "logs/json_line.h"
#include "logs/spool.h"
#include "logs/logs_test_support.h"

namespace tamro::logs {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;  // tamro::logs::testing
using testing::read_text_file;
using testing::write_text_file;

LogEvent event(std::string msg, std::string severity = "info") {
  LogEvent e;
  e.Timestamp = Time::from_unix_nano(1'700'000'000'000'000'000);
  static const EntryIdentity identity(Identity{"", "agent", "", ""});
  e.identity = &identity;
  e.SourceName = "file";
  e.Severity = std::move(severity);
  e.Message = std::move(msg);
  return e;
}

std::vector<std::string> messages(const Batch& b) {
  std::vector<std::string> out;
  auto j = Json::parse("[" + b.entries + "]");
  for (auto& e : j) out.push_back(e["message"]);
  return out;
}

// The next batch of a spool (its entries without any head).
std::optional<Batch> next(Spool& s, int64_t n) {
  Batch b;
  if (!s.NextBatch(n, b)) return std::nullopt;
  return b;
}

std::vector<std::string> files(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LogSpool, EventsComeBackOldestFirstAndAreDeletedOnAcknowledge) {
  TempDir dir;
  auto s = Spool::newSpool(dir.path(), 500, 50, 1);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(fs::status(dir.path() + "/segments").permissions() & fs::perms::all, fs::perms::owner_all);
  for (int i = 0; i < 7; ++i) EXPECT_TRUE((*s)->Write(false, event("m" + std::to_string(i))));
  EXPECT_EQ((*s)->Persist(), 0u);
  // Every entry fills a segment (1 byte); the batch takes whole segments until it holds 4.
  auto b = next(**s, 4);
  ASSERT_TRUE(b);
  EXPECT_THAT(messages(*b), ::testing::ElementsAre("m0", "m1", "m2", "m3"));
  EXPECT_EQ(b->paths.size(), 4u);
  (*s)->Acknowledge(*b);
  b = next(**s, 4);
  EXPECT_THAT(messages(*b), ::testing::ElementsAre("m4", "m5", "m6"));
  const auto used = (*s)->Usage().first;
  EXPECT_GT(used, 0);
  (*s)->Acknowledge(*b);
  EXPECT_EQ((*s)->Usage().first, 0);
  EXPECT_TRUE(files(dir.path() + "/segments").empty());
  EXPECT_TRUE(next(**s, 4)->paths.empty());
}

TEST(LogSpool, SizeLimitKeepsSevereEventsUpToAHardCeiling) {
  TempDir dir;
  // 1 MiB limit; fill it with one large segment from an "earlier run".
  fs::create_directories(dir.path() + "/segments");
  write_text_file(dir.path() + "/segments/segment-1.jsonl", std::string((1 << 20) - 1, ' ') + "\n");
  auto s = Spool::newSpool(dir.path(), 1, 50);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Usage().first, 1 << 20) ;
  EXPECT_DOUBLE_EQ((*s)->Usage().second, 100);
  EXPECT_FALSE((*s)->Write(false, event("info is refused")));
  EXPECT_TRUE((*s)->Write(true, event("err is kept", "err")));
  // Past twice the limit nothing more is written.
  EXPECT_TRUE((*s)->Write(true, event(std::string(1 << 20, 'x'), "err")));
  EXPECT_FALSE((*s)->Write(true, event("crit beyond the ceiling", "crit")));
  EXPECT_EQ((*s)->Persist(), 0u);
}

// Only what a batch can take and delete counts against the limit: a file that is not a segment, or
// one the spool would never read, would otherwise hold it full for ever.
TEST(LogSpool, OnlyItsOwnSegmentsCountAgainstTheLimit) {
  TempDir dir;
  const std::string seg = dir.path() + "/segments";
  fs::create_directories(seg);
  auto sized = [](const std::string& path, std::uintmax_t size) {
    write_text_file(path, "");
    fs::resize_file(path, size);
  };
  const std::uintmax_t sixMiB = std::uintmax_t(6) << 20;
  sized(seg + "/core.dump", sixMiB);
  sized(seg + "/notes.txt", sixMiB);
  sized(seg + "/huge.jsonl", (std::uintmax_t(64) << 20) + 1);  // over what a segment can be
  sized(seg + "/other.jsonl", sixMiB);
  ASSERT_EQ(::chown((seg + "/other.jsonl").c_str(), 65534, 65534), 0);  // another user's
  sized(dir.file("outside"), sixMiB);
  fs::create_symlink(dir.file("outside"), seg + "/link.jsonl");
  fs::create_directories(seg + "/dir.jsonl");
  std::string own;
  AppendEntry(own, event("own"));
  write_text_file(seg + "/segment-1.jsonl", own + "\n");
  auto s = Spool::newSpool(dir.path(), 5, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Usage().first, int64_t(own.size() + 1));
  EXPECT_TRUE((*s)->Write(false, event("ordinary events still go")));
  auto b = next(**s, 500);
  ASSERT_TRUE(b);
  EXPECT_THAT(messages(*b), ::testing::ElementsAre("own", "ordinary events still go"));
  (*s)->Acknowledge(*b);
  EXPECT_EQ((*s)->Usage().first, 0);
}

// An event refused for the limit is reported: at once for the first of a run, then at most once a
// minute with the number refused since.
TEST(LogSpool, ADropAtTheLimitIsNeverSilent) {
  TempDir dir;
  fs::create_directories(dir.path() + "/segments");
  write_text_file(dir.path() + "/segments/segment-1.jsonl", std::string((1 << 20) - 1, ' ') + "\n");
  auto s = Spool::newSpool(dir.path(), 1, 50);
  ASSERT_TRUE(s);
  auto clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  (*s)->steadyNow = [&] { return clock; };
  std::vector<Json> lines;
  runtime::set_log_sink([&](std::string_view l) { lines.push_back(Json::parse(l)); });
  auto reports = [&] {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& l : lines) out.emplace_back(l["message"], l.value("dropped", int64_t{-1}));
    return out;
  };
  using P = std::pair<std::string, int64_t>;
  EXPECT_FALSE((*s)->Write(false, event("first")));
  EXPECT_THAT(reports(), ::testing::ElementsAre(P{"log_spool_full", 1}));
  EXPECT_EQ(lines[0]["level"], "ERROR");
  EXPECT_EQ(lines[0]["limit_bytes"], 1 << 20);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE((*s)->Write(false, event("more")));
  clock += std::chrono::seconds(59);
  EXPECT_FALSE((*s)->Write(false, event("within the minute")));
  EXPECT_EQ(lines.size(), 1u);
  clock += std::chrono::seconds(1);
  EXPECT_FALSE((*s)->Write(false, event("a minute on")));
  EXPECT_THAT(reports(), ::testing::ElementsAre(P{"log_spool_full", 1}, P{"log_spool_full", 7}));
  // Drained below the limit and full again: a new run, reported at once.
  auto b = next(**s, 500);
  (*s)->Acknowledge(*b);
  EXPECT_TRUE((*s)->Write(false, event("room again")));
  EXPECT_TRUE((*s)->Write(true, event(std::string(1 << 20, 'x'), "err")));
  EXPECT_FALSE((*s)->Write(false, event("refused")));
  runtime::set_log_sink(nullptr);
  EXPECT_THAT(reports(), ::testing::ElementsAre(P{"log_spool_full", 1}, P{"log_spool_full", 7}, P{"log_spool_full", 1}));
}

TEST(LogSpool, ABatchTakesWholeSegments) {
  TempDir dir;
  auto s = Spool::newSpool(dir.path(), 500, 50);
  ASSERT_TRUE(s);
  for (int i = 0; i < 800; ++i) (*s)->Write(false, event(std::to_string(i)));
  auto b = next(**s, 500);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->count, 800u);
  (*s)->Acknowledge(*b);
  EXPECT_TRUE(files(dir.path() + "/segments").empty());
}

// Segments stay in memory until a checkpoint needs them on disk: one sent before that costs no file.
TEST(LogSpool, ASegmentSentBeforeItIsPersistedNeverReachesTheDisk) {
  TempDir dir;
  auto s = Spool::newSpool(dir.path(), 500, 50);
  ASSERT_TRUE(s);
  for (int i = 0; i < 3; ++i) (*s)->Write(false, event("m" + std::to_string(i)));
  EXPECT_TRUE(files(dir.path() + "/segments").empty());
  const auto held = (*s)->Usage().first;
  EXPECT_GT(held, 0);
  auto b = next(**s, 500);
  EXPECT_THAT(messages(*b), ::testing::ElementsAre("m0", "m1", "m2"));
  (*s)->Acknowledge(*b);
  EXPECT_EQ((*s)->Usage().first, 0);
  EXPECT_TRUE(files(dir.path() + "/segments").empty());

  // Persisted: a closed segment and the active one are files now, and a new run ships both.
  (*s)->Write(false, event("closed"));
  auto unsent = next(**s, 500);  // closes it; the send "fails" (no acknowledgement)
  (*s)->Write(false, event("active"));
  EXPECT_EQ((*s)->Persist(), 0u);
  EXPECT_THAT(files(dir.path() + "/segments"),
              ::testing::ElementsAre(::testing::EndsWith(".jsonl"), ::testing::EndsWith(".jsonl.open")));
  s->reset();
  auto again = Spool::newSpool(dir.path(), 500, 50);
  ASSERT_TRUE(again);
  b = next(**again, 500);
  EXPECT_THAT(messages(*b), ::testing::ElementsAre("closed", "active"));
}

// Memory holds two whole segments: once two are kept (one sent but not yet acknowledged counts), the
// next would go to disk.
TEST(LogSpool, MemoryIsFullOnceTwoWholeSegmentsAreKept) {
  TempDir dir;
  auto s = Spool::newSpool(dir.path(), 500, 50);
  ASSERT_TRUE(s);
  auto fillOne = [&] {
    while (!(*s)->segmentWaiting()) ASSERT_TRUE((*s)->Write(false, event(std::string(1000, 'x'))));
  };
  fillOne();
  EXPECT_FALSE((*s)->memoryFull());
  Batch first;
  ASSERT_TRUE((*s)->NextBatch(1, first, false));
  ASSERT_EQ(first.paths.size(), 1u);
  fillOne();
  EXPECT_TRUE((*s)->memoryFull());
  (*s)->Acknowledge(first);
  EXPECT_FALSE((*s)->memoryFull());
  EXPECT_TRUE(files(dir.path() + "/segments").empty());
}

// Batches come from the copy in memory of what this spool wrote (small segments) or from the files
// (segments too large to keep); either way they must be exactly what a later run reads from disk.
TEST(LogSpool, ABatchFromMemoryIsWhatTheSegmentFilesHold) {
  for (const int64_t closeBytes : {int64_t{100} << 10, int64_t{3} << 20}) {
    SCOPED_TRACE(closeBytes);
    TempDir dir;
    auto s = Spool::newSpool(dir.path(), 500, 50, closeBytes);
    ASSERT_TRUE(s);
    size_t written = 0;
    for (int i = 0; written < (size_t{7} << 20); ++i) {
      // Sizes that cross the write chunks at odd places; escapes and invalid UTF-8 in between.
      auto e = event("line " + std::to_string(i) + " \"q\"\nnext\xff " + std::string(size_t(i * 37 % 900), 'a'));
      ASSERT_TRUE((*s)->Write(false, e));
      written += e.Message.size() + 300;
    }
    auto fromMemory = next(**s, 1 << 30);
    ASSERT_TRUE(fromMemory);
    EXPECT_EQ((*s)->Persist(), 0u);  // what only memory held goes to disk (as before a checkpoint)
    auto again = Spool::newSpool(dir.path(), 500, 50, closeBytes);
    ASSERT_TRUE(again);
    auto fromDisk = next(**again, 1 << 30);
    ASSERT_TRUE(fromDisk);
    EXPECT_EQ(fromDisk->skipped, 0u);
    EXPECT_GT(fromDisk->paths.size(), 1u);
    EXPECT_EQ(fromMemory->count, fromDisk->count);
    EXPECT_EQ(fromMemory->paths, fromDisk->paths);
    EXPECT_TRUE(fromMemory->entries == fromDisk->entries);
    (*s)->Acknowledge(*fromMemory);
    EXPECT_TRUE(files(dir.path() + "/segments").empty());
    EXPECT_EQ((*s)->Usage().first, 0);
  }
}

TEST(LogSpool, BadLinesAreSkippedAndLeaveWithTheirSegment) {
  TempDir dir;
  const std::string seg = dir.path() + "/segments";
  fs::create_directories(seg);
  std::string good;
  AppendEntry(good, event("good"));
  write_text_file(seg + "/segment-1.jsonl", good + "\nnot json\n{\"a\":\"\xff\"}\n" + std::string(2 << 20, 'x') + "\n" +
                                                good + "\n{\"half\":");
  auto s = Spool::newSpool(dir.path(), 500, 50);
  ASSERT_TRUE(s);
  auto b = next(**s, 500);
  ASSERT_TRUE(b);
  EXPECT_THAT(messages(*b), ::testing::ElementsAre("good", "good"));
  EXPECT_EQ(b->skipped, 4u);
  (*s)->Acknowledge(*b);
  EXPECT_TRUE(files(seg).empty());
}

TEST(LogSpool, ASegmentLeftOpenIsClosedAtStartAndShipped) {
  TempDir dir;
  {
    auto s = Spool::newSpool(dir.path(), 500, 50);
    ASSERT_TRUE(s);
    (*s)->Write(false, event("before the crash"));
    (*s)->Persist();
    // The run ends here without closing its segment (as after kill -9): it keeps its ".open" name.
    ASSERT_THAT(files(dir.path() + "/segments"), ::testing::ElementsAre(::testing::EndsWith(".jsonl.open")));
  }
  auto s = Spool::newSpool(dir.path(), 500, 50);
  ASSERT_TRUE(s);
  EXPECT_GT((*s)->Usage().first, 0);
  auto b = next(**s, 500);
  EXPECT_THAT(messages(*b), ::testing::ElementsAre("before the crash"));
}

TEST(LogSpool, AnyFinishedSegmentNameIsShipped) {
  TempDir dir;
  fs::create_directories(dir.path() + "/segments");
  write_text_file(dir.path() + "/segments/copied.jsonl", R"({"message":"copied"})" "\n");
  write_text_file(dir.path() + "/segments/notes.txt", R"({"message":"not a segment"})" "\n");
  auto s = Spool::newSpool(dir.path(), 500, 50);
  ASSERT_TRUE(s);
  auto b = next(**s, 500);
  ASSERT_TRUE(b);
  EXPECT_THAT(messages(*b), ::testing::ElementsAre("copied"));
}

TEST(LogSpool, AFileLargerThanASegmentCanBeIsLeftUnread) {
  TempDir dir;
  fs::create_directories(dir.path() + "/segments");
  // With 1 MiB segments a segment file may hold up to 64 MiB (older runs' larger segments); one
  // byte more is not a segment and would make one unbounded batch. (Sparse files of NULs: read,
  // they give one over-long line each, skipped.)
  const auto limit = std::uintmax_t(64) << 20;
  write_text_file(dir.path() + "/segments/a.jsonl", "");
  fs::resize_file(dir.path() + "/segments/a.jsonl", limit);
  write_text_file(dir.path() + "/segments/b.jsonl", "");
  fs::resize_file(dir.path() + "/segments/b.jsonl", limit + 1);
  auto s = Spool::newSpool(dir.path(), 500, 1);
  ASSERT_TRUE(s);
  Batch b;
  ASSERT_TRUE((*s)->NextBatch(500, b));
  EXPECT_EQ(b.paths, std::vector<std::string>{dir.path() + "/segments/a.jsonl"});
  EXPECT_EQ(b.count, 0u);
}

TEST(LogSpool, AFailedWriteIsCutBackToTheLastWholeLine) {
  TempDir dir;
  auto s = Spool::newSpool(dir.path(), 500, 50);
  ASSERT_TRUE(s);
  (*s)->Write(false, event("whole"));
  ASSERT_EQ((*s)->Persist(), 0u);
  // The next write meets a file size limit halfway (as a full disk would).
  const auto segment = dir.path() + "/segments/" + files(dir.path() + "/segments")[0];
  const auto size = fs::file_size(segment);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small{size + 50, old.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &small);
  (*s)->Write(false, event(std::string(200, 'y')));
  (*s)->Write(false, event("also lost"));
  const size_t lost = (*s)->Persist();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(lost, 2u);
  EXPECT_EQ(fs::file_size(segment), size);
  // A write that fails inside Write itself (the buffer reached a whole chunk) is counted too.
  ::setrlimit(RLIMIT_FSIZE, &small);
  oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  for (int i = 0; i < 20; ++i) (*s)->Write(false, event(std::string(4000, 'z')));
  const size_t lostInWrite = (*s)->Persist();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(lostInWrite, 20u);
  EXPECT_EQ(fs::file_size(segment), size);
  (*s)->Write(false, event("after"));
  auto b = next(**s, 500);
  EXPECT_THAT(messages(*b), ::testing::ElementsAre("whole", "after"));
  EXPECT_EQ(b->skipped, 0u);
}

TEST(JsonLine, AcceptsOnlyOneWholeObject) {
  const struct {
    std::string line;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":[true,false,null,-1.5e3,"x\u00e9\n"],"c":{}})", true},
      {" {} ", true},
      {"[]", false},
      {"{\"a\":1} {}", false},
      {"{\"a\":01}", false},
      {"{\"a\":\"\x01\"}", false},
      {"{\"a\":\"\xc3\xa9\"}", true},
      {"{\"a\":\"\xed\xa0\x80\"}", false},  // a surrogate
      {"{\"a\":\"\\x\"}", false},
      {"{\"a\":1,}", false},
      {"{\"a\"}", false},
      {std::string(200, '[') , false},
      {"{\"a\":" + std::string(99, '[') + std::string(99, ']') + "}", true},
      {"{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isJsonObjectLine(c.line), c.ok) << c.line.substr(0, 60);
}

TEST(Checkpoints, LoadTakesWhatDecodes) {
  TempDir dir;
  const std::string path = dir.file("checkpoint.json");
  {
    auto [s, err] = CheckpointStore::load(path);
    EXPECT_FALSE(err);
    EXPECT_EQ(s->JournalCursor(), "");
  }
  write_text_file(path, "{not json");
  {
    auto [s, err] = CheckpointStore::load(path);
    EXPECT_TRUE(err);
    EXPECT_FALSE(s->fileCheckpoint("/a"));
  }
  write_text_file(path, R"({"journal_cursor":"s=1","files":{"/a":{"inode":5,"offset":10},"/b":{"inode":-1,"offset":2}}})");
  auto [s, err] = CheckpointStore::load(path);
  EXPECT_TRUE(err);
  EXPECT_EQ(s->JournalCursor(), "s=1");
  EXPECT_EQ(s->fileCheckpoint("/a"), (FileCheckpoint{5, 10}));
  EXPECT_FALSE(s->fileCheckpoint("/b"));
  // A cursor goes back to journalctl as one argument: one of the limit's length is kept, a longer one
  // is not.
  for (const size_t n : {kMaxJournalCursor, kMaxJournalCursor + 1}) {
    write_text_file(path, R"({"journal_cursor":")" + std::string(n, 'c') + R"("})");
    auto [c, cerr] = CheckpointStore::load(path);
    EXPECT_EQ(bool(cerr), n > kMaxJournalCursor) << n;
    EXPECT_EQ(c->JournalCursor().size(), n > kMaxJournalCursor ? 0 : n) << n;
  }
}

TEST(Checkpoints, TheFirstSaveWritesTheFileEvenWithNothingInIt) {
  TempDir dir;
  const std::string path = dir.file("checkpoint.json");
  auto [s, err] = CheckpointStore::load(path);
  ASSERT_TRUE(s->Save());
  EXPECT_EQ(read_text_file(path), "{}");
}

TEST(Checkpoints, SavesAreWholeEvenWhenTheyOverlap) {
  TempDir dir;
  const std::string path = dir.file("sub/checkpoint.json");
  auto [s, err] = CheckpointStore::load(path);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        s->SetFileCheckpoint("/f" + std::to_string(w), 7, i);
        s->SetJournalCursor("c" + std::to_string(i));
        EXPECT_TRUE(s->Save());
      }
    });
  }
  int reads = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
       std::chrono::steady_clock::now() < until;) {
    if (!fs::exists(path)) continue;
    auto j = Json::parse(read_text_file(path), nullptr, false);
    EXPECT_FALSE(j.is_discarded());
    ++reads;
  }
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The last save holds the last state.
  auto [again, err2] = CheckpointStore::load(path);
  EXPECT_FALSE(err2);
  EXPECT_EQ(again->JournalCursor(), s->JournalCursor());
}

}  // namespace
}  // namespace tamro::logs
