/*
 * Formats byte counts for display and compares or picks name strings after trimming surrounding
 * whitespace, matching names under case folding.
 */
#include "docker/text.h"

#include <fmt/format.h>

#include "core/case_fold.h"
#include "core/strings.h"

namespace tamro::docker {

std::string humanBytes(int64_t n) {
  if (n < 1) return "0 B";
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int unit = 0;
  // unit < 4 stops at TB, so 2048 TiB prints as "2048.0 TB".
  while (v >= 1024 && unit < 4) {
    v /= 1024;
    ++unit;
  }
  // Below 1024 the exact integer is printed with no decimal.
  if (unit == 0) return fmt::format("{} B", n);
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

bool containsString(const std::vector<std::string>& list, std::string_view text) {
  const auto want = core::trim_space(text);
  for (const auto& s : list)
    if (core::equal_simple_fold(core::trim_space(s), want)) return true;
  return false;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values)
    if (!core::trim_space(v).empty()) return std::string(v);
  return {};
}

}  // namespace tamro::docker
