// Size, severity and rate limits between the redactor and the deduplicator.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "logs/event.h"

namespace tamro::logs {

// emerg 0 … debug 7 ("error" and "warn" as their synonyms); anything else ranks as info (6).
int severityRank(std::string_view severity);

// Cuts `text` to `maxBytes` bytes followed by " [TRUNCATED]" when it is longer; maxBytes of zero
// or less leaves it alone. The cut is by bytes.
void truncateInPlace(std::string& text, int64_t maxBytes);

// Not locked: the collector calls it only under its own lock.
class Filters {
 public:
  using Clock = std::function<Time()>;
  Filters(const config::LogsLimitsConfig& limits, std::string_view minimumSeverity, Clock now = Time::now);

  std::string TruncateIfNeeded(std::string text) const;
  void truncateInPlace(std::string& text) const { logs::truncateInPlace(text, maxEventSizeBytes_); }
  // Below the minimum severity: refused without using a token; otherwise one token.
  bool Allow(const LogEvent& e);
  bool takeToken();

 private:
  int minSeverityRank_;
  int64_t maxEventSizeBytes_;
  double tokens_;
  double maxTokens_;
  double refillPerSec_;
  Time lastRefill_;
  Clock now_;
};

}  // namespace tamro::logs
