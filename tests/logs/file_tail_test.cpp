// The file tailer on real files with real inotify and real rotation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/log.h"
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
  EXPECT_TRUE(t.draining());
  // The writer may still finish its line in the rotated file; once let go, what is there is sent.
  t.serviceRotated(true);
  EXPECT_FALSE(t.draining());
  EXPECT_THAT(lines.wait(2), ElementsAre("last of old", "partial"));
}

// logrotate renames the file and the application reopens its log only later (postrotate): what it
// writes to the renamed file meanwhile still counts.
TEST_F(TailerTest, RotationByRenameKeepsReadingTheOldFileWhileItsWriterGoesOn) {
  const auto log = dir.file("app.log");
  write_text_file(log, "");
  start(log);
  const int writer = ::open(log.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  auto say = [&](std::string_view s) { ASSERT_EQ(::write(writer, s.data(), s.size()), ssize_t(s.size())); };
  say("before\n");
  lines.wait(1);
  fs::rename(log, log + ".1");
  write_text_file(log, "new file\n");
  // Once the new file's line came, the tailer has noticed the rename and follows the new file.
  EXPECT_THAT(lines.wait(2), ElementsAre("before", "new file"));
  say("late 1\nlate ");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  say("2\n");
  EXPECT_THAT(lines.wait(4), ElementsAre("before", "new file", "late 1", "late 2"));
  ::close(writer);
  write_text_file(log, "new again\n", true);
  EXPECT_THAT(lines.wait(5), ElementsAre("before", "new file", "late 1", "late 2", "new again"));
}

// The boundary of resuming: a checkpoint exactly at the end of the file is where reading goes on
// (an off-by-one would send the whole file again).
TEST_F(TailerTest, ACheckpointExactlyAtTheEndSendsNothingAgain) {
  const auto log = dir.file("app.log");
  write_text_file(log, "one\ntwo\n");
  store->SetFileCheckpoint(log, inodeOf(log), 8);
  FileTailer t(log, store, lines.sink());
  ASSERT_TRUE(t.openAndCatchUp(false));
  EXPECT_EQ(t.offset(), 8);
  EXPECT_FALSE(t.drain());
  write_text_file(log, "three\n", true);
  EXPECT_FALSE(t.drain());
  EXPECT_THAT(lines.wait(1), ElementsAre("three"));
}

// The other boundary: a saved offset of 0 is a good checkpoint (the file is read from its start), not
// an entry to throw away (which would skip to the end).
TEST_F(TailerTest, ASavedCheckpointAtOffsetZeroIsKept) {
  const auto log = dir.file("app.log");
  write_text_file(log, "one\ntwo\n");
  write_text_file(store->path(), R"({"files":{")" + log + R"(":{"inode":)" + std::to_string(inodeOf(log)) + R"(,"offset":0}}})");
  auto [loaded, err] = CheckpointStore::load(store->path());
  EXPECT_FALSE(err) << err->message();
  EXPECT_EQ(loaded->fileCheckpoint(log), (FileCheckpoint{inodeOf(log), 0}));
  FileTailer t(log, loaded, lines.sink());
  ASSERT_TRUE(t.openAndCatchUp(false));
  EXPECT_EQ(t.offset(), 0);
  t.drain();
  EXPECT_THAT(lines.wait(2), ElementsAre("one", "two"));
}

// The agent runs as root in directories that belong to applications: a link there is followed only
// when root (or the agent's own user) made it, wherever it sits in the path; otherwise nothing of
// its target is read.
TEST_F(TailerTest, ALinkOwnedByAnotherUserIsNotFollowed) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to give a link to another user";
  const auto secret = dir.file("secret");
  write_text_file(secret, "root only\n");
  fs::create_directory(dir.file("real"));
  write_text_file(dir.file("real/app.log"), "in the real dir\n");
  const uid_t other = 4242;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // link -> target, first is the path
    std::vector<uid_t> owners;
    std::string path;
    bool followed;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"root's link", {{"a.log", secret}}, {0}, "a.log", true, "root only"},
      {"another user's link", {{"b.log", secret}}, {other}, "b.log", false, ""},
      {"root's link to another user's link", {{"c.log", dir.file("c2.log")}, {"c2.log", secret}}, {0, other}, "c.log", false, ""},
      {"another user's relative link", {{"d.log", "secret"}}, {other}, "d.log", false, ""},
      {"another user's link to a directory", {{"dirlink", dir.file("real")}}, {other}, "dirlink/app.log", false, ""},
      {"root's link to a directory", {{"rootdir", "real"}}, {0}, "rootdir/app.log", true, "in the real dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.links.size(); ++i) {
      const auto link = dir.file(c.links[i].first);
      fs::create_symlink(c.links[i].second, link);
      ASSERT_EQ(::lchown(link.c_str(), c.owners[i], c.owners[i]), 0);
    }
    Lines got;
    FileTailer t(dir.file(c.path), store, got.sink());
    auto st = t.openAndCatchUp(true);
    EXPECT_EQ(bool(st), c.followed);
    if (!c.followed) {
      EXPECT_THAT(st.error().message(), ::testing::HasSubstr("is owned by uid 4242, not followed"));
      continue;
    }
    t.drain();
    EXPECT_THAT(got.wait(1), ElementsAre(c.content));
  }
  // Followed as usual, such a path gets an error event and nothing of its target, even as it grows.
  std::mutex mu;
  std::vector<Json> events;
  runtime::set_log_sink([&](std::string_view l) {
    std::lock_guard lock(mu);
    events.push_back(Json::parse(l));
  });
  start(dir.file("b.log"), false);
  auto logged = [&] {
    std::lock_guard lock(mu);
    return !events.empty();
  };
  for (int i = 0; i < 1000 && !logged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  write_text_file(secret, "more\n", true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop();
  runtime::set_log_sink(nullptr);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["message"], "file_tailer_open_failed");
  EXPECT_EQ(events[0]["level"], "ERROR");
  EXPECT_EQ(events[0]["path"], dir.file("b.log"));
  EXPECT_TRUE(lines.wait(0).empty());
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
