// The file source: follows one log file through inotify on its directory, from its checkpoint, across
// rotation by rename and by truncation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "logs/checkpoint.h"
#include "logs/sink.h"

namespace tamro::logs {

// Lines longer than this are handed on in pieces of this size.
inline constexpr size_t kMaxLinePiece = size_t{1} << 20;
// A last line without its newline waits this long for the rest before it is handed on as it is.
inline constexpr std::chrono::seconds kPartialLineWait{5};

class FileTailer {
 public:
  FileTailer(std::string path, std::shared_ptr<CheckpointStore> checkpoint, LineSink sink);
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
  // Reads to the end of the open file. True when the path now names another file (or none).
  bool drain();
  void closeFile();
  // Records the position of the last line safely handed on and saves the checkpoint file.
  void recordCheckpoint();

  int64_t offset() const { return offset_; }

  std::function<bool(const core::Context&, std::chrono::nanoseconds)> sleep;

 private:
  void handOn(std::string_view text, int64_t start);
  void handOnPartial();
  // Hands on pieces of kMaxLinePiece bytes of what is held plus `text` while that is more than
  // `keep` bytes, taking them from the front of `text`.
  void handOnPieces(std::string_view& text, size_t keep);
  void consume(std::string_view data);

  // Hands on the lines collected so far.
  void deliver();

  std::string path_;
  const std::string* source_;  // "file:" + path
  std::vector<RawLine> pending_;  // lines read, not yet handed on
  std::string dir_, base_;
  std::shared_ptr<CheckpointStore> checkpoint_;
  LineSink sink_;
  int fd_ = -1;
  int64_t offset_ = 0;  // end of the last line handed on
  uint64_t inode_ = 0;
  std::string partial_;  // read beyond offset_, waiting for its newline
  Time partialAt_;
  Time readAt_;
};

}  // namespace tamro::logs
