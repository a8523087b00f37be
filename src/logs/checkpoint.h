// How far each source has read: the journal cursor and, per tailed file, its inode and offset.
// Kept in one JSON file shared by all sources.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"

namespace tamro::logs {

// Longer journal cursors are not kept: journalctl takes the cursor back as one argument.
inline constexpr size_t kMaxJournalCursor = 4096;

struct FileCheckpoint {
  uint64_t Inode = 0;
  int64_t Offset = 0;
  bool operator==(const FileCheckpoint&) const = default;
};

struct CheckpointState {
  std::string JournalCursor;
  std::map<std::string, FileCheckpoint> Files;
};

class CheckpointStore {
 public:
  // A missing file is an empty state without error. Unreadable or undecodable content is returned as
  // the error together with the store, which keeps whatever could be decoded.
  static std::pair<std::shared_ptr<CheckpointStore>, std::optional<core::Error>> load(std::string path);

  std::string JournalCursor();
  void SetJournalCursor(std::string cursor);
  std::optional<FileCheckpoint> fileCheckpoint(const std::string& path);
  void SetFileCheckpoint(const std::string& path, uint64_t inode, int64_t offset);
  // Writes the whole state to a temporary file beside the target and renames it over, one save at a
  // time, so the file is always whole (and a later snapshot is never overwritten by an earlier one).
  core::Status Save();

  const std::string& path() const { return path_; }

 private:
  explicit CheckpointStore(std::string path) : path_(std::move(path)) {}
  std::string path_;
  std::mutex mu_;       // the state
  std::mutex saveMu_;   // one save at a time
  CheckpointState state_;
  uint64_t version_ = 0;       // bumped by every change
  // What the file holds; none at first, so the first save writes the file even with nothing to say.
  std::optional<uint64_t> savedVersion_;
};

}  // namespace tamro::logs
