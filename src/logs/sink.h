// What a source hands its lines to, and asks before it records a checkpoint.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "logs/event.h"

namespace tamro::logs {

// How often a source records and saves its position while it follows.
inline constexpr std::chrono::milliseconds kCheckpointInterval{2000};

struct LineSink {
  // The collector's handleRawLines: takes the lines (moved from; the caller clears the list).
  std::function<void(std::vector<RawLine>&)> handle;
  // The earliest position of a line of `source` still held in memory (not yet in the log spool), if
  // any: a checkpoint never passes it, so that a crash cannot lose a line.
  std::function<std::optional<int64_t>(const std::string& source)> heldFrom;
  // A line skipped unread (over the length limit).
  std::function<void()> skipped;
};

}  // namespace tamro::logs
