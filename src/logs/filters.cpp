/*
 * Ranks severities by name, cuts oversized event text, and rate-limits events with a token bucket
 * that refills by elapsed time and starts full.
 */
#include "logs/filters.h"

#include <algorithm>
#include <array>
#include <climits>

namespace tamro::logs {
namespace {

constexpr std::array<std::pair<std::string_view, int>, 10> kRanks{{
    {"emerg", 0}, {"alert", 1}, {"crit", 2}, {"err", 3}, {"error", 3},
    {"warning", 4}, {"warn", 4}, {"notice", 5}, {"info", 6}, {"debug", 7},
}};

}  // namespace

int severityRank(std::string_view s) {
  for (const auto& [name, rank] : kRanks)
    if (name == s) return rank;
  return 6;
}

void truncateInPlace(std::string& text, int64_t maxBytes) {
  // Example: maxBytes 10 and 15 bytes of text give 10 bytes plus the 12-byte marker, 22 bytes in
  // all.
  if (maxBytes <= 0 || text.size() <= uint64_t(maxBytes)) return;
  text.resize(size_t(maxBytes));
  text += " [TRUNCATED]";
}

Filters::Filters(const config::LogsLimitsConfig& limits, std::string_view minimumSeverity, Clock now)
    : minSeverityRank_(severityRank(minimumSeverity)),
      // Kilobytes beyond what a size can hold are no limit at all, rather than an overflow.
      maxEventSizeBytes_(limits.max_event_size_kb > INT64_MAX / 1024 ? INT64_MAX : limits.max_event_size_kb * 1024),
      now_(std::move(now)) {
  // With no burst set, the bucket holds one second's worth of events.
  const double bucket = double(limits.burst > 0 ? limits.burst : limits.max_events_per_second);
  tokens_ = maxTokens_ = bucket;
  refillPerSec_ = double(limits.max_events_per_second);
  lastRefill_ = now_();
}

std::string Filters::TruncateIfNeeded(std::string text) const {
  truncateInPlace(text);
  return text;
}

bool Filters::Allow(const LogEvent& e) {
  // Higher ranks are less severe: with minimum warning (4), info (6) is refused.
  if (severityRank(e.Severity) > minSeverityRank_) return false;
  return takeToken();
}

bool Filters::takeToken() {
  const Time t = now_();
  // A clock stepping back adds nothing. Example: 10 per second, burst 20, 5 tokens and 0.3 s
  // elapsed give 8; one is taken.
  const double elapsed = std::max(0.0, double((t - lastRefill_).count()) / 1e9);
  lastRefill_ = t;
  tokens_ = std::min(maxTokens_, tokens_ + elapsed * refillPerSec_);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace tamro::logs
