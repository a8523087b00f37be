/*
 * Collects raw lines from the journal reader and the file tailers and runs them through multiline
 * grouping, normalization, redaction, truncation, filtering and optional deduplication. The lines
 * that survive go into a spool, and a flush loop ships the spool to the backend in batches. Source
 * threads call in through the LineSink that sink() returns. mu_ guards the pipeline and the
 * counters; roomMu_ holds sources back while a send runs and the spool's memory is full; wakeMu_
 * lets a waiting segment wake the flush loop early. A spool segment is acknowledged only after
 * every entry in it has been sent or given up.
 */
#include "logs/collector.h"

#include <thread>

#include "backend/endpoints.h"
#include "config/defaults.h"
#include "runtime/log.h"
#include "logs/file_tail.h"
#include "logs/journal.h"

namespace tamro::logs {

core::Result<std::unique_ptr<Collector>> Collector::New(const std::string& projectID, const std::string& agentID,
                                                        const std::string& hostname, const std::string& environment,
                                                        const config::LogsConfig& cfg,
                                                        std::shared_ptr<backend::Sender> sender) {
  // A checkpoint load error is only logged; the store is used with whatever decoded.
  auto [checkpoint, err] = CheckpointStore::load(cfg.spool.dir + "/checkpoint.json");
  if (err) runtime::Error("log_checkpoint_load_failed", err);
  auto spool = Spool::newSpool(cfg.spool.dir, cfg.spool.max_size_mb, cfg.spool.segment_size_mb);
  if (!spool) return core::fail(spool.error());
  return std::unique_ptr<Collector>(new Collector(cfg, Identity{projectID, agentID, hostname, environment},
                                                  std::move(sender), std::move(checkpoint), std::move(*spool)));
}

Collector::Collector(const config::LogsConfig& cfg, Identity identity, std::shared_ptr<backend::Sender> sender,
                     std::shared_ptr<CheckpointStore> checkpoint, std::unique_ptr<Spool> spool)
    : cfg_(cfg),
      identity_(identity),
      sender_(std::move(sender)),
      checkpoint_(std::move(checkpoint)),
      multiline_(cfg.multiline.max_lines, cfg.multiline.max_bytes_kb, cfg.multiline.timeout_seconds),
      normalizer_(std::move(identity)),
      redactor_(cfg.redaction.enabled),
      filters_(cfg.limits, cfg.minimum_severity, [this] { return clockAt_; }),
      deduplicator_(cfg.deduplication.enabled, cfg.deduplication.window_seconds),
      spool_(std::move(spool)) {}

void Collector::waitForRoom() {
  std::unique_lock lock(roomMu_);
  // There is room when no send is running or the spool's memory still has space, and the wait ends
  // at roomWait after the send began, even with no room.
  auto room = [this] { return !sending_ || !spool_->memoryFull(); };
  if (!room()) room_.wait_until(lock, sendStarted_ + roomWait, room);
}

void Collector::handleRawLines(std::vector<RawLine>& lines) {
  waitForRoom();
  std::lock_guard lock(mu_);
  // Set once per call under mu_; the filters read it through the clock lambda given in the
  // constructor.
  clockAt_ = now();
  for (auto& l : lines) handleRawLineLocked(std::move(l));
}

void Collector::handleRawLineLocked(RawLine line) {
  stats_.received += 1;
  // key points at key_ for journal and plain file lines, rebuilt in place to reuse its buffer,
  // e.g. "journald:nginx.service" or "journald:_default"; a line with an origin source uses that
  // string instead.
  const std::string* key = &key_;
  if (line.Journal) {
    key_ = "journald:";
    auto unit = line.Journal->find("_SYSTEMD_UNIT");
    if (unit != line.Journal->end() && unit->is_string() && !unit->get_ref<const std::string&>().empty()) {
      key_ += unit->get_ref<const std::string&>();
    } else {
      key_ += "_default";
    }
  } else if (line.origin.source) {
    key = line.origin.source;  // a file's checkpoint source is "file:" + its path too
  } else {
    key_ = "file:";
    key_ += line.FilePath;
  }
  const Time t = line.ReadAt;
  // Feed returns a finished group when this line completes the previous one under the same key.
  if (auto done = multiline_.Feed(*key, t, std::move(line))) processFlushedLocked(std::move(*done));
}

void Collector::processFlushedLocked(RawLine line) {
  LogEvent e = normalizer_.Normalize(std::move(line));
  redactor_.RedactInPlace(e.Message);
  filters_.truncateInPlace(e.Message);
  if (!filters_.Allow(e)) {
    stats_.dropped += 1;
    return;
  }
  // The fingerprint is taken after redaction and truncation, so messages that differ only in
  // masked parts count as duplicates.
  e.Fingerprint = Fingerprint(e, e.messagePlain);
  if (!deduplicator_.Enabled()) {
    enqueueLocked(e);
    return;
  }
  // A true result means the event merged into an entry already held; otherwise it is held as a new
  // entry, and any entries over the deduplicator's limit go to the spool now.
  if (deduplicator_.Add(std::move(e))) {
    stats_.deduplicated += 1;
    return;
  }
  while (const LogEvent* old = deduplicator_.ReleaseOneOverLimit()) enqueueLocked(*old);
}

void Collector::enqueueLocked(const LogEvent& e) {
  // The severity picks the spool's priority lane; a refused write counts as dropped.
  if (!spool_->Write(isHighPriority(e.Severity), e)) stats_.dropped += 1;
  if (spool_->segmentWaiting()) {
    std::lock_guard lock(wakeMu_);
    // wakeRequested_ merges repeat notifications until the flush loop takes the flag.
    if (!wakeRequested_) {
      wakeRequested_ = true;
      wake_.notify_one();
    }
  }
}

std::optional<int64_t> Collector::heldFrom(const std::string& source) {
  std::lock_guard lock(mu_);
  // What the spool holds only in memory goes to disk now, so that the checkpoint may pass it.
  stats_.dropped += spool_->Persist();
  std::optional<int64_t> held;
  auto visit = [&](const LineOrigin& o) {
    // Keeps the smallest position still held back for this source in multiline groups or
    // deduplication; nullopt means nothing from it is held.
    if (o.from(source) && (!held || o.position < *held)) held = o.position;
  };
  multiline_.forEachHeld(visit);
  deduplicator_.forEachHeld(visit);
  return held;
}

LineSink Collector::sink() {
  return LineSink{[this](std::vector<RawLine>& lines) { handleRawLines(lines); },
                  [this](const std::string& source) { return heldFrom(source); },
                  [this] {
                    // Third callback: a source reports a line it had to drop itself.
                    std::lock_guard lock(mu_);
                    stats_.dropped += 1;
                  }};
}

void Collector::sweep(Time t) {
  std::lock_guard lock(mu_);
  clockAt_ = t;
  for (auto& line : multiline_.FlushTimedOut(t)) processFlushedLocked(std::move(line));
  for (const auto& e : deduplicator_.SweepExpired(t)) enqueueLocked(e);
  // Adds the losses the spool has noted since the last call.
  stats_.dropped += spool_->takeLost();
}

void Collector::flushTick(const core::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // Every held duplicate entry leaves at each flush tick, whatever its window.
    for (const auto& e : deduplicator_.FlushAll()) enqueueLocked(e);
    stats_.dropped += spool_->takeLost();
  }
  flushSpool(ctx);
}

void Collector::flushSpool(const core::Context& ctx, bool closeActive) {
  // Batch after batch while the backend takes them, so that a burst is not shipped at one batch
  // per tick.
  while (!ctx.done()) {
    if (!pending_) {
      // The document is built in place around the entries: one buffer, kept from batch to batch.
      Batch& batch = batch_;
      // The head is {"agent_id":"…","entries":[ and headBytes_ records its length so that parts
      // can copy it.
      batch.entries = "{\"agent_id\":";
      core::append_json_string(batch.entries, identity_.AgentID);
      batch.entries += ",\"entries\":[";
      headBytes_ = batch.entries.size();
      // std::exchange passes closeActive to the first NextBatch of this call only; later batches
      // in the same loop get false.
      if (auto st = spool_->NextBatch(cfg_.batching.max_events, batch, std::exchange(closeActive, false)); !st) {
        runtime::Error("log_spool_read_failed", st.error());
        return;
      }
      // A batch with no segment paths means the spool had nothing to send.
      if (batch.paths.empty()) return;
      pending_ = true;
      done_ = acked_ = 0;
      // SIZE_MAX means no cap on the entry count of the next part.
      span_ = SIZE_MAX;
    }
    // On failure pending_ stays true, so the next call resumes this batch at done_ without reading
    // the spool again.
    if (!shipPending(ctx)) return;
    std::lock_guard lock(mu_);
    // Entries the spool skipped while building the batch are counted only once the whole batch is
    // done.
    stats_.dropped += batch_.skipped;
    acknowledgeDoneLocked();
    pending_ = false;
  }
}

bool Collector::shipPending(const core::Context& ctx) {
  // A part that a proxy found too large teaches the size to try next, down to this.
  constexpr size_t kMinBodyLimit = 16 << 10;
  const Batch& batch = batch_;
  // ends[i] is where entry i stops in entries, and entries are separated by one comma, so part i+1
  // begins one byte after ends[i].
  auto begin = [&](size_t i) { return i == 0 ? headBytes_ : batch.ends[i - 1] + 1; };
  while (done_ < batch.count) {
    if (ctx.done()) return false;
    // The part: from done_, as many entries as span_ and bodyLimit_ allow, one at least.
    const size_t from = begin(done_);
    // Entries are added while the body fits: head, plus the bytes from `from` to the end of entry
    // `to`, plus 2 for "]}"; e.g. head 30, from 30, ends[to] 1000 needs 1002 bytes.
    size_t to = done_ + 1;
    while (to < batch.count && to - done_ < span_ && headBytes_ + (batch.ends[to] - from) + 2 <= bodyLimit_) ++to;
    // The whole batch is closed in place, with no copy; the resize drops whatever follows the last
    // entry.
    const bool whole = done_ == 0 && to == batch.count;
    std::string_view body;
    if (whole) {
      batch_.entries.resize(batch.ends[to - 1]);
      batch_.entries += "]}";
      body = batch_.entries;
    } else {
      // A part is copied into part_: the head, the slice of entries from `from`, then the closing
      // "]}".
      part_.assign(batch.entries, 0, headBytes_);
      part_.append(batch.entries, from, batch.ends[to - 1] - from);
      part_ += "]}";
      body = part_;
    }
    setSending(true);
    // Every post gets its own 10-second limit under the caller's context.
    auto [sendCtx, cancel] = core::Context::with_timeout(ctx, std::chrono::seconds(10));
    const core::Status st = sender_->Post(sendCtx, backend::Report<backend::LogsPayload>::path, body);
    cancel();
    const size_t count = to - done_, bytes = body.size();
    bool failed = false;
    {
      std::lock_guard lock(mu_);
      const int code = st ? 0 : st.error().status_code();
      if (st) {
        stats_.sent += count;
        done_ = to;
        span_ = SIZE_MAX;
      } else if (code == 400 || code == 413 || code == 422) {
        stats_.batchFailures += 1;
        // For 400, 413 and 422 the part is halved and retried; a 413 also lowers bodyLimit_ to
        // half the refused body, never below 16 KiB, e.g. a 100000-byte body gives 50000 and a
        // 7-entry part retries as 3.
        if (code == 413) bodyLimit_ = std::max(kMinBodyLimit, std::min(bodyLimit_, bytes / 2));
        if (count > 1) {
          span_ = count / 2;
        } else {
          // Refused on its own: this entry will never be taken, and must not hold back the rest.
          stats_.dropped += 1;
          runtime::Error("log_entry_refused", st.error(), Json{{"entry_bytes", batch.ends[done_] - from}});
          done_ = to;
          span_ = SIZE_MAX;
        }
      } else {
        // Any other error leaves done_ where it was, so the same part is tried again on a later
        // flush.
        stats_.batchFailures += 1;
        runtime::Error("log_batch_send_failed", st.error(), Json{{"batch_size", count}});
        failed = true;
      }
      // Acknowledging after every part frees fully sent segments without waiting for the whole
      // batch.
      acknowledgeDoneLocked();
    }
    setSending(false);
    if (failed) return false;
  }
  return true;
}

void Collector::acknowledgeDoneLocked() {
  // segmentEnds[i] is the entry count up to the end of segment i, e.g. {40, 90} with done_ 50
  // acknowledges only the first segment.
  size_t upTo = acked_;
  while (upTo < batch_.paths.size() && batch_.segmentEnds[upTo] <= done_) ++upTo;
  if (upTo == acked_) return;
  spool_->Acknowledge(std::span<const std::string>(batch_.paths).subspan(acked_, upTo - acked_));
  acked_ = upTo;
}

void Collector::setSending(bool sending) {
  {
    std::lock_guard lock(roomMu_);
    sending_ = sending;
    // sendStarted_ sets the deadline that waitForRoom waits up to.
    if (sending) sendStarted_ = std::chrono::steady_clock::now();
  }
  // Sources waiting for room are woken once the send is over, after roomMu_ is released.
  if (!sending) room_.notify_all();
}

void Collector::runFlushLoop(const core::Context& ctx) {
  using Clock = std::chrono::steady_clock;
  // A non-positive interval falls back to the default.
  const auto flushEvery = std::chrono::seconds(cfg_.batching.flush_interval_seconds > 0 ? cfg_.batching.flush_interval_seconds : config::kDefaultFlushIntervalSeconds);
  auto nextFlush = Clock::now() + flushEvery;
  // The sweep looks often, so that a quiet source's last line leaves right when its group times
  // out rather than up to a second later.
  const auto sweepEvery = std::chrono::milliseconds(100);
  auto nextSweep = Clock::now() + sweepEvery;
  while (!ctx.done()) {
    bool woken;
    {
      // The context's end is noticed at the next timer, within a second.
      std::unique_lock lock(wakeMu_);
      // The wait ends at the earlier timer, or sooner when enqueueLocked requests a wake.
      wake_.wait_until(lock, std::min(nextFlush, nextSweep), [this] { return wakeRequested_; });
      woken = std::exchange(wakeRequested_, false);
    }
    if (ctx.done()) break;
    if (Clock::now() >= nextSweep) {
      sweep(now());
      nextSweep = Clock::now() + sweepEvery;
    }
    if (Clock::now() >= nextFlush) {
      flushTick(ctx);
      nextFlush = Clock::now() + flushEvery;
    } else if (woken) {
      // An early flush ships what is spooled but leaves the deduplicator and nextFlush untouched.
      flushSpool(ctx, false);
    }
  }
}

void Collector::Start(const core::Context& ctx) {
  if (!cfg_.enabled) return;
  std::vector<std::thread> tasks;
  if (cfg_.journald.enabled) {
    // Each thread captures ctx by value but calls back into this, which Start keeps alive by
    // joining every thread before it returns.
    tasks.emplace_back([this, ctx] { JournalReader(checkpoint_, sink()).run(ctx); });
  }
  // One inotify instance for all files (see FileWatcher); it outlives the tailers, joined below.
  std::shared_ptr<FileWatcher> watcher;
  // The watcher is made only when there are paths to tail, and each tailer holds a shared copy.
  if (cfg_.files.enabled && !cfg_.files.paths.empty()) watcher = std::make_shared<FileWatcher>(ctx);
  if (cfg_.files.enabled) {
    for (const auto& path : cfg_.files.paths) {
      tasks.emplace_back([this, ctx, path, watcher] { FileTailer(path, checkpoint_, sink(), watcher).run(ctx); });
    }
  }
  tasks.emplace_back([this, ctx] { runFlushLoop(ctx); });
  // Start returns only after every reader and the flush loop have ended, once ctx is done.
  for (auto& t : tasks) t.join();
}

StatsCounters Collector::counters() {
  std::lock_guard lock(mu_);
  // A copy is taken under mu_, so all counters come from one moment.
  return stats_;
}

std::vector<core::MetricSample> Collector::Stats() {
  std::lock_guard lock(mu_);
  // Spool usage is read under the same lock as the counters, so all samples come from one snapshot
  // and share one timestamp.
  const auto [bytes, percent] = spool_->Usage();
  const Time t = now();
  auto sample = [&](const char* name, double v, const char* unit) {
    return core::MetricSample{name, v, unit, Json(), t};
  };
  return {
      sample("log_spool_bytes", double(bytes), "bytes"),
      sample("log_spool_usage_percent", percent, "percent"),
      sample("log_events_received_total", double(stats_.received), ""),
      sample("log_events_sent_total", double(stats_.sent), ""),
      sample("log_events_dropped_total", double(stats_.dropped), ""),
      sample("log_events_deduplicated_total", double(stats_.deduplicated), ""),
      sample("log_batch_failures_total", double(stats_.batchFailures), ""),
  };
}

}  // namespace tamro::logs
