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

// The entry's keys in ascending order, laid out through `w`: raw(text) copies text as it is,
// text(s) writes s as a JSON string, number(n) writes n.
template <class Writer>
void layOutEntry(Writer& w, const LogEvent& e, const EntryIdentity& id, std::string_view timestamp) {
  using namespace std::string_view_literals;
  w.raw(id.agentID);
  if (!e.Attributes.empty()) {
    w.raw(",\"attributes\":{"sv);
    bool first = true;
    for (const auto& [k, v] : e.Attributes) {
      if (!first) w.raw(","sv);
      first = false;
      w.text(k);
      w.raw(":"sv);
      w.text(v);
    }
    w.raw("}"sv);
  }
  w.raw(id.environment);
  w.raw(",\"event_type\":"sv);
  w.text(e.EventType);
  w.raw(",\"fingerprint\":"sv);
  w.number(e.Fingerprint);
  w.raw(id.hostname);
  w.raw(",\"message\":"sv);
  w.text(e.Message);
  w.raw(",\"occurrences\":"sv);
  w.number(e.Occurrences < 1 ? int64_t{1} : e.Occurrences);
  w.raw(id.projectID);
  w.raw(",\"severity\":"sv);
  w.text(e.Severity);
  w.raw(",\"source\":"sv);
  w.text(e.SourceName);
  w.raw(",\"source_type\":"sv);
  w.text(e.SourceType);
  w.raw(",\"systemd_unit\":"sv);
  w.text(e.SystemdUnit);
  w.raw(",\"timestamp\":\""sv);
  w.raw(timestamp);
  w.raw("\"}"sv);
}

// Every string through the escaping encoder.
struct EscapingWriter {
  std::string& out;
  void raw(std::string_view s) { out += s; }
  void text(std::string_view s) { core::append_json_string(out, s); }
  template <class Int>
  void number(Int v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
};

// An entry with nothing to escape, into room already made for it.
struct PlainWriter {
  char* p;
  void raw(std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  void text(std::string_view s) {
    *p++ = '"';
    raw(s);
    *p++ = '"';
  }
  template <class Int>
  void number(Int v) {
    p = std::to_chars(p, p + 20, v).ptr;
  }
};

// Any entry (kept out of line: it is the rare case).
[[gnu::noinline]] void appendEntryEscaped(std::string& out, const LogEvent& e, const EntryIdentity& id,
                                          std::string_view timestamp) {
  EscapingWriter w{out};
  layOutEntry(w, e, id, timestamp);
}

}  // namespace

void AppendEntry(std::string& out, const LogEvent& e) {
  static const EntryIdentity kNone{Identity{}};
  const EntryIdentity& id = e.identity ? *e.identity : kNone;
  const std::string_view timestamp = timestampText(e.Timestamp);
  // Nearly always nothing needs escaping: then the entry's size is known and it is laid out in one
  // go, without a check of the buffer per piece.
  if (!e.messagePlain && !core::json_string_is_plain(e.Message)) return appendEntryEscaped(out, e, id, timestamp);
  size_t bytes = id.agentID.size() + id.environment.size() + id.hostname.size() + id.projectID.size() +
                 e.Message.size() + timestamp.size() + 256;
  const std::string_view texts[] = {e.EventType, e.Severity, e.SourceName, e.SourceType, e.SystemdUnit};
  for (const auto t : texts) {
    if (!core::json_string_is_plain(t)) return appendEntryEscaped(out, e, id, timestamp);
    bytes += t.size();
  }
  for (const auto& [k, v] : e.Attributes) {
    if (!core::json_string_is_plain(k) || !core::json_string_is_plain(v)) return appendEntryEscaped(out, e, id, timestamp);
    bytes += k.size() + v.size() + 6;
  }
  const size_t at = out.size();
  out.resize_and_overwrite(at + bytes, [&](char* buf, size_t) {
    PlainWriter w{buf + at};
    layOutEntry(w, e, id, timestamp);
    return size_t(w.p - buf);
  });
}

Json ToEntry(const LogEvent& e) {
  std::string s;
  AppendEntry(s, e);
  return Json::parse(s);
}

}  // namespace tamro::logs
