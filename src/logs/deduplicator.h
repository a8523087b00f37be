// Merges repeats of one event (same fingerprint) into a single event with a count, until the group
// is released by the flush loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "logs/event.h"

namespace tamro::logs {

// Not locked: the collector calls it only under its own lock.
class Deduplicator {
 public:
  // Groups kept at once; past it the oldest group is released early, so memory stays flat (and the
  // groups stay in the CPU's caches) however many different lines arrive within one flush interval.
  static constexpr size_t kMaxGroups = 511;  // with the one spare slot, a ring of 512

  // A window of zero or less is 30 seconds.
  Deduplicator(bool enabled, int64_t windowSeconds, size_t maxGroups = kMaxGroups);

  bool Enabled() const { return enabled_; }
  // True when the event was merged into an existing group (it goes no further).
  bool Add(LogEvent&& e);
  // The oldest group beyond the limit, left where it is until the next Add (none when within the
  // limit).
  LogEvent* ReleaseOneOverLimit();
  // Groups whose last repeat is `window` or more before now, oldest first.
  std::vector<LogEvent> SweepExpired(Time now);
  // Every group, oldest first.
  std::vector<LogEvent> FlushAll();
  // Calls `f` with the origin of every event held.
  void forEachHeld(const std::function<void(const LineOrigin&)>& f);

 private:
  struct Group {
    LogEvent event;
    int64_t occurrences = 0;  // 0: released
    Time lastSeen;
  };
  Group& at(uint64_t seq) { return ring_[ringMask_ ? seq & ringMask_ : seq % ring_.size()]; }
  LogEvent& release(uint64_t seq);
  // Drops released groups from the front.
  void trim();
  // Moves the live groups together at the start of the ring.
  void compact();

  bool enabled_;
  core::Duration window_;
  size_t maxGroups_;
  // Groups in creation order (releases keep the order in which lines arrived), numbered from
  // first_ to next_ - 1 and kept in a ring; groups_ finds a live one by fingerprint.
  std::vector<Group> ring_;
  uint64_t ringMask_ = 0;  // ring size - 1 when that is a power of two
  uint64_t first_ = 0, next_ = 0;

  // Fingerprint → sequence number of its live group: open addressing with linear probing, at
  // most a quarter full, so a lookup is a probe or two (no allocation per group).
  class Index {
   public:
    explicit Index(size_t groups);
    uint64_t* find(uint64_t fingerprint);
    void insert(uint64_t fingerprint, uint64_t seq);
    void erase(uint64_t fingerprint);
    void clear();
    size_t size() const { return count_; }

   private:
    struct Slot {
      uint64_t key = 0, seq = 0;
      bool used = false;
    };
    size_t home(uint64_t key) const { return size_t((key * 0x9E3779B97F4A7C15ull) >> shift_); }
    std::vector<Slot> slots_;
    size_t mask_;
    int shift_;
    size_t count_ = 0;
  };
  Index groups_;
};

}  // namespace tamro::logs
