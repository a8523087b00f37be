/*
 * Converts between a Time's nanosecond count since the Unix epoch and RFC 3339 text, using a pair
 * of conversions between day numbers and proleptic Gregorian dates. Formatting splits the count
 * into seconds, days and seconds of the day with floor division, so times before 1970 land on the
 * right day, then writes the digits into a fixed buffer. Parsing checks the fixed layout, reads
 * the fraction and zone, and rebuilds the count. The unset Time is written as
 * 0001-01-01T00:00:00Z, and that text with a zero offset parses back to the unset Time.
 */
#include "core/time.h"

#include <ctime>

namespace tamro::core {
namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian), and back (H. Hinnant's algorithms).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Starts the year in March so the leap day falls at its end; January and February count toward
  // the previous year.
  y -= m <= 2;
  // Floors the division for negative years: y = -1 gives (-1 - 399) / 400 = -1, where plain
  // division would give 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: March 1 gives (153*0 + 2) / 5 + 0 = 0, and January 1 (month index
  // 10) gives 1532 / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 =
  // 719468, so the epoch date returns 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Works in reverse, shifting the epoch-based day count back to the March-based count that
  // days_from_civil subtracted.
  z += 719468;
  // 146097 is the number of days in 400 years; subtracting 146096 first floors the division for
  // negative counts.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365: doe 364 gives yoe 0 and doe 365
  // gives yoe 1.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Maps the March-based month back to 1 to 12 and moves January and February into the following
  // year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds toward negative infinity: a = -1, b = 1000000000 gives 0 - 1 = -1, where plain division
// gives 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Time Time::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return from_unix_nano(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

// Floored, so 1 ns before the epoch reports -1 rather than 0; the zero time reports 0 because
// unix_nano does.
int64_t Time::unix_seconds() const { return floor_div(unix_nano(), 1000000000); }

std::string Time::rfc3339() const {
  std::string out;
  append_rfc3339(out);
  return out;
}

void Time::append_rfc3339(std::string& out) const {
  // Without this branch the zero time, whose ns_ is 0, would print as 1970-01-01.
  if (!set_) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  // Every split is floored, so frac and sod stay non-negative: ns_ = -1 gives secs -1, frac
  // 999999999, days -1 and sod 86399, which prints as 1969-12-31T23:59:59.999999999Z.
  const int64_t secs = floor_div(ns_, 1000000000);
  int64_t frac = ns_ - secs * 1000000000;
  const int64_t days = floor_div(secs, 86400);
  const int64_t sod = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  // Laid out by hand: this runs for every sample and check of every cycle.
  char buf[40];
  // The longest output is 30 characters: 19 for the date and time, a dot, nine fraction digits and
  // the Z.
  char* p = buf;
  // Writes v as exactly width digits, filling from the last position backwards, so small values
  // get leading zeros.
  auto put = [&p](int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += width;
  };
  put(y, 4);
  *p++ = '-';
  put(m, 2);
  *p++ = '-';
  put(d, 2);
  *p++ = 'T';
  put(sod / 3600, 2);
  *p++ = ':';
  put(sod % 3600 / 60, 2);
  *p++ = ':';
  put(sod % 60, 2);
  if (frac != 0) {
    *p++ = '.';
    int width = 9;
    // Trims trailing zeros: frac 500000000 becomes 5 with width 1 (".5"), and frac 1000 becomes 1
    // with width 6 (".000001"). The loop ends because frac is non-zero.
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    put(frac, width);
  }
  *p++ = 'Z';
  out.append(buf, p);
}

std::optional<Time> Time::parse_rfc3339(std::string_view s) {
  // Reads exactly n ASCII digits starting at pos into v; it fails if they run past the end or if
  // any character is not a digit.
  auto digits = [&](size_t pos, size_t n, int64_t& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // Checks the fixed YYYY-MM-DDTHH:MM:SS layout position by position. The size check of 20 makes
  // indexes 4 to 18 valid and leaves room for at least a one-character zone.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, se))
    return std::nullopt;
  // Checks ranges only: day 31 passes for any month and second 60 passes, and days_from_civil then
  // rolls such values into the next day or minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    // Digits after the ninth are read but dropped, truncating to nanoseconds; fewer than nine are
    // scaled up, so ".5" becomes 500000000.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) frac = frac * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    // A dot with no digits after it is rejected.
    if (n == 0) return std::nullopt;
    for (size_t i = n; i < 9; ++i) frac *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om))
      return std::nullopt;
    // The offset is in seconds and negative for '-': "+02:00" gives 7200, which is subtracted
    // below, so 12:00+02:00 becomes 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any characters after the zone make the whole text invalid.
  if (pos != s.size()) return std::nullopt;
  // The zero time's own text, written with Z or a ±00:00 zone, gives the unset Time rather than a
  // set time at that instant.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && frac == 0 && offset == 0) return Time();
  const int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                       mi * 60 + se - offset;
  // Beyond the nanosecond range of int64 (years before 1678 or after 2262) only the zero time is meaningful.
  if (secs < -9223372036LL || secs > 9223372035LL) return Time();
  // Within the bounds above, secs * 1000000000 plus a fraction below 1000000000 fits in int64.
  return from_unix_nano(secs * 1000000000 + frac);
}

}  // namespace tamro::core
