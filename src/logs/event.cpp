#include "logs/event.h"

#include <charconv>

namespace tamro::logs {
namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t fnv(uint64_t h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

template <class Int>
void number(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The timestamp as text; lines read together share it, so the last one is kept.
void appendTimestamp(std::string& out, Time t) {
  thread_local Time last;
  thread_local std::string text = Time().rfc3339();
  if (t != last) {
    text.clear();
    t.append_rfc3339(text);
    last = t;
  }
  out += text;
}

}  // namespace

bool isHighPriority(std::string_view s) { return s == "err" || s == "crit" || s == "alert" || s == "emerg"; }

uint64_t Fingerprint(const LogEvent& e) {
  std::string_view scope = e.SystemdUnit;
  if (scope.empty()) {
    auto it = e.Attributes.find("file_path");
    if (it != e.Attributes.end()) scope = it->second;
  }
  uint64_t h = fnv(kFnvOffset, e.SourceName);
  h = fnv(h, "|");
  h = fnv(h, scope);
  h = fnv(h, "|");
  h = fnv(h, e.Severity);
  h = fnv(h, "|");
  return fnv(h, e.Message);
}

void AppendEntry(std::string& out, const LogEvent& e) {
  using core::append_json_string;
  static const Identity kNone;
  const Identity& id = e.identity ? *e.identity : kNone;
  out += "{\"agent_id\":";
  append_json_string(out, id.AgentID);
  if (!e.Attributes.empty()) {
    out += ",\"attributes\":{";
    bool first = true;
    for (const auto& [k, v] : e.Attributes) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, k);
      out += ':';
      append_json_string(out, v);
    }
    out += '}';
  }
  out += ",\"environment\":";
  append_json_string(out, id.Environment);
  out += ",\"event_type\":";
  append_json_string(out, e.EventType);
  out += ",\"fingerprint\":";
  number(out, e.Fingerprint);
  out += ",\"hostname\":";
  append_json_string(out, id.Hostname);
  out += ",\"message\":";
  append_json_string(out, e.Message);
  out += ",\"occurrences\":";
  number(out, e.Occurrences < 1 ? int64_t{1} : e.Occurrences);
  out += ",\"project_id\":";
  append_json_string(out, id.ProjectID);
  out += ",\"severity\":";
  append_json_string(out, e.Severity);
  out += ",\"source\":";
  append_json_string(out, e.SourceName);
  out += ",\"source_type\":";
  append_json_string(out, e.SourceType);
  out += ",\"systemd_unit\":";
  append_json_string(out, e.SystemdUnit);
  out += ",\"timestamp\":\"";
  appendTimestamp(out, e.Timestamp);
  out += "\"}";
}

Json ToEntry(const LogEvent& e) {
  std::string s;
  AppendEntry(s, e);
  return Json::parse(s);
}

}  // namespace tamro::logs
