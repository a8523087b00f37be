#include "logs/deduplicator.h"

namespace tamro::logs {

Deduplicator::Deduplicator(bool enabled, int64_t windowSeconds, size_t maxGroups)
    : enabled_(enabled),
      window_(core::seconds_duration(windowSeconds > 0 ? windowSeconds : 30)),
      maxGroups_(maxGroups < 1 ? 1 : maxGroups),
      // One slot beyond the limit: Add may go one over until ReleaseOverLimit.
      ring_(maxGroups_ + 1) {
  groups_.reserve(2 * ring_.size());
}

bool Deduplicator::Add(LogEvent e) {
  if (auto it = groups_.find(e.Fingerprint); it != groups_.end()) {
    Group& g = at(it->second);
    g.occurrences += 1;
    g.lastSeen = e.Timestamp;
    return true;
  }
  if (next_ - first_ == ring_.size()) compact();  // released groups in the middle still take slots
  const uint64_t seq = next_++;
  Group& g = at(seq);
  g.lastSeen = e.Timestamp;
  g.occurrences = 1;
  groups_.emplace(e.Fingerprint, seq);
  g.event = std::move(e);
  return false;
}

LogEvent Deduplicator::release(uint64_t seq) {
  Group& g = at(seq);
  LogEvent e = std::move(g.event);
  e.Occurrences = g.occurrences;
  e.Timestamp = g.lastSeen;
  g.occurrences = 0;
  groups_.erase(e.Fingerprint);
  return e;
}

void Deduplicator::compact() {
  std::vector<Group> live;
  for (uint64_t seq = first_; seq != next_; ++seq)
    if (at(seq).occurrences > 0) live.push_back(std::move(at(seq)));
  for (auto& g : ring_) g.occurrences = 0;
  groups_.clear();
  first_ = next_ = 0;
  for (auto& g : live) {
    groups_.emplace(g.event.Fingerprint, next_);
    at(next_++) = std::move(g);
  }
}

void Deduplicator::trim() {
  while (first_ != next_ && at(first_).occurrences == 0) ++first_;
}

std::vector<LogEvent> Deduplicator::ReleaseOverLimit() {
  std::vector<LogEvent> out;
  while (auto e = ReleaseOneOverLimit()) out.push_back(std::move(*e));
  return out;
}

std::optional<LogEvent> Deduplicator::ReleaseOneOverLimit() {
  trim();
  if (groups_.size() <= maxGroups_) return std::nullopt;
  LogEvent e = release(first_);
  trim();
  return e;
}

std::vector<LogEvent> Deduplicator::SweepExpired(Time now) {
  std::vector<LogEvent> out;
  for (uint64_t seq = first_; seq != next_; ++seq) {
    const Group& g = at(seq);
    if (g.occurrences > 0 && now - g.lastSeen >= window_) out.push_back(release(seq));
  }
  trim();
  return out;
}

std::vector<LogEvent> Deduplicator::FlushAll() {
  std::vector<LogEvent> out;
  out.reserve(groups_.size());
  for (uint64_t seq = first_; seq != next_; ++seq)
    if (at(seq).occurrences > 0) out.push_back(release(seq));
  first_ = next_;
  return out;
}

void Deduplicator::forEachHeld(const std::function<void(const LineOrigin&)>& f) {
  for (uint64_t seq = first_; seq != next_; ++seq)
    if (at(seq).occurrences > 0) f(at(seq).event.origin);
}

}  // namespace tamro::logs
