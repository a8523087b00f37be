#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "core/time.h"

namespace {

using tamro::core::Duration;
using tamro::core::Time;
using namespace std::chrono_literals;

Time at(int64_t ns) { return Time::from_unix_nano(ns); }

// Differences of times at the ends of the range saturate at ±Duration::max() (which can be negated)
// instead of overflowing; differences that fit are exact.
TEST(Time, DifferenceSaturatesAtTheEndsOfTheRange) {
  const Time earliest1678 = *Time::parse_rfc3339("1678-01-01T00:00:01Z");
  const Time latest2262 = *Time::parse_rfc3339("2262-04-11T23:47:15.999999999Z");
  const Time present = *Time::parse_rfc3339("2026-06-14T04:19:24Z");
  struct Case {
    const char* name;
    Time a, b;
    Duration want;
  };
  const Case cases[] = {
      {"small", at(5), at(3), Duration(2)},
      {"small negative", at(3), at(5), Duration(-2)},
      {"present minus 1678", present, earliest1678, Duration::max()},
      {"1678 minus present", earliest1678, present, -Duration::max()},
      {"2262 minus 1678", latest2262, earliest1678, Duration::max()},
      {"1678 minus 2262", earliest1678, latest2262, -Duration::max()},
      {"largest minus smallest", at(INT64_MAX), at(INT64_MIN), Duration::max()},
      {"smallest minus largest", at(INT64_MIN), at(INT64_MAX), -Duration::max()},
      {"smallest minus zero", at(INT64_MIN), at(0), -Duration::max()},
      {"exactly the largest", at(INT64_MAX), at(0), Duration::max()},
      {"the zero time counts as the epoch", Time(), at(-7), Duration(7)},
  };
  for (const auto& c : cases) {
    const Duration d = c.a - c.b;
    EXPECT_EQ(d, c.want) << c.name;
    EXPECT_EQ(-d, -c.want) << c.name;
  }
  // What fits stays exact: the present minus a time far in the past but within reach.
  EXPECT_EQ(present - at(-5'000'000'000'000'000'000), Duration(present.unix_nano() + 5'000'000'000'000'000'000));
}

TEST(Time, AddingAndConvertingSaturate) {
  EXPECT_EQ((at(INT64_MAX - 1) + 10ns).unix_nano(), INT64_MAX);
  EXPECT_EQ((at(-INT64_MAX + 1) + (-10ns)).unix_nano(), -INT64_MAX);
  EXPECT_EQ((at(INT64_MIN) + 0ns).unix_nano(), -INT64_MAX);
  EXPECT_EQ((at(100) + (-30ns)).unix_nano(), 70);

  struct Case {
    int64_t seconds, nanos, want;
  };
  const Case cases[] = {
      {1'781'410'764, 123'456'789, 1'781'410'764'123'456'789},
      {-1, 999'999'999, -1},
      {9'223'372'036, 854'775'807, INT64_MAX},
      {9'223'372'036, 999'999'999, INT64_MAX},  // file time in 2262, past the last nanosecond
      {INT64_MAX, 0, INT64_MAX},
      {INT64_MIN, 0, -INT64_MAX},
      {-9'223'372'037, 0, -INT64_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Time::from_unix(c.seconds, c.nanos).unix_nano(), c.want) << c.seconds << "." << c.nanos;
}

}  // namespace
