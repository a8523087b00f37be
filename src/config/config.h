// The agent's YAML configuration: its records and loading. Field names are the YAML keys. The
// work is split by job: yaml_tree (bounded reading into a node tree), decode, defaults (every
// default value, written once) and validate; the collector keys are listed in collector_keys.h.
// After Load the configuration is read-only for the rest of the process (the Runner only raises a
// missing interval to 30).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/collector_keys.h"
#include "core/error.h"

namespace tamro::config {

using core::Result;
using core::Status;
using StringList = std::vector<std::string>;

// "true" (explicitly on), "false" (off), "auto" (on when discovery finds the service) or ""
// (no `enabled` key: counts as neither "true" nor "auto", so the collector is off).
using CollectorEnabledMode = std::string;

struct AgentConfig {
  std::string name;
  std::string project;
  std::string environment;
  std::string site;
  std::string agent_group;
  StringList tags;
  std::string server_url;
  std::string token_env;
  int64_t interval_seconds = 0;
  std::string spool_dir;
  std::string log_level;

  bool operator==(const AgentConfig&) const = default;
};

struct ServerConfig {
  std::string url;
  std::string token;
  std::string token_env;
  int64_t timeout_seconds = 0;

  bool operator==(const ServerConfig&) const = default;
};

struct RemotePolicyConfig {
  bool enabled = false;
  int64_t refresh_interval_seconds = 0;
  std::string cache_file;

  bool operator==(const RemotePolicyConfig&) const = default;
};

struct IdentityConfig {
  std::string hostname_override;
  std::string ip_detection;
  std::string ip_override;
  std::string ip_detection_interface;
  bool prefer_ipv4 = false;
  StringList ignore_interfaces;
  StringList tags;

  bool operator==(const IdentityConfig&) const = default;
};

struct SpoolConfig {
  bool enabled = false;
  std::string path;
  int64_t max_size_mb = 0;
  int64_t max_age_hours = 0;

  bool operator==(const SpoolConfig&) const = default;
};

struct DiscoveryConfig {
  bool enabled = false;
  std::string mode;
  int64_t scan_interval_seconds = 0;
  int64_t deep_scan_interval_seconds = 0;
  bool local_only = false;
  bool network_scan_enabled = false;
  int64_t max_ports_to_probe = 0;
  bool auto_enable_collectors = false;
  bool auto_enable_safe_collectors = false;
  bool auto_enable_requires_credentials = false;
  bool send_discovered_services = false;
  bool send_discovery_evidence = false;
  StringList ignore_services;
  StringList include_services;

  bool operator==(const DiscoveryConfig&) const = default;
};

struct DockerDiskCleanupRemediation {
  bool enabled = false;
  std::string mode;
  std::string partition;
  double threshold_percent = 0;
  double critical_threshold_percent = 0;
  int64_t action_delay_seconds = 0;
  int64_t cooldown_seconds = 0;
  int64_t revalidate_after_seconds = 0;
  bool prune_images = false;
  bool prune_build_cache = false;
  bool prune_containers = false;
  bool prune_volumes = false;
  bool allow_volume_prune = false;
  bool truncate_container_logs = false;
  int64_t container_log_max_size_mb = 0;
  bool truncate_only_if_disk_above_threshold = false;
  StringList protected_labels;

  bool operator==(const DockerDiskCleanupRemediation&) const = default;
};

struct DockerSwarmSaveNodeRemediation {
  bool enabled = false;
  std::string mode;
  double cpu_threshold_percent = 0;
  double memory_threshold_percent = 0;
  int64_t sustained_for_seconds = 0;
  int64_t sample_interval_seconds = 0;
  bool offender_must_repeat = false;
  int64_t action_delay_seconds = 0;
  int64_t cooldown_seconds = 0;
  int64_t revalidate_after_seconds = 0;
  bool allow_kill_container = false;
  bool allow_kill_only_if_swarm_task = false;
  int64_t require_service_replicas_gt = 0;
  bool require_container_label_allow = false;
  StringList protected_container_names;
  StringList protected_labels;

  bool operator==(const DockerSwarmSaveNodeRemediation&) const = default;
};

struct JournaldVacuumRemediation {
  bool enabled = false;
  std::string mode;
  std::string partition;
  double threshold_percent = 0;
  int64_t action_delay_seconds = 0;
  int64_t cooldown_seconds = 0;
  int64_t revalidate_after_seconds = 0;
  int64_t vacuum_time_days = 0;
  int64_t vacuum_size_mb = 0;

  bool operator==(const JournaldVacuumRemediation&) const = default;
};

struct RemediationConfig {
  bool enabled = false;
  std::string mode;
  std::string default_mode;
  bool allow_arbitrary_commands = false;
  StringList allowed_actions;
  DockerDiskCleanupRemediation docker_disk_cleanup;
  DockerSwarmSaveNodeRemediation docker_swarm_save_node;
  JournaldVacuumRemediation journald_vacuum;

  bool operator==(const RemediationConfig&) const = default;
};

struct LogsJournaldConfig {
  bool enabled = false;

  bool operator==(const LogsJournaldConfig&) const = default;
};

struct LogsFilesConfig {
  bool enabled = false;
  StringList paths;

  bool operator==(const LogsFilesConfig&) const = default;
};

struct LogsSpoolConfig {
  std::string dir;
  int64_t max_size_mb = 0;
  int64_t segment_size_mb = 0;

  bool operator==(const LogsSpoolConfig&) const = default;
};

struct LogsBatchingConfig {
  int64_t max_events = 0;
  int64_t flush_interval_seconds = 0;

  bool operator==(const LogsBatchingConfig&) const = default;
};

struct LogsMultilineConfig {
  int64_t max_lines = 0;
  int64_t timeout_seconds = 0;
  int64_t max_bytes_kb = 0;

  bool operator==(const LogsMultilineConfig&) const = default;
};

struct LogsLimitsConfig {
  int64_t max_event_size_kb = 0;
  int64_t max_events_per_second = 0;
  int64_t burst = 0;

  bool operator==(const LogsLimitsConfig&) const = default;
};

struct LogsDeduplicationConfig {
  bool enabled = false;
  int64_t window_seconds = 0;

  bool operator==(const LogsDeduplicationConfig&) const = default;
};

struct LogsRedactionConfig {
  bool enabled = false;

  bool operator==(const LogsRedactionConfig&) const = default;
};

struct LogsConfig {
  bool enabled = false;
  LogsJournaldConfig journald;
  LogsFilesConfig files;
  std::string minimum_severity;
  LogsSpoolConfig spool;
  LogsBatchingConfig batching;
  LogsMultilineConfig multiline;
  LogsLimitsConfig limits;
  LogsDeduplicationConfig deduplication;
  LogsRedactionConfig redaction;

  bool operator==(const LogsConfig&) const = default;
};

// A collector entry and its sub-records, with members made from the key lists of
// collector_keys.h (each member starts as its zero value).
#define TAMRO_CONFIG_MEMBER(type, name) type name{};
#define TAMRO_CONFIG_ENABLED_MEMBER(name) CollectorEnabledMode name;
#define TAMRO_CONFIG_RECORD(Type, ...)              \
  struct Type {                                     \
    __VA_ARGS__                                     \
    bool operator==(const Type&) const = default;   \
  };

TAMRO_CONFIG_RECORD(CollectorUnusedImages, TAMRO_COLLECTOR_UNUSED_IMAGES_KEYS(TAMRO_CONFIG_MEMBER))
TAMRO_CONFIG_RECORD(CollectorUnusedVolumes, TAMRO_COLLECTOR_UNUSED_VOLUMES_KEYS(TAMRO_CONFIG_MEMBER))
TAMRO_CONFIG_RECORD(CollectorCleanupImages, TAMRO_COLLECTOR_CLEANUP_IMAGES_KEYS(TAMRO_CONFIG_MEMBER))
TAMRO_CONFIG_RECORD(CollectorCleanupVolumes, TAMRO_COLLECTOR_CLEANUP_VOLUMES_KEYS(TAMRO_CONFIG_MEMBER))
TAMRO_CONFIG_RECORD(CollectorCleanup, TAMRO_COLLECTOR_CLEANUP_KEYS(TAMRO_CONFIG_MEMBER))
// One collector's settings. One record serves every collector; each reads the keys of its family.
TAMRO_CONFIG_RECORD(CollectorRaw, TAMRO_COLLECTOR_KEYS(TAMRO_CONFIG_ENABLED_MEMBER, TAMRO_CONFIG_MEMBER))

#undef TAMRO_CONFIG_RECORD
#undef TAMRO_CONFIG_ENABLED_MEMBER
#undef TAMRO_CONFIG_MEMBER

struct Config {
  AgentConfig agent;
  ServerConfig server;
  RemotePolicyConfig remote_policy;
  IdentityConfig identity;
  SpoolConfig spool;
  DiscoveryConfig discovery;
  RemediationConfig remediation;
  LogsConfig logs;
  std::map<std::string, CollectorRaw> collectors;

  bool operator==(const Config&) const = default;
};

// Reads, decodes, normalises, fills every default and validates the file at path (a regular
// file of at most 16 MiB whose aliases and merge keys expand to at most 100000 nodes).
// Errors: "read config PATH: ...", "parse config PATH: ...", "server.url is required",
// "server URL \"URL\" is not an http or https URL", "server URL \"URL\" has no host",
// "collector NAME is enabled but collectors.NAME.KEY is ...",
// "KEY is VALUE, above the limit of MAX (MEANING)", "spool.path PATH: not a directory".
Result<Config> Load(const std::string& path);

// TAMRO_SERVER_URL, else PEXIL_SERVER_URL: a non-empty value replaces agent.server_url and
// server.url. A value that is no usable URL fails with "NAME: server URL ..." and changes nothing.
Status ApplyEnvOverrides(Config& cfg);

// The collector entry of that name, or a shared all-zero record when the file has none.
const CollectorRaw& collector(const Config& cfg, std::string_view name);

// Text of a collector's `enabled` scalar as the file writes it: trimmed and lower-cased; empty
// gives "false"; "true", "false" and "auto" are kept. Anything else fails with
// "invalid collector enabled value %q: expected true, false, or auto" quoting the original text.
Result<CollectorEnabledMode> ParseCollectorEnabledMode(std::string_view text);

}  // namespace tamro::config
