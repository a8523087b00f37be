/*
 * Renders a Config as one YAML mapping with a yaml-cpp Emitter. effectiveYaml opens the top map
 * and calls fields for Config, which writes each section through the field overloads; a value that
 * is itself a record goes to the template field, which opens a nested map and calls that record's
 * fields overload. Collector records are written through the key-list macros of config.h, so their
 * keys follow those lists; the other sections name their members one by one. Credentials in URLs
 * pass through mask_url_credentials, and a set token is replaced before it reaches the emitter.
 */
#include "config/effective.h"

#include <yaml-cpp/emitter.h>
#include <yaml-cpp/emittermanip.h>

#include "core/secret_mask.h"

namespace tamro::config {
namespace {

using Out = YAML::Emitter;

// One key and its value; a record is a mapping of its own fields (the `fields` overloads below).
void field(Out& o, const char* key, const std::string& v) {
  // Quoted, so that "true", "" or "30" read back as the strings they are.
  o << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << v;
}
// Written as the plain words true and false, unquoted, so they read back as booleans.
void field(Out& o, const char* key, bool v) { o << YAML::Key << key << YAML::Value << (v ? "true" : "false"); }
// Numbers are left unquoted so they read back as numbers, unlike strings such as "30".
void field(Out& o, const char* key, int64_t v) { o << YAML::Key << key << YAML::Value << v; }
void field(Out& o, const char* key, double v) { o << YAML::Key << key << YAML::Value << v; }
// Flow style puts the whole list on one line; each element is quoted like a string field, and an
// empty list shows as [].
void field(Out& o, const char* key, const StringList& v) {
  o << YAML::Key << key << YAML::Value << YAML::Flow << YAML::BeginSeq;
  for (const auto& s : v) o << YAML::DoubleQuoted << s;
  o << YAML::EndSeq;
}
// Every record's fields, declared ahead of the template below that writes nested records.
void fields(Out& o, const CollectorUnusedImages& r);
void fields(Out& o, const CollectorUnusedVolumes& r);
void fields(Out& o, const CollectorCleanupImages& r);
void fields(Out& o, const CollectorCleanupVolumes& r);
void fields(Out& o, const CollectorCleanup& r);
void fields(Out& o, const CollectorRaw& r);
void fields(Out& o, const AgentConfig& r);
void fields(Out& o, const ServerConfig& r);
void fields(Out& o, const RemotePolicyConfig& r);
void fields(Out& o, const IdentityConfig& r);
void fields(Out& o, const SpoolConfig& r);
void fields(Out& o, const DiscoveryConfig& r);
void fields(Out& o, const DockerDiskCleanupRemediation& r);
void fields(Out& o, const DockerSwarmSaveNodeRemediation& r);
void fields(Out& o, const JournaldVacuumRemediation& r);
void fields(Out& o, const RemediationConfig& r);
void fields(Out& o, const LogsJournaldConfig& r);
void fields(Out& o, const LogsFilesConfig& r);
void fields(Out& o, const LogsSpoolConfig& r);
void fields(Out& o, const LogsBatchingConfig& r);
void fields(Out& o, const LogsMultilineConfig& r);
void fields(Out& o, const LogsLimitsConfig& r);
void fields(Out& o, const LogsDeduplicationConfig& r);
void fields(Out& o, const LogsRedactionConfig& r);
void fields(Out& o, const LogsConfig& r);

// Catches every value type without its own overload: exact matches for string, bool, int64_t,
// double and StringList prefer the plain functions, so only records land here.
template <class Record>
void field(Out& o, const char* key, const Record& r) {
  o << YAML::Key << key << YAML::Value << YAML::BeginMap;
  fields(o, r);
  o << YAML::EndMap;
}

// The type argument of the key list is ignored; the member name is both the C++ field and the YAML
// key.
#define TAMRO_FIELD(type, name) field(o, #name, r.name);
// Used for the collector's enabled key; validate.cpp compares it with "true" as a string, so it is
// written quoted.
#define TAMRO_ENABLED_FIELD(name) field(o, #name, r.name);
void fields(Out& o, const CollectorUnusedImages& r) { TAMRO_COLLECTOR_UNUSED_IMAGES_KEYS(TAMRO_FIELD) }
void fields(Out& o, const CollectorUnusedVolumes& r) { TAMRO_COLLECTOR_UNUSED_VOLUMES_KEYS(TAMRO_FIELD) }
void fields(Out& o, const CollectorCleanupImages& r) { TAMRO_COLLECTOR_CLEANUP_IMAGES_KEYS(TAMRO_FIELD) }
void fields(Out& o, const CollectorCleanupVolumes& r) { TAMRO_COLLECTOR_CLEANUP_VOLUMES_KEYS(TAMRO_FIELD) }
void fields(Out& o, const CollectorCleanup& r) { TAMRO_COLLECTOR_CLEANUP_KEYS(TAMRO_FIELD) }
// The collector key list takes two macros, one for enabled and one for the other keys; both expand
// to the same field call here.
void fields(Out& o, const CollectorRaw& r) { TAMRO_COLLECTOR_KEYS(TAMRO_ENABLED_FIELD, TAMRO_FIELD) }
#undef TAMRO_ENABLED_FIELD
#undef TAMRO_FIELD

// The other sections, member by member in their records' order.
#define F(name) field(o, #name, r.name);

void fields(Out& o, const AgentConfig& r) {
  F(name) F(project) F(environment) F(site) F(agent_group) F(tags);
  // Written between tags and token_env, so the key order still matches the record.
  field(o, "server_url", core::mask_url_credentials(r.server_url));
  F(token_env) F(interval_seconds) F(spool_dir) F(log_level)
}
void fields(Out& o, const ServerConfig& r) {
  field(o, "url", core::mask_url_credentials(r.url));
  // An empty token prints as "", so a reader can tell an unset token from a set one without seeing
  // it.
  field(o, "token", std::string(r.token.empty() ? "" : "****"));
  F(token_env) F(timeout_seconds)
}
void fields(Out& o, const RemotePolicyConfig& r) { F(enabled) F(refresh_interval_seconds) F(cache_file) }
void fields(Out& o, const IdentityConfig& r) {
  F(hostname_override) F(ip_detection) F(ip_override) F(ip_detection_interface) F(prefer_ipv4) F(ignore_interfaces)
  F(tags)
}
void fields(Out& o, const SpoolConfig& r) { F(enabled) F(path) F(max_size_mb) F(max_age_hours) }
void fields(Out& o, const DiscoveryConfig& r) {
  F(enabled) F(mode) F(scan_interval_seconds) F(deep_scan_interval_seconds) F(local_only) F(network_scan_enabled)
  F(max_ports_to_probe) F(auto_enable_collectors) F(auto_enable_safe_collectors) F(auto_enable_requires_credentials)
  F(send_discovered_services) F(send_discovery_evidence) F(ignore_services) F(include_services)
}
void fields(Out& o, const DockerDiskCleanupRemediation& r) {
  F(enabled) F(mode) F(partition) F(threshold_percent) F(critical_threshold_percent) F(action_delay_seconds)
  F(cooldown_seconds) F(revalidate_after_seconds) F(prune_images) F(prune_build_cache) F(prune_containers)
  F(prune_volumes) F(allow_volume_prune) F(truncate_container_logs) F(container_log_max_size_mb)
  F(truncate_only_if_disk_above_threshold) F(protected_labels)
}
void fields(Out& o, const DockerSwarmSaveNodeRemediation& r) {
  F(enabled) F(mode) F(cpu_threshold_percent) F(memory_threshold_percent) F(sustained_for_seconds)
  F(sample_interval_seconds) F(offender_must_repeat) F(action_delay_seconds) F(cooldown_seconds)
  F(revalidate_after_seconds) F(allow_kill_container) F(allow_kill_only_if_swarm_task) F(require_service_replicas_gt)
  F(require_container_label_allow) F(protected_container_names) F(protected_labels)
}
void fields(Out& o, const JournaldVacuumRemediation& r) {
  F(enabled) F(mode) F(partition) F(threshold_percent) F(action_delay_seconds) F(cooldown_seconds)
  F(revalidate_after_seconds) F(vacuum_time_days) F(vacuum_size_mb)
}
void fields(Out& o, const RemediationConfig& r) {
  F(enabled) F(mode) F(default_mode) F(allow_arbitrary_commands) F(allowed_actions) F(docker_disk_cleanup)
  F(docker_swarm_save_node) F(journald_vacuum)
}
void fields(Out& o, const LogsJournaldConfig& r) { F(enabled) }
void fields(Out& o, const LogsFilesConfig& r) { F(enabled) F(paths) }
void fields(Out& o, const LogsSpoolConfig& r) { F(dir) F(max_size_mb) F(segment_size_mb) }
void fields(Out& o, const LogsBatchingConfig& r) { F(max_events) F(flush_interval_seconds) }
void fields(Out& o, const LogsMultilineConfig& r) { F(max_lines) F(timeout_seconds) F(max_bytes_kb) }
void fields(Out& o, const LogsLimitsConfig& r) { F(max_event_size_kb) F(max_events_per_second) F(burst) }
void fields(Out& o, const LogsDeduplicationConfig& r) { F(enabled) F(window_seconds) }
void fields(Out& o, const LogsRedactionConfig& r) { F(enabled) }
void fields(Out& o, const LogsConfig& r) {
  F(enabled) F(journald) F(files) F(minimum_severity) F(spool) F(batching) F(multiline) F(limits) F(deduplication)
  F(redaction)
}
void fields(Out& o, const Config& r) {
  // Sections come in this fixed order, with collectors written last as a map keyed by collector
  // name.
  F(agent) F(server) F(remote_policy) F(identity) F(spool) F(discovery) F(remediation) F(logs);
  o << YAML::Key << "collectors" << YAML::Value << YAML::BeginMap;
  // Each entry becomes a nested map under its name, through the template field and the
  // CollectorRaw fields.
  for (const auto& [name, entry] : r.collectors) field(o, name.c_str(), entry);
  o << YAML::EndMap;
}

#undef F

}  // namespace

std::string effectiveYaml(const Config& cfg) {
  Out o;
  o << YAML::BeginMap;
  fields(o, cfg);
  o << YAML::EndMap;
  // Appends a newline so the printed text ends with a line break.
  return std::string(o.c_str()) + "\n";
}

}  // namespace tamro::config
