/*
 * Turns log events into single-line JSON objects and emits them under one process-wide mutex,
 * either to a replaceable sink or straight to standard error. Info, Error and Fatal all funnel
 * into write. write formats the line outside the lock and emits it whole inside it.
 */
#include "runtime/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/time.h"

namespace tamro::runtime {
namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

// Loops until every byte is written and retries after a signal interruption. Any other error drops
// the rest of the line without notice.
void write_stderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string format_line(std::string_view level, std::string_view event, const Json& fields) {
  Json line = Json::object();
  line["timestamp"] = core::Time::now().rfc3339();
  line["level"] = std::string(level);
  line["message"] = std::string(event);
  if (fields.is_object())
    for (const auto& [k, v] : fields.items()) line[k] = v;
  auto text = core::encode_json(core::sorted_keys(line));
  // If encoding fails, this fixed error line is emitted instead, with no timestamp.
  if (!text) return R"({"level":"ERROR","message":"failed to marshal log"})";
  return std::move(*text);
}

void write(std::string_view level, std::string_view event, const Json& fields) {
  std::string line = format_line(level, event, fields);
  line += '\n';
  std::lock_guard lock(log_mutex());
  if (sink())
    sink()(line);
  else
    write_stderr(line);
}

void Info(std::string_view event, const Json& fields) { write("INFO", event, fields); }

void Error(std::string_view event, const std::optional<core::Error>& err, const Json& fields) {
  if (!err) {
    write("ERROR", event, fields);
    return;
  }
  // A fields value that is not an object is dropped rather than merged, so the error message
  // always goes into an object.
  Json with_error = fields.is_object() ? fields : Json::object();
  with_error["error"] = err->message();
  write("ERROR", event, with_error);
}

void Fatal(std::string_view event, const std::optional<core::Error>& err, const Json& fields) {
  Error(event, err, fields);
  // _Exit skips destructors and atexit handlers. The line is already out, because write returns
  // only after emitting it.
  std::_Exit(1);
}

void set_log_sink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(log_mutex());
  sink() = std::move(s);
}

}  // namespace tamro::runtime
