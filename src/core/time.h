// Wall-clock time with a distinguished zero value (0001-01-01T00:00:00Z), RFC 3339 formatting with up
// to nine fractional digits, as every document and log line uses it.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamro::core {

using Duration = std::chrono::nanoseconds;

// Whole seconds from the configuration as a Duration, saturated instead of overflowing for values
// beyond a Duration's range (about 292 years).
inline Duration seconds_duration(int64_t seconds) {
  constexpr int64_t kMax = INT64_MAX / 1'000'000'000;
  if (seconds > kMax) seconds = kMax;
  if (seconds < -kMax) seconds = -kMax;
  return std::chrono::seconds(seconds);
}

class Time {
 public:
  Time() = default;  // the zero time
  static Time from_unix_nano(int64_t ns) { Time t; t.set_ = true; t.ns_ = ns; return t; }
  static Time now();
  // Seconds and nanoseconds since the epoch (a file's time), saturated like the arithmetic below.
  static Time from_unix(int64_t seconds, int64_t nanos) {
    int64_t ns;
    if (__builtin_mul_overflow(seconds, int64_t{1'000'000'000}, &ns))
      return from_unix_nano(seconds > 0 ? INT64_MAX : -INT64_MAX);
    return from_unix_nano(saturating_add(ns, nanos));
  }

  bool is_zero() const { return !set_; }
  int64_t unix_nano() const { return set_ ? ns_ : 0; }
  int64_t unix_seconds() const;

  // "2026-12-14T04:19:24.5Z"; the zero time as "0001-01-01T00:00:00Z".
  std::string rfc3339() const;
  void append_rfc3339(std::string& out) const;
  // Accepts RFC 3339 with an optional fraction and a "Z" or ±hh:mm zone.
  static std::optional<Time> parse_rfc3339(std::string_view text);

  // Time arithmetic saturates at the ends of the range instead of overflowing: times read from
  // outside (journal entries, the state file, file times) may lie anywhere in it, and a difference
  // of two such times does not fit in 64 bits. The difference stays within ±Duration::max(), so it
  // can be negated safely. Every difference of two times goes through operator-.
  Time operator+(Duration d) const { return from_unix_nano(saturating_add(ns_, d.count())); }
  Duration operator-(const Time& o) const { return Duration(saturating_sub(unix_nano(), o.unix_nano())); }
  bool operator==(const Time& o) const = default;
  bool before(const Time& o) const { return unix_nano() < o.unix_nano() || (is_zero() && !o.is_zero()); }

 private:
  static int64_t saturating_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : -INT64_MAX;
    return r == INT64_MIN ? -INT64_MAX : r;
  }
  static int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : -INT64_MAX;
    return r == INT64_MIN ? -INT64_MAX : r;
  }

  bool set_ = false;
  int64_t ns_ = 0;
};

}  // namespace tamro::core
