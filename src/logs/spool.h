// The log spool: events appended to segment files on disk, read back oldest first in batches, and
// deleted once the backend accepted them. Survives backend outages and restarts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
  // Where each entry ends in `entries`, and how many entries the segments up to each path hold, so
  // that the batch can be sent in parts and its segments let go as the parts are accepted.
  std::vector<size_t> ends;
  std::vector<size_t> segmentEnds;
};

class Spool {
 public:
  // "segments" below `dir` is created with mode 0700. Segments close at `segmentMB` MiB or
  // `closeBytes`, whichever is smaller. A segment left open by an earlier run is closed now, so that
  // it is shipped like the others. Error: "create log spool dir: %w".
  static core::Result<std::unique_ptr<Spool>> newSpool(const std::string& dir, int64_t maxMB, int64_t segmentMB,
                                                       int64_t closeBytes = kBatchSegmentBytes);
  ~Spool();

  // Adds the entry to the active segment. Refused when the spool holds its size limit (ordinary
  // events) or twice that (severe events too), or when the entry cannot be written.
  //
  // Segments this spool makes are kept in memory (two of them) and reach the disk only
  // when Persist asks for it (before a source records a checkpoint), when memory is short, or at
  // the end: a segment sent before that never costs a file. A crash loses nothing by it, since a
  // source's checkpoint never passes a line that is only in memory.
  bool Write(bool highPriority, const LogEvent& e);
  // Writes every segment held only in memory to disk; a failed write is cut back to the last whole
  // line. Returns how many events were lost (to failed writes) since the last call.
  size_t Persist();
  // How many events were lost to failed writes since the last call, without writing.
  size_t takeLost();
  // Whether the segments kept in memory leave no room for another: the next one to close would go
  // to disk.
  bool memoryFull();
  // Whether a segment was closed since the last batch was taken (one is waiting to be sent).
  bool segmentWaiting() const { return segmentWaiting_.load(std::memory_order_relaxed); }

  // Closes the active segment when it holds data (unless !closeActive), then takes whole segments,
  // oldest first, until at least maxEvents entries (500 when below 1) are collected, appending them
  // to `b` (whose buffer is reused from batch to batch; count, paths and skipped start again).
  core::Status NextBatch(int64_t maxEvents, Batch& b, bool closeActive = true);
  // Deletes the batch's segments.
  void Acknowledge(const Batch& b);
  void Acknowledge(std::span<const std::string> paths);
  // (bytes held, percent of the limit).
  std::pair<int64_t, double> Usage();

  // The clock that spaces the reports of events dropped at the size limit.
  std::function<std::chrono::steady_clock::time_point()> steadyNow = std::chrono::steady_clock::now;

 private:
  // A closed segment this spool made, with its lines (shared, so that a batch copies them without
  // the lock).
  struct KeptSegment {
    std::string name;
    std::shared_ptr<const std::string> lines;
    size_t count = 0;
    bool onDisk = false;
  };

  Spool(std::string dir, int64_t maxBytes, int64_t segmentBytes, int64_t closeBytes);
  void startSegment();
  // Writes what the active segment holds beyond written_ (opening its file first if need be).
  void writeActive();
  void closeActiveSegment();
  // Writes a kept segment to its file; false (and its events counted lost) when that fails.
  bool writeKept(KeptSegment& k);
  // Appends the kept copy of segment `name` to the batch, when there is one.
  bool appendKept(const std::string& name, Batch& b);
  // Counts an event refused for the size limit and reports it, at once for the first of a run of
  // refusals and then at most once a minute with how many were refused since.
  void reportFull(bool ceiling, int64_t held);
  int64_t diskUsage() const;

  std::string dir_;
  int64_t maxBytes_;
  int64_t segmentBytes_;  // the size at which a segment closes (above 0)
  int64_t maxSegmentRead_;  // a larger file in the directory is left unread
  std::mutex mu_;
  // The active segment: none while activeName_ is empty; its file is made at its first write.
  std::string activeName_;
  int activeFd_ = -1;
  int64_t activeBytes_ = 0;   // all its bytes
  int64_t activeEvents_ = 0;  // all its entries
  int64_t diskBytes_ = 0;     // of those, on disk
  // Its lines: all of them while it is small enough to keep (kept_), else only those not on disk.
  // buffer_[written_..] is not on disk yet and holds unwrittenEvents_ entries.
  std::string buffer_;
  size_t written_ = 0;
  bool kept_ = true;
  int64_t unwrittenEvents_ = 0;
  std::vector<KeptSegment> keptSegments_;  // oldest first
  size_t keptBytes_ = 0;
  int64_t totalBytes_ = 0;  // in memory and on disk
  int64_t lastSegmentNano_ = 0;
  size_t lost_ = 0;
  std::atomic<bool> segmentWaiting_{false};
  // Events refused for the size limit since the last report, and when that report was made (none
  // while the spool is under its limit).
  size_t fullDrops_ = 0;
  std::optional<std::chrono::steady_clock::time_point> fullReportedAt_;
};

}  // namespace tamro::logs
