// The log spool: events appended to segment files on disk, read back oldest first in batches, and
// deleted once the backend accepted them. Survives backend outages and restarts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "logs/event.h"

namespace tamro::logs {

// Lines read back longer than this are skipped.
inline constexpr size_t kMaxSpoolLine = size_t{1} << 20;
// Segments close at this size at the latest (or the configured segment size when smaller), so that
// a batch, taken as whole segments, stays near half a MiB however fast lines arrive.
inline constexpr int64_t kBatchSegmentBytes = 512 << 10;

// Entries of whole segments, ready to send: `entries` is the comma-separated list of their JSON
// objects exactly as stored, after whatever the caller put there first (the document's head).
struct Batch {
  std::string entries;
  size_t count = 0;
  std::vector<std::string> paths;  // the segments it was read from
  size_t skipped = 0;              // lines that were not a whole entry (or too long), dropped with them
};

class Spool {
 public:
  // "segments" below `dir` is created with mode 0700. Segments close at `segmentMB` MiB or
  // `closeBytes`, whichever is smaller. A segment left open by an earlier run is closed now, so that
  // it is shipped like the others. Error: "create log spool dir: %w".
  static core::Result<std::unique_ptr<Spool>> newSpool(const std::string& dir, int64_t maxMB, int64_t segmentMB,
                                                       int64_t closeBytes = kBatchSegmentBytes);
  ~Spool();

  // Buffers the entry for the active segment. Refused when the spool holds its size limit (ordinary
  // events) or twice that (severe events too), or when the entry cannot be written.
  bool Write(bool highPriority, const LogEvent& e);
  // Writes what Write buffered; a failed write is cut back to the last whole line. Returns how many
  // buffered events were lost since the last call.
  size_t Flush();
  // Whether a segment was closed since the last batch was taken (one is waiting to be sent).
  bool segmentWaiting() const { return segmentWaiting_.load(std::memory_order_relaxed); }

  // Closes the active segment when it holds data (unless !closeActive), then takes whole segments,
  // oldest first, until at least maxEvents entries (500 when below 1) are collected, appending them
  // to `b` (whose buffer is reused from batch to batch; count, paths and skipped start again).
  core::Status NextBatch(int64_t maxEvents, Batch& b, bool closeActive = true);
  // Deletes the batch's segments.
  void Acknowledge(const Batch& b);
  // (bytes held, percent of the limit).
  std::pair<int64_t, double> Usage();

 private:
  Spool(std::string dir, int64_t maxBytes, int64_t segmentBytes, int64_t closeBytes);
  core::Status ensureActiveSegment();
  void closeActiveSegment();
  // Appends the kept copy of segment `name` to the batch, when there is one.
  bool appendKept(const std::string& name, Batch& b);
  // Writes the buffer out; the events of a failed write are added to lost_.
  void flushLocked();
  int64_t diskUsage() const;

  std::string dir_;
  int64_t maxBytes_;
  int64_t segmentBytes_;  // the size at which a segment closes
  int64_t maxSegmentRead_;  // a larger file in the directory is left unread
  std::mutex mu_;
  int activeFd_ = -1;
  std::string activePath_;
  int64_t activeSize_ = 0;    // bytes of the active segment on disk
  int64_t activeEvents_ = 0;  // entries of the active segment on disk
  // The active segment's lines: all of them while it is small enough to keep (kept_), else only the
  // ones not yet written. buffer_[written_..] is not on disk yet.
  std::string buffer_;
  size_t written_ = 0;
  bool kept_ = true;
  int64_t bufferedEvents_ = 0;
  // Closed segments this spool wrote, kept in memory until they are sent, so that a batch is built
  // without reading back and checking what the spool itself wrote a moment ago.
  struct KeptSegment {
    std::string name;
    std::shared_ptr<const std::string> lines;  // shared, so that a batch copies them without the lock
    size_t count = 0;
  };
  std::vector<KeptSegment> keptSegments_;
  size_t keptBytes_ = 0;
  int64_t totalBytes_ = 0;
  int64_t lastSegmentNano_ = 0;
  size_t lost_ = 0;
  std::atomic<bool> segmentWaiting_{false};
  bool ceilingReported_ = false;
};

}  // namespace tamro::logs
