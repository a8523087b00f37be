/*
 * Reads and writes the agent's persistent state as a JSON object: one reset timestamp plus two
 * optional name-keyed maps. Load reads through a RecordReader that records type errors, so one
 * mistyped field fails the whole load. Save writes only non-empty maps and replaces the file
 * atomically. StatePath puts the file beside the spool.
 */
#include "runtime/state_file.h"

#include "core/files.h"
#include "core/json.h"
#include "core/record_reader.h"

#include <type_traits>

namespace tamro::runtime {
namespace {

// The state is a few hundred bytes.
constexpr size_t kMaxStateBytes = 1u << 20;

// An object of name → value; each value decoded by `one` (which reports its own type errors).
template <class V, class F>
void read_map(core::RecordReader& r, std::string_view key, std::map<std::string, V>& out, F one) {
  // An absent key leaves the map empty. A non-object value, or the first entry that `one` rejects,
  // is reported and stops the read; entries already read are kept.
  const core::Json* m = r.value(key);
  if (!m) return;
  if (!m->is_object()) {
    r.mistyped(*m, key, "object");
    return;
  }
  for (const auto& [k, v] : m->items()) {
    V value{};
    // A null entry is stored as a default value without calling `one`.
    if (!v.is_null() && !one(v, value)) {
      // The expected type named in the error comes from V: "time" for Time maps and "string" for
      // any other.
      r.mistyped(v, std::string(key) + "[" + k + "]", std::is_same_v<V, core::Time> ? "time" : "string");
      return;
    }
    out[k] = std::move(value);
  }
}

}  // namespace

core::Result<State> Load(const std::string& path) {
  auto text = core::read_own_file_if_exists(path, kMaxStateBytes);
  if (!text) return core::fail(text.error().wrap("read state " + path));
  // A file that does not exist yields an empty State with no error.
  if (!*text) return State{};
  auto doc = core::parse_json(**text);
  if (!doc) return core::fail(doc.error().wrap("parse state " + path));
  State s;
  core::RecordReader r(*doc, "State");
  r.time("last_reset_failed_at", s.last_reset_failed_at);
  read_map(r, "last_action_at", s.last_action_at, [](const core::Json& v, core::Time& t) {
    auto parsed = v.is_string() ? core::Time::parse_rfc3339(v.get_ref<const std::string&>()) : std::nullopt;
    if (parsed) t = *parsed;
    return parsed.has_value();
  });
  read_map(r, "last_offender_by_action", s.last_offender_by_action, [](const core::Json& v, std::string& o) {
    if (v.is_string()) o = v.get<std::string>();
    return v.is_string();
  });
  // Any mistyped field recorded above turns the whole load into an error, even when the other
  // fields read fine.
  if (auto st = r.status(); !st) return core::fail(st.error().wrap("parse state " + path));
  return s;
}

core::Status Save(const std::string& path, core::Time last_reset_failed_at,
                  const std::map<std::string, core::Time>& last_action_at,
                  const std::map<std::string, std::string>& last_offender_by_action) {
  if (auto st = core::make_dirs(core::parent_dir(path), 0700); !st)
    return core::fail(st.error().wrap("create state dir for " + path));
  core::Json doc = core::Json::object();
  // The reset time is always written, even when it holds the default Time.
  doc["last_reset_failed_at"] = last_reset_failed_at.rfc3339();
  if (!last_action_at.empty()) {
    core::Json m = core::Json::object();
    for (const auto& [k, v] : last_action_at) m[k] = v.rfc3339();
    doc["last_action_at"] = std::move(m);
  }
  if (!last_offender_by_action.empty()) {
    core::Json m = core::Json::object();
    for (const auto& [k, v] : last_offender_by_action) m[k] = v;
    doc["last_offender_by_action"] = std::move(m);
  }
  auto text = core::encode_json(doc);
  if (!text) return core::fail(text.error().wrap("marshal state"));
  if (auto st = core::write_file_atomic(path, *text, 0600); !st) return core::fail(st.error().wrap("write state " + path));
  return {};
}

std::string StatePath(const std::string& spool_path) {
  const std::string dir = core::parent_dir(spool_path);
  // A spool path with no directory part puts the file in the current directory. For spool
  // "/var/lib/x/spool" the file is "/var/lib/x/systemd_health_state.json".
  if (dir == ".") return "systemd_health_state.json";
  // The root case avoids a doubled slash.
  return dir == "/" ? "/systemd_health_state.json" : dir + "/systemd_health_state.json";
}

}  // namespace tamro::runtime
