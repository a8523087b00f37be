#include "logs/deduplicator.h"

namespace tamro::logs {

Deduplicator::Deduplicator(bool enabled, int64_t windowSeconds, size_t maxGroups)
    : enabled_(enabled),
      window_(core::seconds_duration(windowSeconds > 0 ? windowSeconds : 30)),
      maxGroups_(maxGroups < 1 ? 1 : maxGroups) {}

bool Deduplicator::Add(LogEvent e) {
  std::lock_guard lock(mu_);
  if (auto it = groups_.find(e.Fingerprint); it != groups_.end()) {
    Group& g = *it->second;
    g.occurrences += 1;
    g.lastSeen = e.Timestamp;
    return true;
  }
  const uint64_t fp = e.Fingerprint;
  const Time t = e.Timestamp;
  order_.push_back(Group{std::move(e), 1, t});
  groups_.emplace(fp, std::prev(order_.end()));
  return false;
}

LogEvent Deduplicator::release(Groups::iterator it) {
  LogEvent e = std::move(it->event);
  e.Occurrences = it->occurrences;
  e.Timestamp = it->lastSeen;
  groups_.erase(e.Fingerprint);
  order_.erase(it);
  return e;
}

std::vector<LogEvent> Deduplicator::ReleaseOverLimit() {
  std::lock_guard lock(mu_);
  std::vector<LogEvent> out;
  while (order_.size() > maxGroups_) out.push_back(release(order_.begin()));
  return out;
}

std::vector<LogEvent> Deduplicator::SweepExpired(Time now) {
  std::lock_guard lock(mu_);
  std::vector<LogEvent> out;
  for (auto it = order_.begin(); it != order_.end();) {
    auto next = std::next(it);
    if (now - it->lastSeen >= window_) out.push_back(release(it));
    it = next;
  }
  return out;
}

std::vector<LogEvent> Deduplicator::FlushAll() {
  std::lock_guard lock(mu_);
  std::vector<LogEvent> out;
  out.reserve(order_.size());
  while (!order_.empty()) out.push_back(release(order_.begin()));
  return out;
}

void Deduplicator::forEachHeld(const std::function<void(const LineOrigin&)>& f) {
  std::lock_guard lock(mu_);
  for (const auto& g : order_) f(g.event.origin);
}

size_t Deduplicator::size() {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace tamro::logs
