/*
 * Turns a complete RawLine into a LogEvent. A journal entry takes its unit, severity, time and a
 * few attributes from its JSON fields. A file line takes its severity from the words at the start
 * of its message and its path as an attribute. The event's time is the read time unless the
 * journal supplies a valid one.
 */
#include "logs/normalizer.h"

#include <array>
#include <charconv>
#include <utility>

namespace tamro::logs {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isWord(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

bool startsWithFold(std::string_view s, std::string_view upperWord) {
  if (s.size() < upperWord.size()) return false;
  for (size_t i = 0; i < upperWord.size(); ++i)
    if (upper(s[i]) != upperWord[i]) return false;
  return true;
}

// Tried in order, like the alternation (?i)^\s*(FATAL|CRITICAL|CRIT|ERROR|ERR|WARNING|WARN)\b.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kWords{{
    {"FATAL", "crit"},
    {"CRITICAL", "crit"},
    {"CRIT", "crit"},
    {"ERROR", "err"},
    {"ERR", "err"},
    {"WARNING", "warning"},
    {"WARN", "warning"},
}};

constexpr std::array<std::string_view, 8> kPriorities{"emerg", "alert",  "crit", "err",
                                                      "warning", "notice", "info", "debug"};

const std::string* stringField(const Json& entry, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

std::string_view fileLineSeverity(std::string_view m) {
  size_t i = 0;
  while (i < m.size() && isSpace(m[i])) ++i;
  const std::string_view rest = m.substr(i);
  if (rest.empty()) return "info";
  for (const auto& [word, severity] : kWords) {
    // A word counts only if it is not followed by a letter, digit or '_'. "  error: disk" gives
    // "err", while "errors" matches neither ERROR nor ERR and gives "info".
    if (startsWithFold(rest, word) && (rest.size() == word.size() || !isWord(rest[word.size()]))) return severity;
  }
  return "info";
}

std::string_view journalSeverity(const Json& priority) {
  if (!priority.is_string()) return "info";
  const auto& s = priority.get_ref<const std::string&>();
  int64_t n = -1;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole string must parse as an integer from 0 to 7, so "3" gives "err", while "-1", "8", "
  // 3", "+3" and "" give "info".
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty() || n < 0 || n > 7) return "info";
  return kPriorities[size_t(n)];
}

LogEvent Normalizer::Normalize(RawLine raw) const {
  LogEvent e;
  e.Timestamp = raw.ReadAt;
  e.identity = &identity_;
  e.Message = std::move(raw.Message);
  e.origin = std::move(raw.origin);
  // The message and origin were moved out of raw above, but Journal and FilePath are still read
  // from it below.
  if (raw.Journal) {
    const Json& j = *raw.Journal;
    e.SourceName = "journald";
    if (auto* unit = stringField(j, "_SYSTEMD_UNIT")) e.SystemdUnit = *unit;
    auto prio = j.find("PRIORITY");
    e.Severity = prio == j.end() ? "info" : journalSeverity(*prio);
    if (auto* ts = stringField(j, "__REALTIME_TIMESTAMP")) {
      int64_t us = 0;
      // For example, 1700000000000000 µs becomes 1.7e18 ns, inside the guarded range. Trailing
      // bytes after the digits leave ReadAt in place.
      auto r = std::from_chars(ts->data(), ts->data() + ts->size(), us);
      // Microseconds since the epoch; beyond the range of nanoseconds in 64 bits it cannot be a time.
      if (!ts->empty() && r.ec == std::errc() && r.ptr == ts->data() + ts->size() && us > INT64_MIN / 1000 &&
          us < INT64_MAX / 1000)
        e.Timestamp = Time::from_unix_nano(us * 1000);
    }
    // Journal fields kept as attributes, under their names in lower case.
    static constexpr std::pair<const char*, const char*> kAttributes[] = {
        {"SYSLOG_IDENTIFIER", "syslog_identifier"}, {"_PID", "_pid"}, {"_COMM", "_comm"}};
    for (const auto& [field, key] : kAttributes) {
      auto* v = stringField(j, field);
      // A field that is absent, not a string or empty adds no attribute.
      if (v && !v->empty()) e.Attributes.emplace(key, *v);
    }
    return e;
  }
  e.SourceName = "file";
  // Severity is read from e.Message, because the message has already been moved out of raw.
  e.Severity = fileLineSeverity(e.Message);
  if (!raw.FilePath.empty()) e.Attributes.emplace("file_path", std::move(raw.FilePath));
  return e;
}

}  // namespace tamro::logs
