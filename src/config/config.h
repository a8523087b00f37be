// The agent's YAML configuration: schema, loading, normalisation, defaults and validation.
// Field names are the YAML keys. After Load the configuration is read-only for the rest of the
// process (the Runner only raises a missing interval to 30).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// Sub-records of a collector entry (read by "docker").
struct CollectorUnusedImages {
  bool enabled = false;
  int64_t older_than_hours = 0;
  bool include_dangling = false;

  bool operator==(const CollectorUnusedImages&) const = default;
};

struct CollectorUnusedVolumes {
  bool enabled = false;
  bool protect_named_volumes = false;
  bool require_label_for_auto_cleanup = false;
  std::string allowed_cleanup_label;

  bool operator==(const CollectorUnusedVolumes&) const = default;
};

struct CollectorCleanupImages {
  bool enabled = false;
  bool remove_unused = false;
  bool remove_dangling = false;
  int64_t older_than_hours = 0;
  double max_reclaim_gb = 0;

  bool operator==(const CollectorCleanupImages&) const = default;
};

struct CollectorCleanupVolumes {
  bool enabled = false;
  bool remove_unused = false;
  bool require_label = false;
  std::string allowed_label;
  double max_reclaim_gb = 0;

  bool operator==(const CollectorCleanupVolumes&) const = default;
};

struct CollectorCleanup {
  bool enabled = false;
  bool dry_run = false;
  bool notify_before_cleanup = false;
  int64_t cleanup_delay_seconds = 0;
  int64_t cooldown_seconds = 0;
  CollectorCleanupImages images;
  CollectorCleanupVolumes volumes;

  bool operator==(const CollectorCleanup&) const = default;
};

// One collector's settings. One record serves every collector; each reads the keys of its family.
struct CollectorRaw {
  CollectorEnabledMode enabled;
  StringList services;
  StringList ignored_services;
  StringList ignored_nodes;
  StringList ignored_networks;
  std::string service_profile;
  bool use_os_defaults = false;
  StringList extra_services;
  bool alert_on_missing_extra_services = false;
  std::string missing_default_service_state;
  bool inactive_is_critical = false;
  bool failed_is_critical = false;
  bool required_services_are_critical = false;
  bool collect_uptime = false;
  bool collect_load_average = false;
  bool collect_os_release = false;
  bool collect_kernel = false;
  int64_t interval_seconds = 0;
  double warning_percent = 0;
  double critical_percent = 0;
  int64_t sample_seconds = 0;
  StringList include_mountpoints;
  StringList exclude_filesystem_types;
  StringList exclude_mountpoints;
  StringList extra_paths;
  int64_t check_interval_seconds = 0;
  bool check_degraded = false;
  bool auto_reset_failed = false;
  bool reset_failed_after_notify = false;
  int64_t reset_failed_delay_seconds = 0;
  int64_t revalidate_after_seconds = 0;
  int64_t reset_failed_cooldown_seconds = 0;
  bool collect_failed_units = false;
  int64_t max_failed_units = 0;
  bool include_unit_status = false;
  int64_t commands_timeout_seconds = 0;
  StringList ignored_units;
  StringList critical_services;
  std::string socket;
  bool collect_engine = false;
  bool collect_df = false;
  bool collect_containers = false;
  bool collect_container_stats = false;
  bool collect_images = false;
  bool collect_volumes = false;
  double image_usage_warning_gb = 0;
  double image_usage_critical_gb = 0;
  double volume_usage_warning_gb = 0;
  double volume_usage_critical_gb = 0;
  CollectorUnusedImages unused_images;
  CollectorUnusedVolumes unused_volumes;
  CollectorCleanup cleanup;
  bool manager_only_checks = false;
  bool collect_nodes = false;
  bool collect_services = false;
  bool collect_tasks = false;
  bool collect_networks = false;
  bool collect_overlay_networks = false;
  bool collect_manager_quorum = false;
  int64_t api_ping_interval_seconds = 0;
  int64_t swarm_check_interval_seconds = 0;
  int64_t expected_managers_min = 0;
  bool manager_quorum_required = false;
  bool alert_on_node_down = false;
  bool alert_on_node_availability_drain = false;
  bool alert_on_node_availability_pause = false;
  bool alert_on_service_replica_mismatch = false;
  bool alert_on_task_failed = false;
  bool alert_on_overlay_network_issue = false;
  std::string stats_url;
  std::string metrics_url;
  std::string status_url;
  std::string kubeconfig;
  StringList service_names;
  int64_t check_port = 0;
  bool require_credentials = false;
  std::string dsn_env;
  std::string password_env;
  StringList stats_socket_paths;
  StringList stats_http_endpoints;
  StringList endpoints;
  std::string queue_command;
  std::string mode;
  int64_t top_n = 0;
  double min_cpu_percent = 0;
  double min_memory_percent = 0;
  bool collect_processes = false;
  bool collect_systemd_units = false;
  bool collect_docker_containers = false;
  bool collect_cpu = false;
  bool collect_memory = false;
  bool collect_io = false;
  bool include_cmdline = false;
  int64_t cmdline_max_length = 0;
  bool aggregate_by_systemd_unit = false;
  bool aggregate_by_container = false;
  bool aggregate_by_user = false;
  bool ignore_kernel_threads = false;
  StringList ignore_processes;
  double alert_cpu_process_percent = 0;
  double alert_memory_process_percent = 0;
  bool send_even_without_alert = false;
  double only_when_filesystem_usage_gte = 0;
  int64_t max_depth = 0;
  int64_t timeout_seconds = 0;
  int64_t min_interval_seconds = 0;
  bool same_filesystem_only = false;
  StringList exclude_paths;
  std::string target_mode;
  std::string target_ip;
  std::string target_name;
  bool ping_enabled = false;
  bool mtr_enabled = false;
  bool traceroute_enabled = false;
  bool collect_dev_kvm = false;
  bool collect_modules = false;
  bool collect_vm_process_stats = false;
  bool use_virsh = false;
  StringList socket_paths;
  int64_t command_timeout_seconds = 0;
  bool use_pvesh = false;
  bool use_qm = false;
  bool use_pct = false;
  bool collect_vms = false;
  bool collect_lxc = false;
  bool collect_storage = false;
  bool collect_cluster = false;
  bool collect_ha = false;
  bool collect_backups = false;
  bool ignore_stopped_vms_alerts = false;
  bool alert_on_required_vm_stopped = false;
  bool alert_on_cluster_no_quorum = false;
  double storage_warning_percent = 0;
  double storage_critical_percent = 0;
  StringList required_vms;
  StringList required_lxc;

  bool operator==(const CollectorRaw&) const = default;
};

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
