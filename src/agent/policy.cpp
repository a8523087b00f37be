// The remote policy: fetched at most once per refresh interval, cached on disk for when the backend
// cannot be reached, and merged into the settings every policy-aware collector receives.
#include "agent/runner.h"

#include "config/defaults.h"
#include "core/files.h"
#include "core/strings.h"

namespace tamro::agent {
namespace {

// A cached policy is a few KB; the bound keeps a planted file from costing memory.
constexpr size_t kMaxPolicyCacheBytes = 16u << 20;

// A disengaged optional yields a reference to a static empty vector, so callers can take its
// address without holding a temporary.
const std::vector<std::string>& orEmpty(const std::optional<std::vector<std::string>>& v) {
  static const std::vector<std::string> empty;
  return v ? *v : empty;
}

}  // namespace

// Joins the lists in order, trimming each entry, skipping null lists, empty entries and repeats;
// the first occurrence keeps its place. Example: {" a", "b"} then {"a", "", "c"} gives {"a", "b",
// "c"}.
std::vector<std::string> mergeStrings(const std::vector<const std::vector<std::string>*>& lists) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : lists) {
    if (!list) continue;
    for (const auto& raw : *list) {
      std::string v(core::trim_space(raw));
      if (v.empty() || !seen.insert(v).second) continue;
      out.push_back(std::move(v));
    }
  }
  return out;
}

// Applies the same trimming and drops empties, but the result is a set, so order and repeats do
// not matter.
std::set<std::string> stringSet(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const auto& raw : list)
    if (std::string v(core::trim_space(raw)); !v.empty()) out.insert(std::move(v));
  return out;
}

void Runner::refreshPolicy(const Context& ctx) {
  const auto& rp = Config->remote_policy;
  // A disabled remote policy leaves `policy` as it was.
  if (!rp.enabled) return;
  const Time t = now();
  // A refresh interval of zero or less falls back to the default.
  const auto interval = std::chrono::seconds(rp.refresh_interval_seconds > 0 ? rp.refresh_interval_seconds : config::kDefaultPolicyRefreshSeconds);
  // A last fetch that lies in the future (the clock was set back) does not hold fetching off.
  if (!lastPolicyFetch.is_zero() && !t.before(lastPolicyFetch) && t - lastPolicyFetch < interval) return;
  // The time is stored before fetching, so a failed fetch also waits a full interval. With 300 s
  // and a failure at t, the next attempt is no sooner than t + 300.
  lastPolicyFetch = t;

  auto fetched = backend::fetch_policy(*Sender, ctx, AgentID);
  if (fetched) {
    policy = std::move(*fetched);
    // A failed save is only logged; the fetched policy stays in use.
    if (auto st = savePolicyCache(policy); !st) logError("remote_policy_cache_save_failed", st.error(), Json::object());
    return;
  }
  logError("remote_policy_fetch_failed", fetched.error(), Json::object());
  // Only after a failed fetch is the disk cache read; if that fails too, the previous policy is
  // kept.
  auto cached = loadPolicyCache();
  if (!cached) return;
  policy = std::move(*cached);
  logInfo("remote_policy_cache_loaded", Json{{"policy_version", policy.policy_version}});
}

core::Status Runner::savePolicyCache(const backend::AgentPolicyPayload& p) const {
  const std::string& path = policyCacheFile;
  // No cache path means success with nothing written.
  if (path.empty()) return {};
  // The parent directory is created first, so the first save works on a fresh host.
  if (auto st = core::make_dirs(core::parent_dir(path), 0755); !st) return st;
  auto text = core::encode_json_indented(backend::to_json(p));
  if (!text) return core::fail(text.error());
  return core::write_file_atomic(path, *text, 0600);
}

core::Result<backend::AgentPolicyPayload> Runner::loadPolicyCache() const {
  if (policyCacheFile.empty()) return core::fail("no policy cache file");
  // The read is capped at kMaxPolicyCacheBytes.
  auto text = core::read_own_file(policyCacheFile, kMaxPolicyCacheBytes);
  if (!text) return core::fail(text.error());
  auto j = core::parse_json(*text);
  if (!j) return core::fail(j.error());
  backend::AgentPolicyPayload p;
  // Read, parse and decode errors all come back as a failure, which refreshPolicy answers by
  // keeping its current policy.
  if (auto st = backend::from_json(*j, p); !st) return core::fail(st.error());
  return p;
}

config::CollectorRaw Runner::policyAwareCollector(std::string_view name) const {
  config::CollectorRaw raw = config::collector(*Config, name);
  // "auto" becomes the string "true" or "false" from discovery; other values pass through
  // unchanged.
  if (raw.enabled == "auto") raw.enabled = discoveryAutoEnabled(name) ? "true" : "false";
  const auto& ignored = orEmpty(policy.systemd.ignored_services);
  // Policy-ignored services are appended after the configured ones with repeats removed;
  // systemd_health also receives them as ignored units.
  raw.ignored_services = mergeStrings({&raw.ignored_services, &ignored});
  if (name == "systemd_health") raw.ignored_units = mergeStrings({&raw.ignored_units, &ignored});
  return raw;
}

// Drops systemd_service results whose trimmed evidence "service" appears in the systemd
// collector's configured ignores or the policy's. Other checks pass through in order.
std::vector<CheckResult> Runner::filterIgnoredSystemdChecks(std::vector<CheckResult> results) const {
  const auto& fromConfig = config::collector(*Config, "systemd").ignored_services;
  const auto ignored = stringSet(mergeStrings({&fromConfig, &orEmpty(policy.systemd.ignored_services)}));
  // With nothing ignored, the input is returned without being copied into a new vector.
  if (ignored.empty()) return results;
  std::vector<CheckResult> kept;
  for (auto& r : results) {
    if (r.check_name == "systemd_service") {
      const Json* service = r.evidence.is_object() && r.evidence.contains("service") ? &r.evidence["service"] : nullptr;
      const std::string name =
          service && service->is_string() ? std::string(core::trim_space(service->get_ref<const std::string&>())) : "";
      if (ignored.contains(name)) continue;
    }
    kept.push_back(std::move(r));
  }
  return kept;
}

}  // namespace tamro::agent
