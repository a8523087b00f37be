// The file source: follows one log file through inotify on its directory, from its checkpoint, across
// rotation by rename and by truncation. A file rotated by rename is still read while its writer goes
// on writing to it (until the application reopens its log), and let go once it has been quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "logs/checkpoint.h"
#include "logs/file_watch.h"
#include "logs/sink.h"

namespace tamro::logs {

// Lines longer than this are handed on in pieces of this size.
inline constexpr size_t kMaxLinePiece = size_t{1} << 20;
// A last line without its newline waits this long for the rest before it is handed on as it is.
inline constexpr std::chrono::seconds kPartialLineWait{5};
// A file rotated away by rename is let go once nothing was written to it for this long.
inline constexpr std::chrono::seconds kRotatedQuietPeriod{5};

class FileTailer {
 public:
  // Tailers of one collector share one `watcher`; without one, the tailer makes its own when it
  // first waits.
  FileTailer(std::string path, std::shared_ptr<CheckpointStore> checkpoint, LineSink sink,
             std::shared_ptr<FileWatcher> watcher = nullptr);
  ~FileTailer();

  // Until the context ends: open, follow, and open again after rotation or errors.
  void run(const core::Context& ctx);

  // The steps of run, for tests.
  // Opens the file at its starting position: the checkpoint's offset for the same inode (0 when the
  // file is now shorter, or is another file), else its end — or its beginning when the file
  // `appeared` after the tailer started. Nothing is read yet.
  core::Status openAndCatchUp(bool appeared);
  // True when the file should be opened (again), false when the context ended.
  bool waitForCreate(const core::Context& ctx);
  // Reads what is there, then follows notifications until the file is rotated away (read to its
  // end first), the watch fails, or the context ends.
  core::Status watch(const core::Context& ctx);
  // Reads to the end of the open file. True when the path now names another file (or none): the
  // file is then kept as the rotated one, still read until it has been quiet (see serviceRotated).
  bool drain();
  void closeFile();
  // Reads what was written to the rotated file; lets it go (with its unterminated last line) once it
  // has been quiet for kRotatedQuietPeriod, or at once when `release`.
  void serviceRotated(bool release = false);
  bool draining() const { return rotated_.fd >= 0; }
  // Records the position of the last line safely handed on and saves the checkpoint file.
  void recordCheckpoint();

  int64_t offset() const { return cur_.offset; }

  core::SleepFn sleep;

 private:
  // One open file and how far it was read.
  struct OpenFile {
    int fd = -1;
    int64_t offset = 0;  // end of the last line handed on
    uint64_t inode = 0;
    std::string partial;  // read beyond offset, waiting for its newline
    Time partialAt;
    const std::string* source = nullptr;
    void close();
  };

  void handOn(OpenFile& f, std::string_view text, int64_t start);
  void handOnPartial(OpenFile& f);
  // Hands on pieces of kMaxLinePiece bytes of what is held plus `text` while that is more than
  // `keep` bytes, taking them from the front of `text`.
  void handOnPieces(OpenFile& f, std::string_view& text, size_t keep);
  void consume(OpenFile& f, std::string_view data);
  // Reads `f` to its end; true when anything was read.
  bool readToEnd(OpenFile& f);
  // The current file was rotated away: keep reading it as the rotated one.
  void retire();
  FileWatcher::Listener& listener(const core::Context& ctx);
  // The wait's end: `until`, or earlier when the rotated file is due to be let go.
  std::chrono::steady_clock::time_point waitUntil(std::chrono::steady_clock::time_point until) const;
  // Waits `d` while still reading the rotated file; false when the context ended.
  bool pause(const core::Context& ctx, std::chrono::nanoseconds d);

  // Hands on the lines collected so far.
  void deliver();

  std::string path_;
  std::vector<RawLine> pending_;  // lines read, not yet handed on
  std::string dir_, base_;
  std::shared_ptr<CheckpointStore> checkpoint_;
  LineSink sink_;
  OpenFile cur_;      // the file at the path; its source is "file:" + path
  OpenFile rotated_;  // the file rotated away, still read; its own source, outside the checkpoint
  std::chrono::steady_clock::time_point rotatedActiveAt_;
  Time readAt_;
  int openErrno_ = 0;  // of the last failed open
  std::shared_ptr<FileWatcher> watcher_;
  std::unique_ptr<FileWatcher::Listener> listener_;
};

}  // namespace tamro::logs
