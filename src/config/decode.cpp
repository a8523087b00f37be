/*
 * Turns the YAML node tree into a Config. Scalar helpers sort plain text into bool, int, float or
 * string. Typed decode overloads each convert one node into one field. Record decoders built by
 * macros walk a mapping and hand each key to its field's overload, extending the path as they go.
 * Any mismatch throws DecodeFailure with a line-tagged message, and decode_config catches it once
 * and turns it into a failed Result. The collector `enabled` key goes through
 * ParseCollectorEnabledMode, which is also public.
 */
#include "config/decode.h"

#include <charconv>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "core/strings.h"

namespace tamro::config {

using core::fail;

namespace {

// ---------------------------------------------------------------------------------------------
// Scalar resolution, close to a YAML 1.2 core-schema reader: quoted scalars are always strings,
// plain ones resolve to null, bool, int, float or string by their text.

bool plain_bool(std::string_view s, bool& out) {
  // Only these three spellings count; "tRUE" stays a string, and short_tag then names it !!str in
  // error messages.
  if (s == "true" || s == "True" || s == "TRUE") { out = true; return true; }
  if (s == "false" || s == "False" || s == "FALSE") { out = false; return true; }
  return false;
}

// The YAML 1.1 words accepted for fields declared boolean.
bool legacy_bool(std::string_view s, bool& out) {
  // Only decode(bool) consults these words. short_tag never does, so an error message still calls
  // a plain `yes` a !!str.
  for (std::string_view w : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (s == w) { out = true; return true; }
  }
  for (std::string_view w : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (s == w) { out = false; return true; }
  }
  return false;
}

bool all_digits(std::string_view s) {
  // Empty text is not a number. This is what rejects a lone sign such as "+" or "-" once the sign
  // is stripped.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal integer with an optional sign; false also on overflow.
bool plain_int(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (!all_digits(digits)) return false;
  // s is non-empty here because all_digits passed. The plus is dropped because std::from_chars
  // accepts a leading minus but not a plus; "+42" parses as "42".
  std::string_view text = s[0] == '+' ? s.substr(1) : s;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Digits that overflow int64, such as 9223372036854775808, give result_out_of_range, so the call
  // returns false and the caller reports a type error.
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Shape check only, with no overflow test: short_tag uses it to call an oversized number !!int
// even though plain_int rejects it.
bool looks_integer(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return all_digits(s);
}

bool special_float(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // The sign has already been removed, so "-.inf" and "+.NaN" also match.
  for (std::string_view w : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"}) {
    if (s == w) return true;
  }
  return false;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool plain_float(std::string_view s, double& out) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  size_t i = 0;
  size_t int_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') { ++i; ++int_digits; }
  size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') { ++i; ++frac_digits; }
  }
  // At least one digit is needed before or after the point: "." and "e5" fail, while "1." and ".5"
  // pass.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    // The exponent needs digits after its optional sign. "1e" and "1e+" fail because all_digits
    // rejects empty text.
    if (!all_digits(body.substr(i))) return false;
    i = body.size();
  }
  if (i != body.size()) return false;
  // s is non-empty because a digit was seen. The plus is dropped for from_chars, so "+.5e2" parses
  // as .5e2 = 50. Overflow such as "1e999" returns false.
  std::string_view text = s[0] == '+' ? s.substr(1) : s;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Used only for error text. The checks follow the order in which a plain scalar resolves, and
// quoted scalars are always !!str.
std::string short_tag(const Node& n) {
  if (n.is_map()) return "!!map";
  if (n.is_sequence()) return "!!seq";
  if (n.is_null()) return "!!null";
  if (n.quoted) return "!!str";
  const std::string& s = n.text;
  bool b = false;
  double d = 0;
  if (plain_bool(s, b)) return "!!bool";
  if (looks_integer(s)) return "!!int";
  if (special_float(s) || plain_float(s, d)) return "!!float";
  return "!!str";
}

// Never returns; every failing overload ends here. Example: "abc" at agent.interval_seconds gives
// "agent.interval_seconds: cannot unmarshal !!str `abc` into int64", passed through at_line with
// the node's line.
[[noreturn]] void type_error(const Node& n, const std::string& path, std::string_view into) {
  std::string what;
  if (n.is_scalar()) {
    what = fmt::format("cannot unmarshal {} `{}` into {}", short_tag(n), n.text, into);
  } else {
    what = fmt::format("cannot unmarshal {} into {}", short_tag(n), into);
  }
  throw DecodeFailure{at_line(n.line, path.empty() ? what : path + ": " + what)};
}

std::string join(const std::string& path, std::string_view key) {
  // A top-level key gets no leading dot, so "agent" then "name" gives "agent.name".
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// ---------------------------------------------------------------------------------------------
// Typed decoding. A null value leaves the zero value; keys the schema does not name are ignored.

void decode(const Node& n, const std::string& path, std::string& out) {
  if (n.is_null()) { out.clear(); return; }
  if (!n.is_scalar()) type_error(n, path, "string");
  // Any scalar is taken as written, so a plain 8080 or true given for a string field becomes the
  // text "8080" or "true".
  out = n.text;
}

void decode(const Node& n, const std::string& path, int64_t& out) {
  if (n.is_null()) { out = 0; return; }
  // Quoted numbers are refused ("30" in quotes fails) and so is float text such as 30.0, unlike
  // the double decoder.
  if (!n.is_scalar() || n.quoted || !plain_int(n.text, out)) type_error(n, path, "int64");
}

void decode(const Node& n, const std::string& path, double& out) {
  if (n.is_null()) { out = 0; return; }
  if (!n.is_scalar() || n.quoted) type_error(n, path, "float64");
  // This is checked before plain_float so that infinities and NaN get this message rather than a
  // generic type error.
  if (special_float(n.text)) {
    // A NaN or infinite threshold would compare false everywhere and could not be sent as JSON.
    throw DecodeFailure{at_line(n.line, fmt::format("{}: {} is not a finite number", path, n.text))};
  }
  // Integers also match the float grammar, so a plain 80 decodes as 80.0.
  if (!plain_float(n.text, out)) type_error(n, path, "float64");
}

void decode(const Node& n, const std::string& path, bool& out) {
  if (n.is_null()) { out = false; return; }
  if (!n.is_scalar()) type_error(n, path, "bool");
  // Plain true/false spellings are tried first; quoting turns this step off.
  if (!n.quoted && plain_bool(n.text, out)) return;
  if (legacy_bool(n.text, out)) return;
  type_error(n, path, "bool");
}

void decode(const Node& n, const std::string& path, StringList& out) {
  // The list is cleared even for null, so `tags:` with no value yields an empty list.
  out.clear();
  if (n.is_null()) return;
  if (!n.is_sequence()) type_error(n, path, "[]string");
  out.reserve(n.items.size());
  for (size_t i = 0; i < n.items.size(); ++i) {
    std::string s;
    // Each item must be a string scalar; a nested sequence fails with an indexed path such as
    // "identity.tags[2]".
    decode(*n.items[i], fmt::format("{}[{}]", path, i), s);
    out.push_back(std::move(s));
  }
}

template <class F>
void decode_mapping(const Node& n, const std::string& path, std::string_view type, F&& field) {
  // A null section (for example `spool:` alone) leaves the record as it is, which is its zero
  // values when decoding starts from a fresh Config.
  if (n.is_null()) return;
  if (!n.is_map()) type_error(n, path, type);
  // Keys go to the field callback in tree order, each with its full dotted path for messages.
  for (const auto& [k, v] : n.entries) field(k->text, *v, join(path, k->text));
}

// A key that no TAMRO_FIELD names matches nothing and falls out of the lambda, which is how
// unknown keys are ignored.
#define TAMRO_FIELD(field)           \
  if (key == #field) {               \
    decode(value, child, out.field); \
    return;                          \
  }

// Records. Each lists its keys; the order follows the record.
#define TAMRO_RECORD(Type, ...)                                                                    \
  void decode(const Node& n, const std::string& path, Type& out) {                                 \
    decode_mapping(n, path, #Type,                                                                 \
                   [&](const std::string& key, const Node& value, const std::string& child) {       \
                     __VA_ARGS__                                                                   \
                   });                                                                             \
  }

// The stringified type name appears in errors, for example "cannot unmarshal !!seq into
// AgentConfig" when agent is a list.
TAMRO_RECORD(AgentConfig, TAMRO_FIELD(name) TAMRO_FIELD(project) TAMRO_FIELD(environment) TAMRO_FIELD(site)
                              TAMRO_FIELD(agent_group) TAMRO_FIELD(tags) TAMRO_FIELD(server_url)
                                  TAMRO_FIELD(token_env) TAMRO_FIELD(interval_seconds)
                                      TAMRO_FIELD(spool_dir) TAMRO_FIELD(log_level))

TAMRO_RECORD(ServerConfig,
             TAMRO_FIELD(url) TAMRO_FIELD(token) TAMRO_FIELD(token_env) TAMRO_FIELD(timeout_seconds))

TAMRO_RECORD(RemotePolicyConfig,
             TAMRO_FIELD(enabled) TAMRO_FIELD(refresh_interval_seconds) TAMRO_FIELD(cache_file))

TAMRO_RECORD(IdentityConfig, TAMRO_FIELD(hostname_override) TAMRO_FIELD(ip_detection) TAMRO_FIELD(ip_override)
                                 TAMRO_FIELD(ip_detection_interface) TAMRO_FIELD(prefer_ipv4)
                                     TAMRO_FIELD(ignore_interfaces) TAMRO_FIELD(tags))

TAMRO_RECORD(SpoolConfig,
             TAMRO_FIELD(enabled) TAMRO_FIELD(path) TAMRO_FIELD(max_size_mb) TAMRO_FIELD(max_age_hours))

TAMRO_RECORD(DiscoveryConfig,
             TAMRO_FIELD(enabled) TAMRO_FIELD(mode) TAMRO_FIELD(scan_interval_seconds)
                 TAMRO_FIELD(deep_scan_interval_seconds) TAMRO_FIELD(local_only) TAMRO_FIELD(network_scan_enabled)
                     TAMRO_FIELD(max_ports_to_probe) TAMRO_FIELD(auto_enable_collectors)
                         TAMRO_FIELD(auto_enable_safe_collectors) TAMRO_FIELD(auto_enable_requires_credentials)
                             TAMRO_FIELD(send_discovered_services) TAMRO_FIELD(send_discovery_evidence)
                                 TAMRO_FIELD(ignore_services) TAMRO_FIELD(include_services))

TAMRO_RECORD(DockerDiskCleanupRemediation,
             TAMRO_FIELD(enabled) TAMRO_FIELD(mode) TAMRO_FIELD(partition) TAMRO_FIELD(threshold_percent)
                 TAMRO_FIELD(critical_threshold_percent) TAMRO_FIELD(action_delay_seconds)
                     TAMRO_FIELD(cooldown_seconds) TAMRO_FIELD(revalidate_after_seconds) TAMRO_FIELD(prune_images)
                         TAMRO_FIELD(prune_build_cache) TAMRO_FIELD(prune_containers) TAMRO_FIELD(prune_volumes)
                             TAMRO_FIELD(allow_volume_prune) TAMRO_FIELD(truncate_container_logs)
                                 TAMRO_FIELD(container_log_max_size_mb)
                                     TAMRO_FIELD(truncate_only_if_disk_above_threshold)
                                         TAMRO_FIELD(protected_labels))

TAMRO_RECORD(DockerSwarmSaveNodeRemediation,
             TAMRO_FIELD(enabled) TAMRO_FIELD(mode) TAMRO_FIELD(cpu_threshold_percent)
                 TAMRO_FIELD(memory_threshold_percent) TAMRO_FIELD(sustained_for_seconds)
                     TAMRO_FIELD(sample_interval_seconds) TAMRO_FIELD(offender_must_repeat)
                         TAMRO_FIELD(action_delay_seconds) TAMRO_FIELD(cooldown_seconds)
                             TAMRO_FIELD(revalidate_after_seconds) TAMRO_FIELD(allow_kill_container)
                                 TAMRO_FIELD(allow_kill_only_if_swarm_task) TAMRO_FIELD(require_service_replicas_gt)
                                     TAMRO_FIELD(require_container_label_allow)
                                         TAMRO_FIELD(protected_container_names) TAMRO_FIELD(protected_labels))

TAMRO_RECORD(JournaldVacuumRemediation,
             TAMRO_FIELD(enabled) TAMRO_FIELD(mode) TAMRO_FIELD(partition) TAMRO_FIELD(threshold_percent)
                 TAMRO_FIELD(action_delay_seconds) TAMRO_FIELD(cooldown_seconds)
                     TAMRO_FIELD(revalidate_after_seconds) TAMRO_FIELD(vacuum_time_days)
                         TAMRO_FIELD(vacuum_size_mb))

TAMRO_RECORD(RemediationConfig,
             TAMRO_FIELD(enabled) TAMRO_FIELD(mode) TAMRO_FIELD(default_mode) TAMRO_FIELD(allow_arbitrary_commands)
                 TAMRO_FIELD(allowed_actions) TAMRO_FIELD(docker_disk_cleanup) TAMRO_FIELD(docker_swarm_save_node)
                     TAMRO_FIELD(journald_vacuum))

TAMRO_RECORD(LogsJournaldConfig, TAMRO_FIELD(enabled))
TAMRO_RECORD(LogsFilesConfig, TAMRO_FIELD(enabled) TAMRO_FIELD(paths))
TAMRO_RECORD(LogsSpoolConfig, TAMRO_FIELD(dir) TAMRO_FIELD(max_size_mb) TAMRO_FIELD(segment_size_mb))
TAMRO_RECORD(LogsBatchingConfig, TAMRO_FIELD(max_events) TAMRO_FIELD(flush_interval_seconds))
TAMRO_RECORD(LogsMultilineConfig, TAMRO_FIELD(max_lines) TAMRO_FIELD(timeout_seconds) TAMRO_FIELD(max_bytes_kb))
TAMRO_RECORD(LogsLimitsConfig,
             TAMRO_FIELD(max_event_size_kb) TAMRO_FIELD(max_events_per_second) TAMRO_FIELD(burst))
TAMRO_RECORD(LogsDeduplicationConfig, TAMRO_FIELD(enabled) TAMRO_FIELD(window_seconds))
TAMRO_RECORD(LogsRedactionConfig, TAMRO_FIELD(enabled))

TAMRO_RECORD(LogsConfig, TAMRO_FIELD(enabled) TAMRO_FIELD(journald) TAMRO_FIELD(files) TAMRO_FIELD(minimum_severity)
                             TAMRO_FIELD(spool) TAMRO_FIELD(batching) TAMRO_FIELD(multiline) TAMRO_FIELD(limits)
                                 TAMRO_FIELD(deduplication) TAMRO_FIELD(redaction))

// The collector records come from their key lists, like their members.
#define TAMRO_KEY(type, field) TAMRO_FIELD(field)
#define TAMRO_ENABLED_KEY(field)            \
  if (key == #field) {                      \
    out.field = decode_enabled(value);      \
    return;                                 \
  }

TAMRO_RECORD(CollectorUnusedImages, TAMRO_COLLECTOR_UNUSED_IMAGES_KEYS(TAMRO_KEY))
TAMRO_RECORD(CollectorUnusedVolumes, TAMRO_COLLECTOR_UNUSED_VOLUMES_KEYS(TAMRO_KEY))
TAMRO_RECORD(CollectorCleanupImages, TAMRO_COLLECTOR_CLEANUP_IMAGES_KEYS(TAMRO_KEY))
TAMRO_RECORD(CollectorCleanupVolumes, TAMRO_COLLECTOR_CLEANUP_VOLUMES_KEYS(TAMRO_KEY))
TAMRO_RECORD(CollectorCleanup, TAMRO_COLLECTOR_CLEANUP_KEYS(TAMRO_KEY))

CollectorEnabledMode decode_enabled(const Node& n) {
  // A null value means the key says nothing: the mode stays empty (off).
  if (n.is_null()) return {};
  // A sequence or mapping has no text of its own; the error quotes an empty one.
  if (!n.is_scalar()) {
    throw DecodeFailure{"invalid collector enabled value \"\": expected true, false, or auto"};
  }
  // Text is trimmed and lower-cased, so " Auto " becomes "auto". A plain `yes` fails here because
  // only true, false and auto are kept.
  auto mode = ParseCollectorEnabledMode(n.text);
  // Unlike type_error, this message carries no path or line.
  if (!mode) throw DecodeFailure{mode.error().message()};
  return *mode;
}

TAMRO_RECORD(CollectorRaw, TAMRO_COLLECTOR_KEYS(TAMRO_ENABLED_KEY, TAMRO_KEY))

#undef TAMRO_ENABLED_KEY
#undef TAMRO_KEY

void decode(const Node& n, const std::string& path, std::map<std::string, CollectorRaw>& out) {
  // Starting empty means only the collectors named in the file are present; collector() serves the
  // all-zero record for the rest.
  out.clear();
  decode_mapping(n, path, "map[string]CollectorRaw",
                 [&](const std::string& key, const Node& value, const std::string& child) {
                   // A fresh record per entry keeps one collector's keys from leaking into the
                   // next.
                   CollectorRaw raw;
                   decode(value, child, raw);
                   // If the tree yields the same name twice, the later entry replaces the earlier.
                   out[key] = std::move(raw);
                 });
}

// The root record: its sections are decoded by the overloads above, and a null root yields an
// all-zero Config.
TAMRO_RECORD(Config, TAMRO_FIELD(agent) TAMRO_FIELD(server) TAMRO_FIELD(remote_policy) TAMRO_FIELD(identity)
                         TAMRO_FIELD(spool) TAMRO_FIELD(discovery) TAMRO_FIELD(remediation) TAMRO_FIELD(logs)
                             TAMRO_FIELD(collectors))

#undef TAMRO_RECORD
#undef TAMRO_FIELD

}  // namespace

// Never throws. DecodeFailure passes its text through unchanged, and any other std::exception from
// decoding gets a "yaml: " prefix.
Result<Config> decode_config(const Node& root) {
  try {
    Config cfg;
    decode(root, "", cfg);
    return cfg;
  } catch (const DecodeFailure& f) {
    return fail(f.text);
  } catch (const std::exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
}

Result<CollectorEnabledMode> ParseCollectorEnabledMode(std::string_view text) {
  // Lower-casing follows trimming, so "  TRUE " becomes "true". Blank or all-space text becomes
  // "false", whereas a null node in decode_enabled stays "".
  const std::string mode = core::to_lower(core::trim_space(text));
  if (mode.empty()) return CollectorEnabledMode("false");
  if (mode == "true" || mode == "false" || mode == "auto") return CollectorEnabledMode(mode);
  // The message quotes the caller's original text, before trimming or lower-casing.
  return fail(fmt::format("invalid collector enabled value {}: expected true, false, or auto", core::quote(text)));
}

}  // namespace tamro::config
