/*
 * Turns backend documents into wire text and decodes the documents the backend sends back. There
 * are two write paths. For register, discovery, logs and remediation results, to_json builds a
 * Json tree and core::encode_json serializes it. Heartbeat, inventory, metrics and checks skip the
 * tree: RecordWriter or encode_agent_list append them straight into a string, field by field, with
 * the same omit rules. Free-form objects go through sorted_keys or append_json_sorted so their
 * keys come out sorted. On the read side, each from_json first resets its output, then chains a
 * core::RecordReader over the expected keys and returns the reader's status.
 */
#include "backend/payloads.h"

#include "core/record_reader.h"

#include <cmath>
#include <string_view>

namespace tamro::backend {
namespace {

// A literal of the wire text, its length known at compile time.
template <std::size_t N>
void lit(std::string& out, const char (&text)[N]) {
  // N counts the literal's terminating NUL, so N - 1 appends only the visible characters; lit(out,
  // "]}") appends 2 bytes.
  out.append(text, N - 1);
}

void put(Json& o, const char* key, const std::string& v) { o[key] = v; }
// An empty string drops the key entirely instead of writing "".
void put_omit(Json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
// Zero counts as empty, so an exit_code, duration_ms or plan_id of 0 never reaches the wire.
void put_omit(Json& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}
// Times are never omitted: every Time goes out as its rfc3339() text.
void put_time(Json& o, const char* key, const Time& t) { o[key] = t.rfc3339(); }

// A free-form object: null when absent, keys sorted otherwise.
Json freeform(const Json& v) { return v.is_null() ? Json() : core::sorted_keys(v); }
// Null, {} and [] count as empty; a scalar such as "" or 0 does not, so it would still be written.
bool empty_value(const Json& v) { return v.is_null() || ((v.is_object() || v.is_array()) && v.empty()); }
// Unlike freeform, an absent or empty value removes the key instead of writing null.
void put_freeform_omit(Json& o, const char* key, const Json& v) {
  if (!empty_value(v)) o[key] = core::sorted_keys(v);
}

// nullopt gives null and an empty vector gives [], which keeps the absent/empty difference on the
// wire.
Json strings(const std::optional<std::vector<std::string>>& v) {
  if (!v) return Json();
  Json a = Json::array();
  for (const auto& s : *v) a.push_back(s);
  return a;
}

// Same null-versus-[] rule as strings(); each element is converted by its own to_json overload.
template <class T>
Json records(const std::optional<std::vector<T>>& v) {
  if (!v) return Json();
  Json a = Json::array();
  for (const auto& e : *v) a.push_back(to_json(e));
  return a;
}

// Writes one record's fields in order, as encode_json of the record's tree would. Keys are plain
// identifiers: they need no escaping.
class RecordWriter {
 public:
  // capacity is only a reservation; the string still grows if the record is longer.
  explicit RecordWriter(std::size_t capacity) { out_.reserve(capacity); }
  void str(std::string_view key, const std::string& v) {
    name(key);
    core::append_json_string(out_, v);
  }
  void str_omit(std::string_view key, const std::string& v) {
    if (!v.empty()) str(key, v);
  }
  void time(std::string_view key, const Time& t) {
    name(key);
    core::append_json_string(out_, t.rfc3339());
  }
  // A free-form object: null when absent, keys sorted otherwise.
  core::Status freeform(std::string_view key, const Json& v) {
    name(key);
    return core::append_json_sorted(out_, v);
  }
  // Rvalue-qualified so the buffer is moved out exactly once. A writer that never wrote a field
  // yields "{}", because name() never opened the brace.
  std::string finish() && {
    out_ += first_ ? "{}" : "}";
    return std::move(out_);
  }

 private:
  void name(std::string_view key) {
    // The first field opens the object and each later one is preceded by a comma, so no field
    // count is needed.
    out_ += first_ ? '{' : ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    lit(out_, "\":");
  }
  std::string out_;
  bool first_ = true;
};

// ---- read side ----

template <class T>
void read_records(core::RecordReader& r, std::string_view key, std::optional<std::vector<T>>& out) {
  // When value() gives no pointer, out is left as it was (nullopt after the callers' reset).
  const Json* v = r.value(key);
  if (!v) return;
  // A non-array value is recorded as a type error and nothing is stored.
  if (!v->is_array()) {
    r.mistyped(*v, key, "array");
    return;
  }
  std::vector<T> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    T rec;
    // The first element that fails stops the read and its error goes into the reader, so out never
    // receives a partial list.
    if (auto st = from_json(e, rec); !st) {
      r.take(st);
      return;
    }
    list.push_back(std::move(rec));
  }
  // Only a fully decoded list replaces out.
  out = std::move(list);
}

}  // namespace

// Tree form of a check result, with the same keys as the direct writer in encode_checks.
Json to_json(const CheckResult& c) {
  Json o = Json::object();
  put(o, "source", c.source);
  put(o, "check_name", c.check_name);
  put(o, "state", c.state);
  put(o, "output", c.output);
  // evidence is always keyed: null when absent, an object with sorted keys otherwise.
  o["evidence"] = freeform(c.evidence);
  put_time(o, "checked_at", c.checked_at);
  return o;
}

Json to_json(const MetricSample& m) {
  Json o = Json::object();
  put(o, "name", m.name);
  o["value"] = m.value;
  put_omit(o, "unit", m.unit);
  // labels is always keyed, following the same null-or-sorted rule as evidence.
  o["labels"] = freeform(m.labels);
  put_time(o, "observed_at", m.observed_at);
  return o;
}

namespace {

// The items of one report mostly share the cycle's time: its text is formatted once.
class StampText {
 public:
  // Formats again only when the time differs from the last one seen. For example, 500 samples
  // sharing one observed_at cost a single rfc3339() call.
  const std::string& operator()(const Time& t) {
    // formatted_ guards the first call: stamp_ starts as a default Time that could equal an item's
    // time while text_ is still empty.
    if (!formatted_ || !(t == stamp_)) {
      stamp_ = t;
      text_.clear();
      // The cached text already carries its JSON quotes, so callers append it as is.
      core::append_json_string(text_, t.rfc3339());
      formatted_ = true;
    }
    return text_;
  }

 private:
  bool formatted_ = false;
  Time stamp_;
  std::string text_;
};

// {"agent_id":...,"<key>":[...]}: the list written item by item (null when absent), as encode_json
// would write the tree of the same list.
template <class T, class WriteItem>
core::Result<std::string> encode_agent_list(const std::string& agent_id, std::string_view key,
                                            const std::optional<std::vector<T>>& items, std::size_t item_size,
                                            WriteItem write_item) {
  std::string out;
  // 64 bytes covers the agent_id wrapper and item_size is a per-item guess; 100 metric samples
  // reserve 64 + 100 * 160 = 16064 bytes.
  out.reserve(64 + (items ? items->size() * item_size : 0));
  lit(out, "{\"agent_id\":");
  core::append_json_string(out, agent_id);
  lit(out, ",\"");
  out += key;
  lit(out, "\":");
  // A nullopt list is written as null, while an empty one falls through and becomes [].
  if (!items) {
    lit(out, "null}");
    return out;
  }
  out += '[';
  // One StampText per document, so its cache never outlives a single report.
  StampText stamp;
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i) out += ',';
    // An item error abandons the whole document and the partly written text is discarded.
    if (auto st = write_item(out, (*items)[i], stamp); !st) return core::fail(st.error());
  }
  lit(out, "]}");
  return out;
}

}  // namespace

core::Result<std::string> encode_metrics(const MetricsPayload& p) {
  // 160 (metrics here) and 1024 (checks) are the per-item reservation guesses passed to
  // encode_agent_list.
  return encode_agent_list(p.agent_id, "samples", p.samples, 160,
                           [](std::string& out, const MetricSample& m, StampText& stamp) -> core::Status {
                             lit(out, "{\"name\":");
                             core::append_json_string(out, m.name);
                             lit(out, ",\"value\":");
                             // NaN and infinities have no JSON form, so they fail the whole report
                             // with the unsupported-number text.
                             if (!std::isfinite(m.value)) return core::fail(core::unsupported_number_text(m.value));
                             core::append_json_double(out, m.value);
                             // unit is left out when empty, matching put_omit in
                             // to_json(MetricSample).
                             if (!m.unit.empty()) {
                               lit(out, ",\"unit\":");
                               core::append_json_string(out, m.unit);
                             }
                             lit(out, ",\"labels\":");
                             // labels is always keyed; if its encoding fails, the status ends the
                             // item and with it the document.
                             if (auto st = core::append_json_sorted(out, m.labels); !st) return st;
                             lit(out, ",\"observed_at\":");
                             // The stamp text is already quoted, so it is appended without
                             // append_json_string.
                             out += stamp(m.observed_at);
                             out += '}';
                             return {};
                           });
}

core::Result<std::string> encode_checks(const ChecksPayload& p) {
  return encode_agent_list(p.agent_id, "checks", p.checks, 1024,
                           [](std::string& out, const CheckResult& c, StampText& stamp) -> core::Status {
                             lit(out, "{\"source\":");
                             core::append_json_string(out, c.source);
                             lit(out, ",\"check_name\":");
                             core::append_json_string(out, c.check_name);
                             lit(out, ",\"state\":");
                             core::append_json_string(out, c.state);
                             lit(out, ",\"output\":");
                             core::append_json_string(out, c.output);
                             lit(out, ",\"evidence\":");
                             // evidence is always keyed; an encoding failure ends the document as
                             // for metric labels.
                             if (auto st = core::append_json_sorted(out, c.evidence); !st) return st;
                             lit(out, ",\"checked_at\":");
                             out += stamp(c.checked_at);
                             out += '}';
                             return {};
                           });
}

// Registration takes the tree path; tags goes through strings(), so nullopt and an empty list stay
// distinct.
Json to_json(const AgentRegisterPayload& p) {
  Json o = Json::object();
  put(o, "agent_id", p.agent_id);
  put(o, "name", p.name);
  put(o, "hostname", p.hostname);
  put_omit(o, "project", p.project);
  put_omit(o, "host_ip", p.host_ip);
  put_omit(o, "primary_ip", p.primary_ip);
  put_omit(o, "primary_interface", p.primary_interface);
  put(o, "site", p.site);
  put(o, "environment", p.environment);
  put_omit(o, "agent_group", p.agent_group);
  put(o, "version", p.version);
  o["tags"] = strings(p.tags);
  o["metadata"] = freeform(p.metadata);
  return o;
}

core::Result<std::string> encode_heartbeat(const HeartbeatPayload& p) {
  // The reservation scales with the number of top-level payload entries; 10 entries reserve 256 +
  // 10 * 64 = 896 bytes.
  RecordWriter w(256 + 64 * p.payload.size());
  w.str("agent_id", p.agent_id);
  // hostname may be omitted here, whereas inventory always writes it.
  w.str_omit("hostname", p.hostname);
  w.str_omit("host_ip", p.host_ip);
  w.str_omit("primary_ip", p.primary_ip);
  w.str_omit("primary_interface", p.primary_interface);
  w.str("status", p.status);
  w.time("observed_at", p.observed_at);
  // A payload that cannot be encoded fails the whole heartbeat, and the partial writer is dropped.
  if (auto st = w.freeform("payload", p.payload); !st) return core::fail(st.error());
  return std::move(w).finish();
}

core::Result<std::string> encode_inventory(const InventoryPayload& p) {
  // Inventory has no lists, so a fixed 1024-byte reservation is used.
  RecordWriter w(1024);
  w.str("agent_id", p.agent_id);
  w.str("hostname", p.hostname);
  w.str_omit("host_ip", p.host_ip);
  w.str_omit("primary_ip", p.primary_ip);
  w.str_omit("primary_interface", p.primary_interface);
  w.str("site", p.site);
  w.str("environment", p.environment);
  w.str("asset_type", p.asset_type);
  w.str("criticality", p.criticality);
  if (auto st = w.freeform("metadata", p.metadata); !st) return core::fail(st.error());
  return std::move(w).finish();
}

Json to_json(const LogsPayload& p) {
  Json o = Json::object();
  put(o, "agent_id", p.agent_id);
  // nullopt entries become null, while an empty list takes the else branch and becomes [].
  if (!p.entries) {
    o["entries"] = Json();
  } else {
    Json a = Json::array();
    // An entry is a plain map all the way down (its attributes included).
    for (const auto& e : *p.entries) a.push_back(core::sorted_keys_deep(e));
    o["entries"] = std::move(a);
  }
  return o;
}

Json to_json(const DiscoveredConfigFile& f) {
  Json o = Json::object();
  put(o, "path", f.path);
  // size is written even when it is 0.
  o["size"] = f.size;
  put_time(o, "mtime", f.mtime);
  return o;
}

Json to_json(const DiscoveredProcess& p) {
  Json o = Json::object();
  // pid is always written; only cmdline is omitted when empty.
  o["pid"] = p.pid;
  put(o, "name", p.name);
  put_omit(o, "cmdline", p.cmdline);
  return o;
}

Json to_json(const DiscoveredServicePayload& s) {
  Json o = Json::object();
  put_omit(o, "service_id", s.service_id);
  put(o, "service_type", s.service_type);
  put_omit(o, "service_name", s.service_name);
  put_omit(o, "display_name", s.display_name);
  // confidence is written even when it is 0, unlike the omit-empty strings around it.
  o["confidence"] = s.confidence;
  put_omit(o, "confidence_class", s.confidence_class);
  put_omit(o, "status", s.status);
  o["sources"] = strings(s.sources);
  // evidence is dropped when it is null, {} or [].
  put_freeform_omit(o, "evidence", s.evidence);
  // Plain vectors have no null form, so an empty endpoints, ports, sockets, config_files or
  // missing list leaves its key out.
  if (!s.endpoints.empty()) o["endpoints"] = s.endpoints;
  if (!s.ports.empty()) o["ports"] = s.ports;
  if (!s.sockets.empty()) o["sockets"] = s.sockets;
  if (!s.config_files.empty()) {
    Json a = Json::array();
    for (const auto& f : s.config_files) a.push_back(to_json(f));
    o["config_files"] = std::move(a);
  }
  put_omit(o, "systemd_unit", s.systemd_unit);
  // process appears only when one is set.
  if (s.process) o["process"] = to_json(*s.process);
  put_omit(o, "orchestrator", s.orchestrator);
  put_omit(o, "collector_name", s.collector_name);
  put_omit(o, "collector_status", s.collector_status);
  if (!s.missing.empty()) o["missing"] = s.missing;
  // Both times are always written, even when unset.
  put_time(o, "discovered_at", s.discovered_at);
  put_time(o, "last_seen_at", s.last_seen_at);
  return o;
}

Json to_json(const DiscoveryPayload& p) {
  Json o = Json::object();
  put(o, "agent_id", p.agent_id);
  put_omit(o, "hostname", p.hostname);
  put_omit(o, "host_ip", p.host_ip);
  put_omit(o, "primary_ip", p.primary_ip);
  put_time(o, "timestamp", p.timestamp);
  // discovered_services keeps the null-versus-[] distinction through records().
  o["discovered_services"] = records(p.discovered_services);
  return o;
}

Json to_json(const SystemdPolicyPayload& p) {
  Json o = Json::object();
  // Each policy list is null when absent and [] when empty.
  o["ignored_services"] = strings(p.ignored_services);
  o["monitored_services"] = strings(p.monitored_services);
  return o;
}

Json to_json(const AgentPolicyPayload& p) {
  Json o = Json::object();
  put(o, "agent_id", p.agent_id);
  // policy_version is written even when it is 0.
  o["policy_version"] = p.policy_version;
  o["systemd"] = to_json(p.systemd);
  return o;
}

Json to_json(const RemediationTask& t) {
  Json o = Json::object();
  o["id"] = t.id;
  o["alert_id"] = t.alert_id;
  put(o, "action_id", t.action_id);
  put(o, "action_name", t.action_name);
  put(o, "action_title", t.action_title);
  put(o, "status", t.status);
  put(o, "mode", t.mode);
  put(o, "execute_after", t.execute_after);
  put(o, "command_preview", t.command_preview);
  o["timeout_seconds"] = t.timeout_seconds;
  // parameters and evidence_before are always keyed: null when absent, sorted objects otherwise.
  o["parameters"] = freeform(t.parameters);
  o["evidence_before"] = freeform(t.evidence_before);
  return o;
}

Json to_json(const RemediationTasksPayload& p) {
  Json o = Json::object();
  put(o, "agent_id", p.agent_id);
  o["tasks"] = records(p.tasks);
  return o;
}

Json to_json(const RemediationResultPayload& p) {
  Json o = Json::object();
  put_omit(o, "plan_id", p.plan_id);
  put(o, "action_id", p.action_id);
  put_omit(o, "action_name", p.action_name);
  put(o, "status", p.status);
  put_omit(o, "reason", p.reason);
  put_omit(o, "error", p.error);
  put_omit(o, "command_preview", p.command_preview);
  // An exit_code of 0 is dropped exactly like an unset one, so a reader sees no key for either.
  put_omit(o, "exit_code", p.exit_code);
  put_omit(o, "duration_ms", p.duration_ms);
  put_omit(o, "stdout_summary", p.stdout_summary);
  put_omit(o, "stderr_summary", p.stderr_summary);
  // evidence disappears when it is null, {} or [].
  put_freeform_omit(o, "evidence", p.evidence);
  // started_at and executed_at are always written.
  put_time(o, "started_at", p.started_at);
  put_time(o, "executed_at", p.executed_at);
  return o;
}

// These less frequent documents build a tree with to_json and then serialize it with
// core::encode_json.
core::Result<std::string> encode_register(const AgentRegisterPayload& p) { return core::encode_json(to_json(p)); }
core::Result<std::string> encode_discovery(const DiscoveryPayload& p) { return core::encode_json(to_json(p)); }
core::Result<std::string> encode_logs(const LogsPayload& p) { return core::encode_json(to_json(p)); }
core::Result<std::string> encode_remediation_result(const RemediationResultPayload& p) {
  return core::encode_json(to_json(p));
}

core::Status from_json(const Json& j, CheckResult& out) {
  // The reset makes fields that are missing from j come out as defaults rather than as leftovers
  // from an earlier decode.
  out = CheckResult{};
  // Each call reads one key into its field, and status() reports what the chain recorded.
  return core::RecordReader(j, "CheckResult")
      .string("source", out.source)
      .string("check_name", out.check_name)
      .string("state", out.state)
      .string("output", out.output)
      .object("evidence", out.evidence)
      .time("checked_at", out.checked_at)
      .status();
}

core::Status from_json(const Json& j, MetricSample& out) {
  out = MetricSample{};
  return core::RecordReader(j, "MetricSample")
      .string("name", out.name)
      .real("value", out.value)
      .string("unit", out.unit)
      .object("labels", out.labels)
      .time("observed_at", out.observed_at)
      .status();
}

core::Status from_json(const Json& j, SystemdPolicyPayload& out) {
  out = SystemdPolicyPayload{};
  return core::RecordReader(j, "SystemdPolicyPayload")
      .strings("ignored_services", out.ignored_services)
      .strings("monitored_services", out.monitored_services)
      .status();
}

core::Status from_json(const Json& j, AgentPolicyPayload& out) {
  out = AgentPolicyPayload{};
  core::RecordReader r(j, "AgentPolicyPayload");
  // systemd has its own decoder, so it is not part of the chain.
  r.string("agent_id", out.agent_id).integer("policy_version", out.policy_version);
  // The nested decode runs only when value() yields the key; take() merges its status into r.
  if (const Json* s = r.value("systemd")) r.take(from_json(*s, out.systemd));
  return r.status();
}

core::Status from_json(const Json& j, RemediationTask& out) {
  out = RemediationTask{};
  return core::RecordReader(j, "RemediationTask")
      .integer("id", out.id)
      .integer("alert_id", out.alert_id)
      .string("action_id", out.action_id)
      .string("action_name", out.action_name)
      .string("action_title", out.action_title)
      .string("status", out.status)
      .string("mode", out.mode)
      .string("execute_after", out.execute_after)
      .string("command_preview", out.command_preview)
      .integer("timeout_seconds", out.timeout_seconds)
      .object("parameters", out.parameters)
      .object("evidence_before", out.evidence_before)
      .status();
}

core::Status from_json(const Json& j, RemediationTasksPayload& out) {
  out = RemediationTasksPayload{};
  core::RecordReader r(j, "RemediationTasksPayload");
  r.string("agent_id", out.agent_id);
  // tasks goes through read_records, so one bad task leaves tasks unset and r carries the error.
  read_records(r, "tasks", out.tasks);
  return r.status();
}

core::Status from_json(const Json& j, RemediationResultPayload& out) {
  out = RemediationResultPayload{};
  return core::RecordReader(j, "RemediationResultPayload")
      .integer("plan_id", out.plan_id)
      .string("action_id", out.action_id)
      .string("action_name", out.action_name)
      .string("status", out.status)
      .string("reason", out.reason)
      .string("error", out.error)
      .string("command_preview", out.command_preview)
      .integer("exit_code", out.exit_code)
      .integer("duration_ms", out.duration_ms)
      .string("stdout_summary", out.stdout_summary)
      .string("stderr_summary", out.stderr_summary)
      .object("evidence", out.evidence)
      .time("started_at", out.started_at)
      .time("executed_at", out.executed_at)
      .status();
}

}  // namespace tamro::backend
