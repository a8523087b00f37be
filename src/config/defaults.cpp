/*
 * Fills the defaults into a decoded Config, in three steps the caller runs in order. normalize
 * copies a value written in one of two places into the other; applySectionDefaults fills identity,
 * each collector entry already in the map, discovery, remediation and logs; applyTopLevelDefaults
 * fills agent, spool, server and remote_policy. A string, number or list gets its default when it
 * is empty, below 1 or not positive. A boolean whose default is true asks the shared Presence
 * whether its key was written, so a written false survives. normalize must come first: once
 * spool.path holds its default, agent.spool_dir could no longer be copied into it.
 */
#include "config/defaults.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace tamro::config {

namespace {

// Values two settings share.
constexpr std::string_view kCleanupLabel = "tamro.cleanup=true";

// Default rules shared by every section.
void default_string(std::string& v, std::string_view d) {
  // Only the empty string counts as missing; a value of spaces is kept as written.
  if (v.empty()) v = d;
}
void default_int(int64_t& v, int64_t d) {
  // Zero and negatives both take the default, so a written 0 or -5 becomes d, and 0 cannot be
  // chosen for any setting filled this way.
  if (v < 1) v = d;
}
void default_real(double& v, double d) {
  // A written 0 also takes the default: min_cpu_percent 0 becomes 1.
  if (v <= 0) v = d;
}
void default_list(StringList& v, std::initializer_list<const char*> d) {
  // Presence is not consulted, so a list written as [] is filled like an absent one;
  // logs.files.paths is the one list that checks presence instead.
  if (v.empty()) v.assign(d.begin(), d.end());
}

// Boolean defaults that are true apply only when the key is missing at its own path.
class TrueWhenAbsent {
 public:
  // a is the first path element; b and c add deeper levels when non-empty, so the key's path is
  // two to four elements long.
  TrueWhenAbsent(const Presence& p, std::string_view a, std::string_view b = {}, std::string_view c = {})
      : p_(p), a_(a), b_(b), c_(c) {}

  // With when_absent built on ("collectors", "systemd"), the key "use_os_defaults" checks the path
  // collectors.systemd.use_os_defaults.
  void operator()(bool& v, std::string_view key) const {
    bool present = false;
    if (b_.empty()) {
      present = p_.has({a_, key});
    } else if (c_.empty()) {
      present = p_.has({a_, b_, key});
    } else {
      present = p_.has({a_, b_, c_, key});
    }
    // Only ever sets true; a present key keeps whatever value decoding gave it, true or false.
    if (!present) v = true;
  }

 private:
  // Held by reference: each instance is a local inside an apply function and must not outlive the
  // Presence passed to it.
  const Presence& p_;
  std::string_view a_, b_, c_;
};

// ---------------------------------------------------------------------------------------------
// Collector entries. An entry missing from the file gets no defaults and stays all-zero.

template <class F>
void with_entry(Config& cfg, const std::string& name, F&& fill) {
  // find rather than operator[], so a collector the file does not name is not created here and
  // stays out of the map.
  auto it = cfg.collectors.find(name);
  if (it == cfg.collectors.end()) return;
  fill(it->second);
}

// Stringising the member name makes it the presence key too, so the field name must match its YAML
// key; it relies on locals named c and when_absent.
#define TAMRO_TRUE(field) when_absent(c.field, #field)

void applySystemdCollectorDefaults(Config& cfg, const Presence& p) {
  with_entry(cfg, "systemd", [&](CollectorRaw& c) {
    TrueWhenAbsent when_absent(p, "collectors", "systemd");
    TAMRO_TRUE(use_os_defaults);
    TAMRO_TRUE(failed_is_critical);
    TAMRO_TRUE(required_services_are_critical);
    default_string(c.missing_default_service_state, "skipped");
    default_string(c.service_profile, "auto");
    // services is copied only when extra_services is empty; a written extra_services wins.
    if (c.extra_services.empty() && !c.services.empty()) c.extra_services = c.services;
  });
}

void applySystemdHealthCollectorDefaults(Config& cfg, const Presence&) {
  with_entry(cfg, "systemd_health", [&](CollectorRaw& c) {
    default_int(c.reset_failed_delay_seconds, 30);
    default_int(c.revalidate_after_seconds, 10);
  });
}

void applyResourceTopCollectorDefaults(Config& cfg, const Presence& p) {
  with_entry(cfg, "resource_top", [&](CollectorRaw& c) {
    TrueWhenAbsent when_absent(p, "collectors", "resource_top");
    default_int(c.top_n, kDefaultResourceTopN);
    default_int(c.sample_seconds, kDefaultResourceTopSampleSeconds);
    default_real(c.min_cpu_percent, 1);
    default_real(c.min_memory_percent, 1);
    default_int(c.cmdline_max_length, 180);
    TAMRO_TRUE(collect_processes);
    TAMRO_TRUE(collect_systemd_units);
    TAMRO_TRUE(collect_docker_containers);
    TAMRO_TRUE(collect_cpu);
    TAMRO_TRUE(collect_memory);
    TAMRO_TRUE(collect_io);
    TAMRO_TRUE(include_cmdline);
    TAMRO_TRUE(aggregate_by_systemd_unit);
    TAMRO_TRUE(aggregate_by_container);
    TAMRO_TRUE(aggregate_by_user);
    TAMRO_TRUE(ignore_kernel_threads);
    // Defaulted only when empty, so any written list replaces all four patterns rather than adding
    // to them.
    default_list(c.ignore_processes, {"kthreadd", "kworker/*", "ksoftirqd/*", "rcu_*"});
    default_real(c.alert_cpu_process_percent, 80);
    default_real(c.alert_memory_process_percent, 50);
    TAMRO_TRUE(send_even_without_alert);
  });
}

// The collect switches form a group: all false (written or absent) means "collect everything".
void default_switch_group(std::initializer_list<bool*> group) {
  // One true member leaves the group as written: collect_df true alone collects only df. Presence
  // is not consulted, so six explicit falses also end up all true.
  for (bool* b : group) {
    if (*b) return;
  }
  for (bool* b : group) *b = true;
}

void applyDockerCollectorDefaults(Config& cfg, const Presence& p) {
  with_entry(cfg, "docker", [&](CollectorRaw& c) {
    default_string(c.socket, kDefaultDockerSocket);
    default_int(c.timeout_seconds, kDefaultDockerTimeoutSeconds);
    // The six docker collect switches form one group; a true written for any of them keeps the
    // others false.
    default_switch_group({&c.collect_engine, &c.collect_df, &c.collect_containers, &c.collect_container_stats,
                          &c.collect_images, &c.collect_volumes});
    default_real(c.image_usage_warning_gb, 10);
    default_real(c.image_usage_critical_gb, 20);
    default_real(c.volume_usage_warning_gb, 20);
    default_real(c.volume_usage_critical_gb, 50);

    default_int(c.unused_images.older_than_hours, 168);
    // Builds paths three keys below the root, such as collectors.docker.unused_images.enabled.
    TrueWhenAbsent images(p, "collectors", "docker", "unused_images");
    images(c.unused_images.enabled, "enabled");
    images(c.unused_images.include_dangling, "include_dangling");

    TrueWhenAbsent volumes(p, "collectors", "docker", "unused_volumes");
    volumes(c.unused_volumes.enabled, "enabled");
    volumes(c.unused_volumes.protect_named_volumes, "protect_named_volumes");
    volumes(c.unused_volumes.require_label_for_auto_cleanup, "require_label_for_auto_cleanup");
    default_string(c.unused_volumes.allowed_cleanup_label, kCleanupLabel);

    default_int(c.cleanup.cleanup_delay_seconds, 30);
    default_int(c.cleanup.cooldown_seconds, 86400);
    TrueWhenAbsent cleanup(p, "collectors", "docker", "cleanup");
    // Only dry_run in the cleanup block defaults to true; other cleanup booleans keep their
    // decoded value.
    cleanup(c.cleanup.dry_run, "dry_run");
    default_int(c.cleanup.images.older_than_hours, 168);
    default_real(c.cleanup.images.max_reclaim_gb, 10);
    default_real(c.cleanup.volumes.max_reclaim_gb, 10);
    default_string(c.cleanup.volumes.allowed_label, kCleanupLabel);
    // cleanup.volumes.remove_unused defaults to false: nothing to fill.
    if (!p.has({"collectors", "docker", "cleanup", "volumes", "require_label"})) {
      // The path is five keys deep, one more than TrueWhenAbsent can build, so its presence is
      // checked directly.
      c.cleanup.volumes.require_label = true;
    }
  });
}

void applyDockerSwarmCollectorDefaults(Config& cfg, const Presence& p) {
  with_entry(cfg, "docker_swarm", [&](CollectorRaw& c) {
    TrueWhenAbsent when_absent(p, "collectors", "docker_swarm");
    default_string(c.socket, kDefaultDockerSocket);
    default_int(c.timeout_seconds, kDefaultDockerTimeoutSeconds);
    TAMRO_TRUE(manager_only_checks);
    // Same rule as the docker group: all six swarm collect switches false means all become true.
    default_switch_group({&c.collect_nodes, &c.collect_services, &c.collect_tasks, &c.collect_networks,
                          &c.collect_overlay_networks, &c.collect_manager_quorum});
    default_int(c.api_ping_interval_seconds, 30);
    default_int(c.swarm_check_interval_seconds, 60);
    default_int(c.expected_managers_min, 3);
    TAMRO_TRUE(manager_quorum_required);
    TAMRO_TRUE(alert_on_node_down);
    TAMRO_TRUE(alert_on_node_availability_drain);
    TAMRO_TRUE(alert_on_node_availability_pause);
    TAMRO_TRUE(alert_on_service_replica_mismatch);
    TAMRO_TRUE(alert_on_task_failed);
    TAMRO_TRUE(alert_on_overlay_network_issue);
  });
}

void applyKVMCollectorDefaults(Config& cfg, const Presence& p) {
  with_entry(cfg, "kvm", [&](CollectorRaw& c) {
    TrueWhenAbsent when_absent(p, "collectors", "kvm");
    TAMRO_TRUE(collect_dev_kvm);
    TAMRO_TRUE(collect_modules);
  });
}

void applyQEMUCollectorDefaults(Config& cfg, const Presence& p) {
  with_entry(cfg, "qemu", [&](CollectorRaw& c) {
    TrueWhenAbsent when_absent(p, "collectors", "qemu");
    TAMRO_TRUE(collect_processes);
    TAMRO_TRUE(collect_vm_process_stats);
  });
}

// Only the two booleans, the socket list and the timeout get defaults here.
void applyLibvirtCollectorDefaults(Config& cfg, const Presence& p) {
  with_entry(cfg, "libvirt", [&](CollectorRaw& c) {
    TrueWhenAbsent when_absent(p, "collectors", "libvirt");
    TAMRO_TRUE(use_virsh);
    default_list(c.socket_paths, {"/run/libvirt/libvirt-sock", "/var/run/libvirt/libvirt-sock"});
    default_int(c.command_timeout_seconds, 5);
  });
}

void applyProxmoxVECollectorDefaults(Config& cfg, const Presence& p) {
  with_entry(cfg, "proxmox_ve", [&](CollectorRaw& c) {
    TrueWhenAbsent when_absent(p, "collectors", "proxmox_ve");
    default_string(c.mode, "local_readonly");
    TAMRO_TRUE(use_pvesh);
    TAMRO_TRUE(use_qm);
    TAMRO_TRUE(use_pct);
    default_int(c.command_timeout_seconds, 5);
    TAMRO_TRUE(collect_vms);
    TAMRO_TRUE(collect_lxc);
    TAMRO_TRUE(collect_storage);
    TAMRO_TRUE(collect_cluster);
    TAMRO_TRUE(collect_ha);
    TAMRO_TRUE(ignore_stopped_vms_alerts);
    TAMRO_TRUE(alert_on_required_vm_stopped);
    TAMRO_TRUE(alert_on_cluster_no_quorum);
    default_real(c.storage_warning_percent, 80);
    default_real(c.storage_critical_percent, 90);
    // required_vms and required_lxc: an absent list is already the empty list.
  });
}

#undef TAMRO_TRUE

// ---------------------------------------------------------------------------------------------
// Sections.

void applyIdentityDefaults(Config& cfg, const Presence& p) {
  IdentityConfig& id = cfg.identity;
  default_string(id.ip_detection, "auto");
  // Presence check rather than default_string-style filling, so a written prefer_ipv4: false stays
  // false.
  if (!p.has({"identity", "prefer_ipv4"})) id.prefer_ipv4 = true;
  default_list(id.ignore_interfaces, {"lo", "docker0", "br-*", "veth*", "cni*", "flannel*", "cali*"});
}

void applyDiscoveryDefaults(Config& cfg, const Presence& p) {
  DiscoveryConfig& d = cfg.discovery;
  // One level deep: each key is looked up as discovery.<key>.
  TrueWhenAbsent when_absent(p, "discovery");
  when_absent(d.enabled, "enabled");
  default_string(d.mode, "safe");
  default_int(d.scan_interval_seconds, kDefaultScanIntervalSeconds);
  default_int(d.deep_scan_interval_seconds, 1800);
  when_absent(d.local_only, "local_only");
  default_int(d.max_ports_to_probe, 50);
  when_absent(d.auto_enable_collectors, "auto_enable_collectors");
  when_absent(d.auto_enable_safe_collectors, "auto_enable_safe_collectors");
  when_absent(d.send_discovered_services, "send_discovered_services");
  when_absent(d.send_discovery_evidence, "send_discovery_evidence");
}

void applyRemediationDefaults(Config& cfg, const Presence& p) {
  RemediationConfig& r = cfg.remediation;
  if (!p.has({"remediation", "enabled"})) r.enabled = true;
  // mode is filled first so default_mode can copy it. Only default_mode "x" written: mode becomes
  // "x". Neither written: mode becomes "notify_only", then default_mode copies it. Only mode "y"
  // written: default_mode becomes "y".
  if (r.mode.empty()) r.mode = r.default_mode.empty() ? "notify_only" : r.default_mode;
  default_string(r.default_mode, r.mode);

  DockerDiskCleanupRemediation& dc = r.docker_disk_cleanup;
  // Paths for these booleans are remediation.docker_disk_cleanup.<key>; enabled is not among them
  // and keeps its decoded value.
  TrueWhenAbsent disk(p, "remediation", "docker_disk_cleanup");
  default_string(dc.partition, "/");
  default_real(dc.threshold_percent, 90);
  default_real(dc.critical_threshold_percent, 95);
  default_int(dc.action_delay_seconds, 30);
  default_int(dc.cooldown_seconds, 86400);
  default_int(dc.revalidate_after_seconds, 10);
  disk(dc.prune_images, "prune_images");
  disk(dc.prune_build_cache, "prune_build_cache");
  disk(dc.prune_containers, "prune_containers");
  disk(dc.truncate_container_logs, "truncate_container_logs");
  disk(dc.truncate_only_if_disk_above_threshold, "truncate_only_if_disk_above_threshold");
  default_int(dc.container_log_max_size_mb, 100);
  default_string(dc.mode, "safe_auto");

  DockerSwarmSaveNodeRemediation& sn = r.docker_swarm_save_node;
  TrueWhenAbsent save(p, "remediation", "docker_swarm_save_node");
  default_string(sn.mode, "approval_required");
  default_real(sn.cpu_threshold_percent, 90);
  default_real(sn.memory_threshold_percent, 90);
  default_int(sn.sustained_for_seconds, 180);
  default_int(sn.sample_interval_seconds, 30);
  save(sn.offender_must_repeat, "offender_must_repeat");
  default_int(sn.action_delay_seconds, 180);
  default_int(sn.cooldown_seconds, 3600);
  default_int(sn.revalidate_after_seconds, 60);
  save(sn.allow_kill_only_if_swarm_task, "allow_kill_only_if_swarm_task");
  default_int(sn.require_service_replicas_gt, 1);

  // journald_vacuum has no true-by-default booleans; only its strings and numbers are filled.
  JournaldVacuumRemediation& jv = r.journald_vacuum;
  default_string(jv.partition, "/");
  default_real(jv.threshold_percent, 85);
  default_int(jv.action_delay_seconds, 30);
  default_int(jv.cooldown_seconds, 86400);
  default_int(jv.revalidate_after_seconds, 10);
  default_string(jv.mode, "approval_required");
  default_int(jv.vacuum_time_days, 7);
  default_int(jv.vacuum_size_mb, 500);
}

void applyLogsDefaults(Config& cfg, const Presence& p) {
  LogsConfig& l = cfg.logs;
  // Presence is checked per sub-block, so each of journald and files can be switched off
  // independently.
  if (!p.has({"logs", "journald", "enabled"})) l.journald.enabled = true;
  if (!p.has({"logs", "files", "enabled"})) l.files.enabled = true;
  // Only an absent list gets the defaults: an explicitly empty one means "follow no file".
  if (!p.has({"logs", "files", "paths"})) {
    l.files.paths = {"/var/log/syslog", "/var/log/messages", "/var/log/auth.log", "/var/log/secure"};
  }
  default_string(l.minimum_severity, "info");
  default_string(l.spool.dir, "/var/lib/tamro-agent/logs-spool");
  default_int(l.spool.max_size_mb, 500);
  default_int(l.spool.segment_size_mb, 50);
  default_int(l.batching.max_events, 500);
  default_int(l.batching.flush_interval_seconds, kDefaultFlushIntervalSeconds);
  default_int(l.multiline.max_lines, 50);
  default_int(l.multiline.timeout_seconds, 2);
  default_int(l.multiline.max_bytes_kb, 32);
  default_int(l.limits.max_event_size_kb, 32);
  default_int(l.limits.max_events_per_second, 1000);
  default_int(l.limits.burst, 2000);
  if (!p.has({"logs", "deduplication", "enabled"})) l.deduplication.enabled = true;
  default_int(l.deduplication.window_seconds, 30);
  if (!p.has({"logs", "redaction", "enabled"})) l.redaction.enabled = true;
}

}  // namespace

// Each pair is filled only on its empty side, so when both are written with different values each
// keeps its own; when neither is written both stay empty.
void normalize(Config& cfg) {
  if (cfg.server.url.empty()) cfg.server.url = cfg.agent.server_url;
  if (cfg.agent.server_url.empty()) cfg.agent.server_url = cfg.server.url;
  if (cfg.server.token_env.empty()) cfg.server.token_env = cfg.agent.token_env;
  if (cfg.agent.token_env.empty()) cfg.agent.token_env = cfg.server.token_env;
  // Only one direction: spool.path takes agent.spool_dir, never the reverse.
  if (!cfg.agent.spool_dir.empty() && cfg.spool.path.empty()) cfg.spool.path = cfg.agent.spool_dir;
  if (cfg.agent.tags.empty() && !cfg.identity.tags.empty()) cfg.agent.tags = cfg.identity.tags;
  // hostname_override becomes the agent name only when no name was written.
  if (!cfg.identity.hostname_override.empty() && cfg.agent.name.empty()) {
    cfg.agent.name = cfg.identity.hostname_override;
  }
  // A missing collectors map and a missing allowed_actions list are already empty here.
}


// Every apply function receives the same Presence and fills only its own section.
void applySectionDefaults(Config& cfg, const Presence& p) {
  applyIdentityDefaults(cfg, p);
  applySystemdCollectorDefaults(cfg, p);
  applySystemdHealthCollectorDefaults(cfg, p);
  applyResourceTopCollectorDefaults(cfg, p);
  applyDockerCollectorDefaults(cfg, p);
  applyDockerSwarmCollectorDefaults(cfg, p);
  applyKVMCollectorDefaults(cfg, p);
  applyQEMUCollectorDefaults(cfg, p);
  applyLibvirtCollectorDefaults(cfg, p);
  applyProxmoxVECollectorDefaults(cfg, p);
  applyDiscoveryDefaults(cfg, p);
  applyRemediationDefaults(cfg, p);
  applyLogsDefaults(cfg, p);
}

// Runs after normalize, so when neither token_env was written only agent.token_env receives
// "TAMRO_AGENT_TOKEN"; server.token_env stays empty.
void applyTopLevelDefaults(Config& cfg) {
  default_string(cfg.agent.token_env, "TAMRO_AGENT_TOKEN");
  default_string(cfg.agent.environment, "production");
  default_string(cfg.agent.project, "Default");
  default_string(cfg.agent.site, "Local");
  default_string(cfg.agent.agent_group, "linux");
  default_int(cfg.agent.interval_seconds, kDefaultIntervalSeconds);
  default_string(cfg.spool.path, "/var/lib/tamro-agent/spool");
  // Set unconditionally: after this step spool.enabled is true whatever the file wrote.
  cfg.spool.enabled = true;
  default_int(cfg.server.timeout_seconds, kDefaultServerTimeoutSeconds);
  default_int(cfg.remote_policy.refresh_interval_seconds, kDefaultPolicyRefreshSeconds);
  default_string(cfg.remote_policy.cache_file, "/var/lib/tamro-agent/policy-cache.json");
}

}  // namespace tamro::config
