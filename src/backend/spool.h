// The payload spool: reports that could not be delivered, one JSON file each, replayed oldest first
// at the end of every cycle until the backend accepts them.
//
// Item file "<unix nanoseconds>.json" (mode 0600, directory 0700):
//   {"path": "/api/v1/ingest/checks", "payload": {...keys sorted...}, "created_at": "<RFC 3339 nano>"}
// Items are written under a hidden temporary name (".tmp-...") and renamed into place without
// replacing an existing item, so a crash never leaves a half-written item and two items of the same
// clock tick never overwrite each other (the later one takes the next free number).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace tamro::backend {

class Spooler {
 public:
  // Posts an item's document (its payload encoded, keys sorted) to its path.
  using SendFn = std::function<core::Status(const core::Context& ctx, const std::string& path, const std::string& document)>;

  virtual ~Spooler() = default;

  // Stores one undelivered document, as it was posted (it is stored as the plain object it reads back
  // as, keys sorted). On success the value is the number of older items that were removed to keep
  // the spool within its size and age limits (0 when it has none); the caller reports a positive
  // number. Errors: "create spool dir: %w", "normalize payload: %w", "marshal spool item: %w", or the
  // file system's error as it is.
  virtual core::Result<int> Enqueue(const std::string& path, std::string_view document) = 0;

  // Sends the items, oldest first, and deletes each one the send accepted; items that fail to send,
  // cannot be read or do not decode stay for the next time. A failure that shows the backend
  // unreachable or failing as a whole (no answer, a time-out, any 5xx, 429) ends the replay, so an
  // outage costs one request per replay; the backend refusing one item (another 4xx) does not. Once
  // `until` has passed no further item is sent, though the first one always is, so that a replay
  // that starts late still makes progress. The value is the number delivered. A missing directory is
  // 0 items; an unlistable one "read spool dir: %w". A context that ends stops the replay between
  // items with the context's error (the items delivered until then are gone from the spool).
  virtual core::Result<int> Replay(const core::Context& ctx, const SendFn& send,
                                   core::Context::Clock::time_point until) = 0;
};

class Spool final : public Spooler {
 public:
  using Clock = std::function<core::Time()>;

  // max_size_mb / max_age_hours: 0 or less = unlimited. clock: the time of created_at and of the file
  // names (Time::now when empty).
  explicit Spool(std::string dir, int64_t max_size_mb = 0, int64_t max_age_hours = 0, Clock clock = {});

  core::Result<int> Enqueue(const std::string& path, std::string_view document) override;
  core::Result<int> Replay(const core::Context& ctx, const SendFn& send,
                           core::Context::Clock::time_point until) override;

  const std::string& dir() const { return dir_; }

  // An existing spool directory that others can write to (or that another user owns) lets them
  // plant items that would be sent as this agent: the error says so; a missing one is fine.
  core::Status CheckDir() const;

  // Largest item written or read back; reports are far smaller.
  static constexpr size_t kMaxItemBytes = 16u << 20;

  // Temporary files left by a crash are removed by Replay once they are this old.
  static constexpr std::chrono::hours kStaleTempAge{1};

 private:
  // Removes the oldest items beyond the age limit or while the spool with `incoming` more bytes would
  // exceed the size limit. Returns how many were removed.
  int enforceLimits(uint64_t incoming, core::Time now);

  std::string dir_;
  int64_t max_size_mb_;
  int64_t max_age_hours_;
  Clock clock_;
};

}  // namespace tamro::backend
