// Merges repeats of one event (same fingerprint) into a single event with a count, until the group
// is released by the flush loop.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "logs/event.h"

namespace tamro::logs {

class Deduplicator {
 public:
  // Groups kept at once; past it the oldest group is released early, so memory stays flat however
  // many different lines arrive within one flush interval.
  static constexpr size_t kMaxGroups = 4096;

  // A window of zero or less is 30 seconds.
  Deduplicator(bool enabled, int64_t windowSeconds, size_t maxGroups = kMaxGroups);

  bool Enabled() const { return enabled_; }
  // True when the event was merged into an existing group (it goes no further).
  bool Add(LogEvent e);
  // The oldest groups beyond the limit.
  std::vector<LogEvent> ReleaseOverLimit();
  // Groups whose last repeat is `window` or more before now, oldest first.
  std::vector<LogEvent> SweepExpired(Time now);
  // Every group, oldest first.
  std::vector<LogEvent> FlushAll();
  // Calls `f` with the origin of every event held.
  void forEachHeld(const std::function<void(const LineOrigin&)>& f);
  size_t size();

 private:
  struct Group {
    LogEvent event;
    int64_t occurrences = 1;
    Time lastSeen;
  };
  using Groups = std::list<Group>;
  LogEvent release(Groups::iterator it);

  bool enabled_;
  core::Duration window_;
  size_t maxGroups_;
  std::mutex mu_;
  Groups order_;  // creation order: releases keep the order in which lines arrived
  std::unordered_map<uint64_t, Groups::iterator> groups_;
};

}  // namespace tamro::logs
