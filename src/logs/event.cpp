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

void key(std::string& out, std::string_view k) {
  out += '"';
  out += k;
  out += "\":";
}

void field(std::string& out, std::string_view k, std::string_view v) {
  key(out, k);
  core::append_json_string(out, v);
  out += ',';
}

template <class Int>
void number(std::string& out, std::string_view k, Int v) {
  key(out, k);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
  out += ',';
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
  out += '{';
  field(out, "agent_id", e.AgentID);
  if (!e.Attributes.empty()) {
    key(out, "attributes");
    out += '{';
    bool first = true;
    for (const auto& [k, v] : e.Attributes) {
      if (!first) out += ',';
      first = false;
      core::append_json_string(out, k);
      out += ':';
      core::append_json_string(out, v);
    }
    out += "},";
  }
  field(out, "environment", e.Environment);
  field(out, "event_type", e.EventType);
  number(out, "fingerprint", e.Fingerprint);
  field(out, "hostname", e.Hostname);
  field(out, "message", e.Message);
  number(out, "occurrences", e.Occurrences < 1 ? int64_t{1} : e.Occurrences);
  field(out, "project_id", e.ProjectID);
  field(out, "severity", e.Severity);
  field(out, "source", e.SourceName);
  field(out, "source_type", e.SourceType);
  field(out, "systemd_unit", e.SystemdUnit);
  key(out, "timestamp");
  out += '"';
  out += e.Timestamp.rfc3339();
  out += "\"}";
}

Json ToEntry(const LogEvent& e) {
  std::string s;
  AppendEntry(s, e);
  return Json::parse(s);
}

}  // namespace tamro::logs
