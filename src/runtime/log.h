// Operational events: one JSON object per line on standard error, keys sorted, lines never
// interleaved across threads.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace tamro::runtime {

using core::Json;

// fields: a Json object (or null for none). A field named timestamp, level or message replaces it.
void Info(std::string_view event, const Json& fields = Json());
void Error(std::string_view event, const std::optional<core::Error>& err, const Json& fields = Json());
// Error, then the process ends with status 1 at once.
[[noreturn]] void Fatal(std::string_view event, const std::optional<core::Error>& err, const Json& fields = Json());

void write(std::string_view level, std::string_view event, const Json& fields);

// The whole line (without its newline) as write() would emit it; exposed for tests.
std::string format_line(std::string_view level, std::string_view event, const Json& fields);

// Replaces the output (standard error by default); tests capture lines with it. Not thread-safe to
// swap while others log.
void set_log_sink(std::function<void(std::string_view line_with_newline)> sink);

}  // namespace tamro::runtime
