/*
 * Keeps deduplication groups in a ring, numbered by creation sequence, with an open-addressing
 * index from fingerprint to sequence number. Add either bumps the live group the index finds or
 * appends a new one. release writes the group's count and last time into its event, sets its
 * occurrences to zero and drops it from the index, but leaves the slot in place. trim moves first_
 * past released groups at the front, and compact renumbers the live groups from zero when released
 * ones in the middle fill the ring.
 */
#include "logs/deduplicator.h"

#include <bit>

namespace tamro::logs {

Deduplicator::Index::Index(size_t groups) {
  // Four slots per group plus spare, rounded up to a power of two: for a ring of 512, 4*512+4 =
  // 2052 becomes 4096, so mask_ is 4095, shift_ is 52, and home takes the top 12 bits of the
  // multiplied key.
  slots_.resize(std::bit_ceil(4 * groups + 4));
  mask_ = slots_.size() - 1;
  shift_ = 64 - std::countr_zero(slots_.size());
}

uint64_t* Deduplicator::Index::find(uint64_t key) {
  // The probe always ends because the table is never full: an unused slot ends the run, so a key
  // that is not there returns null.
  for (size_t i = home(key);; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (!s.used) return nullptr;
    if (s.key == key) return &s.seq;
  }
}

void Deduplicator::Index::insert(uint64_t key, uint64_t seq) {
  size_t i = home(key);
  while (slots_[i].used) i = (i + 1) & mask_;
  slots_[i] = {key, seq, true};
  ++count_;
}

void Deduplicator::Index::erase(uint64_t key) {
  size_t i = home(key);
  for (;; i = (i + 1) & mask_) {
    if (!slots_[i].used) return;
    if (slots_[i].key == key) break;
  }
  // Backward shift: later members of the run move up into the hole when their home allows it.
  for (size_t j = (i + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
    const size_t h = home(slots_[j].key);
    // Does j's home lie cyclically outside (i, j]? Then it may move to i.
    if (((j - h) & mask_) >= ((j - i) & mask_)) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  // i is now the last slot emptied, either the erased one or the one whose member moved up.
  slots_[i].used = false;
  --count_;
}

void Deduplicator::Index::clear() {
  for (auto& s : slots_) s.used = false;
  count_ = 0;
}

Deduplicator::Deduplicator(bool enabled, int64_t windowSeconds, size_t maxGroups)
    : enabled_(enabled),
      window_(core::seconds_duration(windowSeconds > 0 ? windowSeconds : 30)),
      maxGroups_(maxGroups < 1 ? 1 : maxGroups),
      // One slot beyond the limit: Add may go one over until ReleaseOneOverLimit.
      ring_(maxGroups_ + 1),
      ringMask_((ring_.size() & (ring_.size() - 1)) == 0 ? ring_.size() - 1 : 0),
      groups_(ring_.size()) {}

bool Deduplicator::Add(LogEvent&& e) {
  if (const uint64_t* seq = groups_.find(e.Fingerprint)) {
    Group& g = at(*seq);
    g.occurrences += 1;
    g.lastSeen = e.Timestamp;
    return true;
  }
  if (next_ - first_ == ring_.size()) compact();  // released groups in the middle still take slots
  const uint64_t seq = next_++;
  Group& g = at(seq);
  g.lastSeen = e.Timestamp;
  g.occurrences = 1;
  // Inserted before the event is moved in, because it reads e.Fingerprint.
  groups_.insert(e.Fingerprint, seq);
  g.event = std::move(e);
  return false;
}

LogEvent& Deduplicator::release(uint64_t seq) {
  Group& g = at(seq);
  LogEvent& e = g.event;
  e.Occurrences = g.occurrences;
  e.Timestamp = g.lastSeen;
  g.occurrences = 0;
  groups_.erase(e.Fingerprint);
  // The reference points into the ring and stays valid only until an Add reuses that slot or
  // compacts the ring.
  return e;
}

void Deduplicator::compact() {
  std::vector<Group> live;
  for (uint64_t seq = first_; seq != next_; ++seq)
    if (at(seq).occurrences > 0) live.push_back(std::move(at(seq)));
  for (auto& g : ring_) g.occurrences = 0;
  groups_.clear();
  // Live groups keep their relative order, renumbered from 0, so at() and the rebuilt index agree
  // again.
  first_ = next_ = 0;
  for (auto& g : live) {
    groups_.insert(g.event.Fingerprint, next_);
    at(next_++) = std::move(g);
  }
}

void Deduplicator::trim() {
  while (first_ != next_ && at(first_).occurrences == 0) ++first_;
}

LogEvent* Deduplicator::ReleaseOneOverLimit() {
  trim();
  if (groups_.size() <= maxGroups_) return nullptr;
  LogEvent& e = release(first_);
  trim();
  return &e;
}

std::vector<LogEvent> Deduplicator::SweepExpired(Time now) {
  std::vector<LogEvent> out;
  for (uint64_t seq = first_; seq != next_; ++seq) {
    const Group& g = at(seq);
    // Released in sequence order, so the result is oldest first; the trim after it drops the
    // released front.
    if (g.occurrences > 0 && now - g.lastSeen >= window_) out.push_back(std::move(release(seq)));
  }
  trim();
  return out;
}

std::vector<LogEvent> Deduplicator::FlushAll() {
  std::vector<LogEvent> out;
  out.reserve(groups_.size());
  for (uint64_t seq = first_; seq != next_; ++seq)
    if (at(seq).occurrences > 0) out.push_back(std::move(release(seq)));
  // Every group is released now, so the ring holds nothing live from here on.
  first_ = next_;
  return out;
}

void Deduplicator::forEachHeld(const std::function<void(const LineOrigin&)>& f) {
  for (uint64_t seq = first_; seq != next_; ++seq)
    if (at(seq).occurrences > 0) f(at(seq).event.origin);
}

}  // namespace tamro::logs
