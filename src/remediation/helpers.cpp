/*
 * Shared helpers for the remediation actions. They read integer task parameters from JSON of any
 * shape and measure a partition with statfs. They also turn byte counts, percent texts and command
 * output into short report values. None of them keeps state.
 */
#include "remediation/helpers.h"

#include <sys/statfs.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/strings.h"

namespace tamro::remediation {

int64_t taskInt(const core::Json& parameters, std::string_view key, int64_t def) {
  if (!parameters.is_object()) return def;
  const auto it = parameters.find(std::string(key));
  if (it == parameters.end()) return def;
  const auto& v = *it;
  // A signed integer passes as it is; an unsigned one above the int64_t maximum falls back to def.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? def : int64_t(u);
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // Out of range (or not a number) has no integer to give.
    if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) return def;
    return int64_t(d);
  }
  if (v.is_string()) {
    auto s = core::trim_space(v.get_ref<const std::string&>());
    // from_chars takes no leading "+", so one is dropped, but not before "-". So "+7" reads 7,
    // while "+-7" stays unreadable and gives def.
    if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
    int64_t out = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Any leftover text rejects the value: " 12 " reads 12, but "12s" gives def.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return def;
    return out;
  }
  return def;
}

core::Result<DiskUsage> readDiskUsage(const std::string& partition) {
  DiskUsage d;
  d.partition = partition.empty() ? "/" : partition;
  struct statfs st {};
  if (::statfs(d.partition.c_str(), &st) != 0) return core::fail(core::errno_text(errno));
  // Widened to 128 bits so block size times block count cannot overflow before the division to KB.
  const auto b = static_cast<unsigned __int128>(st.f_bsize);
  const unsigned __int128 total = b * st.f_blocks;
  const unsigned __int128 avail = b * st.f_bavail;
  // Example: with 4096-byte blocks, 1000 total and 250 available, used is 750 blocks. That is 3000
  // KB and 75 percent.
  const unsigned __int128 used = st.f_blocks >= st.f_bavail ? b * (st.f_blocks - st.f_bavail) : 0;
  d.totalKB = uint64_t(total / 1024);
  d.usedKB = uint64_t(used / 1024);
  d.availableKB = uint64_t(avail / 1024);
  // A file system reporting no blocks gives 0 percent rather than a division by zero.
  d.usedPercent = total == 0 ? 0 : double(used) * 100 / double(total);
  d.availableText = humanizeBytes(uint64_t(avail));
  return d;
}

std::string humanizeBytes(uint64_t n) {
  if (n < 1024) return std::to_string(n) + "B";
  uint64_t div = 1024;
  int exp = 0;
  // Each step moves up one unit while the quotient is still 1024 or more. exp stops at 5, so the
  // index stays within "KMGTPE". For 10 GiB there are two steps, div becomes 1024^3, exp becomes
  // 2, and the result is "10G".
  for (uint64_t q = n / 1024; q >= 1024 && exp < 5; q /= 1024) {
    div *= 1024;
    ++exp;
  }
  // nearbyint rounds half to even in the default rounding mode.
  const double figure = std::nearbyint(double(n) / double(div));
  return std::to_string(uint64_t(figure)) + "KMGTPE"[exp];
}

double parsePercent(std::string_view text) {
  if (!text.empty() && text.back() == '%') text.remove_suffix(1);
  text = core::trim_space(text);
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Empty text, trailing characters, or "nan" and "inf" all give 0.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return 0;
  return v;
}

std::string summary(std::string_view text) { return std::string(core::utf8_prefix(core::trim_space(text), 400)); }

}  // namespace tamro::remediation
