// The file tailer on real files with real inotify and real rotation.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logs/file_tail.h"
#include "logs/logs_test_support.h"

namespace tamro::logs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::TempDir;
using testing::write_text_file;

// Collects what a tailer hands on.
class Lines {
 public:
  LineSink sink() {
    return {[this](std::vector<RawLine>& ls) {
              std::lock_guard lock(mu_);
              for (const auto& l : ls) {
                EXPECT_EQ(l.SourceName, "file");
                lines_.push_back(l.Message);
                starts_.push_back(l.origin.position);
              }
              cv_.notify_all();
            },
            [this](const std::string&) { return held; }, nullptr};
  }
  // Waits (boundedly) until n lines came. Generously: the tailer saves its checkpoint file (with
  // fsync) between reads, which a disk busy with the rest of the suite can hold up for seconds.
  std::vector<std::string> wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return lines_.size() >= n; });
    return lines_;
  }
  std::vector<int64_t> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::optional<int64_t> held;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<int64_t> starts_;
};

class TailerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [s, err] = CheckpointStore::load(dir.file("checkpoint.json"));
    store = s;
  }
  void TearDown() override { stop(); }

  // Runs a tailer of `path` until stop(); returns once it follows the file (its checkpoint is set).
  void start(const std::string& path, bool waitFollowing = true) {
    auto [ctx, cancel] = core::Context::with_cancel(core::Context::background());
    cancel_ = cancel;
    tailer = std::make_unique<FileTailer>(path, store, lines.sink());
    thread_ = std::thread([this, ctx] { tailer->run(ctx); });
    if (!waitFollowing) return;
    for (int i = 0; i < 1000 && !store->fileCheckpoint(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The watch is set up right after the checkpoint is recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  void stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }

  TempDir dir;
  std::shared_ptr<CheckpointStore> store;
  Lines lines;
  std::unique_ptr<FileTailer> tailer;
  std::function<void()> cancel_;
  std::thread thread_;
};

uint64_t inodeOf(const std::string& path) {
  struct stat sb {};
  ::stat(path.c_str(), &sb);
  return sb.st_ino;
}

TEST_F(TailerTest, FirstStartSkipsWhatIsThereAndFollowsAppends) {
  const auto log = dir.file("app.log");
  write_text_file(log, std::string(100000, 'o') + "\nold line\n");
  start(log);
  write_text_file(log, "new 1\r\nnew 2\n\n", true);
  EXPECT_THAT(lines.wait(3), ElementsAre("new 1", "new 2", ""));
  EXPECT_THAT(lines.starts(), ElementsAre(100010, 100017, 100023));
}

TEST_F(TailerTest, RestartResumesAtTheCheckpointOfTheSameFile) {
  const auto log = dir.file("app.log");
  write_text_file(log, "seen\nunseen 1\nunseen 2\n");
  store->SetFileCheckpoint(log, inodeOf(log), 5);
  // Read at once, without waiting for the next write.
  start(log, false);
  EXPECT_THAT(lines.wait(2), ElementsAre("unseen 1", "unseen 2"));
}

TEST_F(TailerTest, ACheckpointBeyondTheEndOrOfAnotherFileStartsAtZero) {
  for (const auto& [inodeDelta, offset] : std::vector<std::pair<int, int64_t>>{{0, 100}, {1, 3}}) {
    TempDir d;
    const auto log = d.file("app.log");
    write_text_file(log, "short\n");
    auto [s, err] = CheckpointStore::load(d.file("cp.json"));
    s->SetFileCheckpoint(log, inodeOf(log) + inodeDelta, offset);
    FileTailer t(log, s, LineSink{[](std::vector<RawLine>&) {}, nullptr, nullptr});
    ASSERT_TRUE(t.openAndCatchUp(false));
    EXPECT_EQ(t.offset(), 0);
  }
}

TEST_F(TailerTest, RotationByRenameReadsTheOldFileToItsEndThenTheNewOneFromItsStart) {
  const auto log = dir.file("app.log");
  write_text_file(log, "");
  // The steps by hand: the line written just before the rename is not lost.
  FileTailer t(log, store, lines.sink());
  ASSERT_TRUE(t.openAndCatchUp(false));
  write_text_file(log, "last of old\npartial", true);
  fs::rename(log, log + ".1");
  write_text_file(log, "first of new\n");
  EXPECT_TRUE(t.drain());
  EXPECT_THAT(lines.wait(2), ElementsAre("last of old", "partial"));
}

TEST_F(TailerTest, RotationByRenameWhileFollowing) {
  const auto log = dir.file("app.log");
  write_text_file(log, "");
  start(log);
  write_text_file(log, "one\n", true);
  lines.wait(1);
  fs::rename(log, log + ".1");
  write_text_file(log, "two\nthree\n");
  EXPECT_THAT(lines.wait(3), ElementsAre("one", "two", "three"));
  write_text_file(log, "four\n", true);
  EXPECT_THAT(lines.wait(4), ElementsAre("one", "two", "three", "four"));
}

TEST_F(TailerTest, TruncationInPlaceStartsOver) {
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy ? "copytruncate" : "truncate to zero");
    TempDir d;
    const auto log = d.file("app.log");
    write_text_file(log, "");
    auto [s, err] = CheckpointStore::load(d.file("cp.json"));
    Lines got;
    auto [ctx, cancel] = core::Context::with_cancel(core::Context::background());
    FileTailer t(log, s, got.sink());
    std::thread th([&, ctx = ctx] { t.run(ctx); });
    for (int i = 0; i < 1000 && !s->fileCheckpoint(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    write_text_file(log, "a fairly long first line before rotation\n", true);
    got.wait(1);
    if (copy) fs::copy_file(log, log + ".1");
    fs::resize_file(log, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    write_text_file(log, "after\n", true);
    EXPECT_THAT(got.wait(2), ElementsAre("a fairly long first line before rotation", "after"));
    cancel();
    th.join();
  }
}

TEST_F(TailerTest, AFileThatAppearsLaterIsReadFromItsStart) {
  const auto log = dir.file("later.log");
  start(log, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  write_text_file(log, "born\nwith lines\n");
  EXPECT_THAT(lines.wait(2), ElementsAre("born", "with lines"));
}

TEST_F(TailerTest, LinesAreNeverSplitAndNeverUnbounded) {
  const auto log = dir.file("app.log");
  write_text_file(log, "");
  start(log);
  write_text_file(log, "hel", true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  write_text_file(log, "lo\n", true);
  EXPECT_THAT(lines.wait(1), ElementsAre("hello"));
  // A line without end comes in pieces of 1 MiB; NUL runs (copytruncate holes) are not text.
  write_text_file(log, std::string(2 * kMaxLinePiece + 10, 'z'), true);
  write_text_file(log, "\n" + std::string(5000, '\0') + "after the hole\n", true);
  auto got = lines.wait(5);
  ASSERT_EQ(got.size(), 5u) << [&] {
    std::string sizes;
    for (const auto& l : got) sizes += std::to_string(l.size()) + " ";
    return "line sizes: " + sizes;
  }();
  EXPECT_EQ(got[1].size(), kMaxLinePiece);
  EXPECT_EQ(got[2].size(), kMaxLinePiece);
  EXPECT_EQ(got[3], std::string(10, 'z'));
  EXPECT_EQ(got[4], "after the hole");
  // A long line read together with its newline (the piece's end falls inside one read) too.
  write_text_file(log, "ab\n" + std::string(kMaxLinePiece + 10, 'y') + "\n", true);
  got = lines.wait(8);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[5], "ab");
  EXPECT_EQ(got[6], std::string(kMaxLinePiece, 'y'));
  EXPECT_EQ(got[7], std::string(10, 'y'));
}

TEST_F(TailerTest, TheCheckpointNeverPassesALineStillHeld) {
  const auto log = dir.file("app.log");
  write_text_file(log, "");
  FileTailer t(log, store, lines.sink());
  ASSERT_TRUE(t.openAndCatchUp(false));
  write_text_file(log, "one\ntwo\nthree\n", true);
  t.drain();
  lines.held = 4;  // "two" is still in memory somewhere in the pipeline
  t.recordCheckpoint();
  EXPECT_EQ(store->fileCheckpoint(log)->Offset, 4);
  lines.held.reset();
  t.recordCheckpoint();
  EXPECT_EQ(store->fileCheckpoint(log)->Offset, 14);
  auto [reloaded, err] = CheckpointStore::load(store->path());
  EXPECT_EQ(reloaded->fileCheckpoint(log), (FileCheckpoint{inodeOf(log), 14}));
}

}  // namespace
}  // namespace tamro::logs
