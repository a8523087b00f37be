// The log collector: every line from the journal and the tailed files goes through one pipeline
// (multi-line grouping, normalising, redaction, truncation, filters, deduplication) into the log
// spool, from which a flush loop ships batches to the backend.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/sender.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/records.h"
#include "logs/checkpoint.h"
#include "logs/deduplicator.h"
#include "logs/event.h"
#include "logs/filters.h"
#include "logs/multiline.h"
#include "logs/normalizer.h"
#include "core/redact.h"
#include "logs/sink.h"
#include "logs/spool.h"

namespace tamro::logs {

// A batch is sent in parts of at most this many bytes (a common proxy's default body limit); an
// entry larger than that goes alone.
inline constexpr size_t kMaxBatchBody = size_t{1} << 20;

// statsCounters
struct StatsCounters {
  uint64_t received = 0;
  uint64_t sent = 0;
  uint64_t dropped = 0;
  uint64_t deduplicated = 0;
  uint64_t batchFailures = 0;
};

class Collector {
 public:
  // The checkpoint store (a load error is logged as "log_checkpoint_load_failed") and the log spool
  // (its error fails New) under logs.spool.dir, then the pipeline's stages from the section.
  static core::Result<std::unique_ptr<Collector>> New(const std::string& projectID, const std::string& agentID,
                                                      const std::string& hostname, const std::string& environment,
                                                      const config::LogsConfig& cfg,
                                                      std::shared_ptr<backend::Sender> sender);

  // Runs the journal reader, one tailer per file and the flush loop until the context ends; nothing
  // when log collection is off.
  void Start(const core::Context& ctx);

  // The single entry point of every source: a source's lines of one read, in order, under one hold
  // of the lock (moved from). Safe from several threads.
  void handleRawLines(std::vector<RawLine>& lines);
  // The sink sources are given.
  LineSink sink();
  // See LineSink::heldFrom. Writes out what the spool holds only in memory first.
  std::optional<int64_t> heldFrom(const std::string& source);

  // One pass of the flush loop's two timers (tests drive them directly).
  void sweep(Time now);
  void flushTick(const core::Context& ctx);
  // Sends batches until the spool is empty or a send fails. The active segment is closed for the
  // first batch only when `closeActive`: otherwise (and for the batches after the first) only
  // segments that filled up are sent, so that a burst is not cut into many small segments.
  //
  // A batch goes in parts of at most kMaxBatchBody bytes. A part the backend refuses as too large
  // (413) is halved; one it refuses as bad (400, 422) is halved until the refused entry stands alone,
  // which is then dropped (counted and logged) so that it cannot hold back what follows. Any other
  // failure leaves the rest of the batch for the next tick, where it goes on from the part that failed.
  void flushSpool(const core::Context& ctx, bool closeActive = true);
  void runFlushLoop(const core::Context& ctx);

  // The counters as metric samples.
  std::vector<core::MetricSample> Stats();
  StatsCounters counters();

  std::shared_ptr<CheckpointStore> checkpoint() const { return checkpoint_; }
  Spool& spool() { return *spool_; }

  // The clock of the pipeline (read times, sweeps, the token bucket).
  std::function<Time()> now = Time::now;
  // How long after a send began a source may wait for it (see waitForRoom).
  std::chrono::milliseconds roomWait{250};

 private:
  Collector(const config::LogsConfig& cfg, Identity identity, std::shared_ptr<backend::Sender> sender,
            std::shared_ptr<CheckpointStore> checkpoint, std::unique_ptr<Spool> spool);
  // A source that reads faster than the backend takes batches waits for the send under way (at most
  // roomWait from its start) rather than have the spool write to disk what the source still holds
  // in its file or the journal, and read it back.
  void waitForRoom();
  void setSending(bool sending);
  void handleRawLineLocked(RawLine line);
  void processFlushedLocked(RawLine line);
  void enqueueLocked(const LogEvent& e);
  // Sends the parts of the batch at hand from entry done_ on; false when a send failed (the rest is
  // kept for the next tick).
  bool shipPending(const core::Context& ctx);
  // Lets go of the segments whose entries have all been dealt with; the caller holds mu_.
  void acknowledgeDoneLocked();

  config::LogsConfig cfg_;
  Identity identity_;
  std::shared_ptr<backend::Sender> sender_;
  std::shared_ptr<CheckpointStore> checkpoint_;
  MultilineBuffer multiline_;
  Normalizer normalizer_;
  core::Redactor redactor_;
  // The token bucket's clock: read once per hold of the lock, as the lines of one read arrive
  // together (and a clock read per line costs more than the rest of the bucket).
  Time clockAt_ = Time::now();
  Filters filters_;
  Deduplicator deduplicator_;
  std::unique_ptr<Spool> spool_;
  std::mutex mu_;
  StatsCounters stats_;
  std::string key_;  // scratch: the source key of the line at hand
  Batch batch_;      // the flush loop's batch; its buffer is kept for the next one
  // The batch is still being sent: entries before done_ were accepted or dropped, segments before
  // acked_ deleted. The next part holds at most span_ entries (halved at each refusal) and
  // bodyLimit_ bytes (lowered when the backend found a part too large).
  bool pending_ = false;
  size_t headBytes_ = 0;
  size_t done_ = 0;
  size_t acked_ = 0;
  size_t span_ = SIZE_MAX;
  size_t bodyLimit_ = kMaxBatchBody;
  std::string part_;  // the document of a part that is not the whole batch

  std::mutex roomMu_;
  std::condition_variable room_;
  bool sending_ = false;
  std::chrono::steady_clock::time_point sendStarted_;

  // Wakes the flush loop as soon as a whole segment waits, not only at its tick.
  std::mutex wakeMu_;
  std::condition_variable wake_;
  bool wakeRequested_ = false;
};

}  // namespace tamro::logs
