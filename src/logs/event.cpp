#include "logs/event.h"

#include <charconv>
#include <cstring>
#include <mutex>
#include <set>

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
std::string_view timestampText(Time t) {
  thread_local Time last;
  thread_local std::string text = Time().rfc3339();
  if (t != last) {
    text.clear();
    t.append_rfc3339(text);
    last = t;
  }
  return text;
}

}  // namespace

bool isHighPriority(std::string_view s) { return s == "err" || s == "crit" || s == "alert" || s == "emerg"; }

uint64_t Fingerprint(const LogEvent& e) {
  bool plain;
  return Fingerprint(e, plain);
}

uint64_t Fingerprint(const LogEvent& e, bool& messagePlain) {
  std::string_view scope = e.SystemdUnit;
  if (scope.empty()) {
    auto it = e.Attributes.find("file_path");
    if (it != e.Attributes.end()) scope = it->second;
  }
  // The hash of "source|scope|" is the same for every line of a file or unit: kept for the last one.
  thread_local std::string lastSource, lastScope;
  thread_local uint64_t lastHead = 0;
  if (lastHead == 0 || e.SourceName != lastSource || scope != lastScope) {
    lastSource = e.SourceName;
    lastScope = scope;
    lastHead = fnv(fnv(fnv(fnv(kFnvOffset, e.SourceName), "|"), scope), "|");
  }
  uint64_t h = fnv(lastHead, e.Severity);
  h = fnv(h, "|");
  // The hash waits on each multiplication; the look at each byte for escaping comes for free beside it.
  bool stop = false;
  for (unsigned char c : std::string_view(e.Message)) {
    h ^= c;
    h *= kFnvPrime;
    stop |= core::kJsonStopBytes[c];
  }
  messagePlain = !stop;
  return h;
}

const std::string* internSource(std::string_view name) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> names;
  std::lock_guard lock(mu);
  auto it = names.find(name);
  if (it == names.end()) it = names.emplace(name).first;
  return &*it;
}

EntryIdentity::EntryIdentity(Identity identity) : id(std::move(identity)) {
  auto set = [](std::string& out, std::string_view head, const std::string& value) {
    out = head;
    core::append_json_string(out, value);
  };
  set(agentID, "{\"agent_id\":", id.AgentID);
  set(environment, ",\"environment\":", id.Environment);
  set(hostname, ",\"hostname\":", id.Hostname);
  set(projectID, ",\"project_id\":", id.ProjectID);
}

namespace {

// Any entry: every string through the escaping encoder.
void appendEntryEscaped(std::string& out, const LogEvent& e, const EntryIdentity& id) {
  using core::append_json_string;
  using namespace std::string_view_literals;
  out += id.agentID;
  if (!e.Attributes.empty()) {
    out += ",\"attributes\":{"sv;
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
  out += id.environment;
  out += ",\"event_type\":"sv;
  append_json_string(out, e.EventType);
  out += ",\"fingerprint\":"sv;
  number(out, e.Fingerprint);
  out += id.hostname;
  out += ",\"message\":"sv;
  append_json_string(out, e.Message);
  out += ",\"occurrences\":"sv;
  number(out, e.Occurrences < 1 ? int64_t{1} : e.Occurrences);
  out += id.projectID;
  out += ",\"severity\":"sv;
  append_json_string(out, e.Severity);
  out += ",\"source\":"sv;
  append_json_string(out, e.SourceName);
  out += ",\"source_type\":"sv;
  append_json_string(out, e.SourceType);
  out += ",\"systemd_unit\":"sv;
  append_json_string(out, e.SystemdUnit);
  out += ",\"timestamp\":\""sv;
  out += timestampText(e.Timestamp);
  out += "\"}"sv;
}

}  // namespace

void AppendEntry(std::string& out, const LogEvent& e) {
  using namespace std::string_view_literals;
  static const EntryIdentity kNone{Identity{}};
  const EntryIdentity& id = e.identity ? *e.identity : kNone;
  // Nearly always nothing needs escaping: then the entry's size is known and it is laid out in one
  // go, without a check of the buffer per piece.
  const std::string_view texts[] = {e.EventType, e.Severity, e.SourceName, e.SourceType, e.SystemdUnit};
  if (!e.messagePlain && !core::json_string_is_plain(e.Message)) return appendEntryEscaped(out, e, id);
  size_t bytes = id.agentID.size() + id.environment.size() + id.hostname.size() + id.projectID.size() +
                 e.Message.size() + 256;
  for (const auto t : texts) {
    if (!core::json_string_is_plain(t)) return appendEntryEscaped(out, e, id);
    bytes += t.size();
  }
  for (const auto& [k, v] : e.Attributes) {
    if (!core::json_string_is_plain(k) || !core::json_string_is_plain(v)) return appendEntryEscaped(out, e, id);
    bytes += k.size() + v.size() + 6;
  }
  const std::string_view timestamp = timestampText(e.Timestamp);
  bytes += timestamp.size();
  const size_t at = out.size();
  out.resize_and_overwrite(at + bytes, [&](char* buf, size_t) {
    char* p = buf + at;
    auto put = [&p](std::string_view s) {
      std::memcpy(p, s.data(), s.size());
      p += s.size();
    };
    auto quoted = [&p, &put](std::string_view s) {
      *p++ = '"';
      put(s);
      *p++ = '"';
    };
    put(id.agentID);
    if (!e.Attributes.empty()) {
      put(",\"attributes\":{"sv);
      bool first = true;
      for (const auto& [k, v] : e.Attributes) {
        if (!first) *p++ = ',';
        first = false;
        quoted(k);
        *p++ = ':';
        quoted(v);
      }
      *p++ = '}';
    }
    put(id.environment);
    put(",\"event_type\":"sv);
    quoted(e.EventType);
    put(",\"fingerprint\":"sv);
    p = std::to_chars(p, p + 20, e.Fingerprint).ptr;
    put(id.hostname);
    put(",\"message\":"sv);
    quoted(e.Message);
    put(",\"occurrences\":"sv);
    p = std::to_chars(p, p + 20, e.Occurrences < 1 ? int64_t{1} : e.Occurrences).ptr;
    put(id.projectID);
    put(",\"severity\":"sv);
    quoted(e.Severity);
    put(",\"source\":"sv);
    quoted(e.SourceName);
    put(",\"source_type\":"sv);
    quoted(e.SourceType);
    put(",\"systemd_unit\":"sv);
    quoted(e.SystemdUnit);
    put(",\"timestamp\":\""sv);
    put(timestamp);
    put("\"}"sv);
    return size_t(p - buf);
  });
}

Json ToEntry(const LogEvent& e) {
  std::string s;
  AppendEntry(s, e);
  return Json::parse(s);
}

}  // namespace tamro::logs
