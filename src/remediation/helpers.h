// Small helpers the actions share: task parameters, disk usage, byte and percent texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace tamro::remediation {

// A task parameter as an integer: absent parameters or key → def; an integer → it; a real →
// truncated toward zero; a text → trimmed and read as a decimal integer (def when it does not read);
// anything else → def.
int64_t taskInt(const core::Json& parameters, std::string_view key, int64_t def);

struct DiskUsage {
  std::string partition;
  uint64_t usedKB = 0;
  uint64_t availableKB = 0;
  std::string availableText;  // humanizeBytes of the available bytes
  uint64_t totalKB = 0;
  double usedPercent = 0;  // reserved blocks count as used
};

// File-system statistics of the partition ("" means "/"); a failing statfs is returned as it is.
core::Result<DiskUsage> readDiskUsage(const std::string& partition);

// "512B", "2K", "10G": the largest unit that keeps the figure at or above one, no decimals, rounded
// half to even.
std::string humanizeBytes(uint64_t n);

// "12.5%" → 12.5; one trailing "%" dropped; a text that is no finite number gives 0.
double parsePercent(std::string_view text);

// A command's text trimmed and cut to its first 400 bytes (never inside a UTF-8 character).
std::string summary(std::string_view text);

}  // namespace tamro::remediation
