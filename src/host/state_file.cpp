/*
 * Loads and saves a small JSON state kept beside the spool: the time of the last failed reset,
 * plus per-action times of the last action and the last offender. Load returns an empty State for
 * a missing file or a JSON null and skips values of the wrong type instead of failing. Save
 * creates the directory and writes the whole document in one atomic write. StatePath places the
 * file in the spool path's parent directory.
 */
#include "host/state_file.h"

#include "core/files.h"
#include "core/json.h"

namespace tamro::host {
namespace {

// A non-string or unparsable value becomes a default core::Time rather than an error, so one bad
// entry does not spoil the load.
core::Time parse_time(const core::Json& v) {
  if (!v.is_string()) return core::Time();
  return core::Time::parse_rfc3339(v.get_ref<const std::string&>()).value_or(core::Time());
}

}  // namespace

core::Result<State> Load(const std::string& path) {
  auto text = core::read_file_if_exists(path);
  if (!text) return core::fail(text.error().wrap("read state " + path));
  // The inner optional is empty when the file does not exist, which is an empty state, not an
  // error.
  if (!*text) return State{};
  auto doc = core::parse_json(**text);
  if (!doc) return core::fail(doc.error().wrap("parse state " + path));
  // Any top-level type other than object or null is rejected with a message naming that type.
  if (!doc->is_object() && !doc->is_null())
    return core::fail("parse state " + path + ": json: cannot unmarshal " + std::string(doc->type_name()) +
                      " into State");
  State s;
  if (doc->is_null()) return s;
  if (auto it = doc->find("last_reset_failed_at"); it != doc->end()) s.last_reset_failed_at = parse_time(*it);
  if (auto it = doc->find("last_action_at"); it != doc->end() && it->is_object())
    for (const auto& [k, v] : it->items()) s.last_action_at[k] = parse_time(v);
  if (auto it = doc->find("last_offender_by_action"); it != doc->end() && it->is_object())
    for (const auto& [k, v] : it->items())
      if (v.is_string()) s.last_offender_by_action[k] = v.get<std::string>();
  return s;
}

core::Status Save(const std::string& path, core::Time last_reset_failed_at,
                  const std::map<std::string, core::Time>& last_action_at,
                  const std::map<std::string, std::string>& last_offender_by_action) {
  if (auto st = core::make_dirs(core::parent_dir(path), 0700); !st)
    return core::fail(st.error().wrap("create state dir for " + path));
  core::Json doc = core::Json::object();
  // The reset time is always written; the two maps are written only when non-empty, and Load
  // treats a missing map as empty.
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
  // A bare file name has "." as its parent, so the state goes to the working directory; "/" is
  // handled apart to avoid a doubled slash, e.g. "/var/spool/x" gives
  // "/var/spool/systemd_health_state.json".
  if (dir == ".") return "systemd_health_state.json";
  return dir == "/" ? "/systemd_health_state.json" : dir + "/systemd_health_state.json";
}

}  // namespace tamro::host
