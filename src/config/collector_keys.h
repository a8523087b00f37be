// The keys of a collector entry, written once. config.h makes each record's members from its
// list and the decoder makes its key table from the same list, so a key cannot be declared without
// being read or read without being declared. Every member starts as its zero value; defaults are
// filled after loading (defaults.cpp).
//
// KEY(type, name) is a key decoded by its type; ENABLED(name) is the collector's `enabled` scalar,
// decoded as a CollectorEnabledMode. The order is the order of the record's members.
#pragma once

// CollectorUnusedImages: the mapping under `unused_images` (read by "docker").
#define TAMRO_COLLECTOR_UNUSED_IMAGES_KEYS(KEY) \
  KEY(bool, enabled)                            \
  KEY(int64_t, older_than_hours)                \
  KEY(bool, include_dangling)

// CollectorUnusedVolumes: the mapping under `unused_volumes` (read by "docker").
#define TAMRO_COLLECTOR_UNUSED_VOLUMES_KEYS(KEY) \
  KEY(bool, enabled)                             \
  KEY(bool, protect_named_volumes)               \
  KEY(bool, require_label_for_auto_cleanup)      \
  KEY(std::string, allowed_cleanup_label)

// CollectorCleanupImages: the mapping under `cleanup.images` (read by "docker").
#define TAMRO_COLLECTOR_CLEANUP_IMAGES_KEYS(KEY) \
  KEY(bool, enabled)                             \
  KEY(bool, remove_unused)                       \
  KEY(bool, remove_dangling)                     \
  KEY(int64_t, older_than_hours)                 \
  KEY(double, max_reclaim_gb)

// CollectorCleanupVolumes: the mapping under `cleanup.volumes` (read by "docker").
#define TAMRO_COLLECTOR_CLEANUP_VOLUMES_KEYS(KEY) \
  KEY(bool, enabled)                              \
  KEY(bool, remove_unused)                        \
  KEY(bool, require_label)                        \
  KEY(std::string, allowed_label)                 \
  KEY(double, max_reclaim_gb)

// CollectorCleanup: the mapping under `cleanup` (read by "docker").
#define TAMRO_COLLECTOR_CLEANUP_KEYS(KEY) \
  KEY(bool, enabled)                      \
  KEY(bool, dry_run)                      \
  KEY(bool, notify_before_cleanup)        \
  KEY(int64_t, cleanup_delay_seconds)     \
  KEY(int64_t, cooldown_seconds)          \
  KEY(CollectorCleanupImages, images)     \
  KEY(CollectorCleanupVolumes, volumes)

// CollectorRaw: one collector entry. One record serves every collector; each reads the keys of its
// family.
#define TAMRO_COLLECTOR_KEYS(ENABLED, KEY)        \
  ENABLED(enabled)                                \
  KEY(StringList, services)                       \
  KEY(StringList, ignored_services)               \
  KEY(StringList, ignored_nodes)                  \
  KEY(StringList, ignored_networks)               \
  KEY(std::string, service_profile)               \
  KEY(bool, use_os_defaults)                      \
  KEY(StringList, extra_services)                 \
  KEY(bool, alert_on_missing_extra_services)      \
  KEY(std::string, missing_default_service_state) \
  KEY(bool, inactive_is_critical)                 \
  KEY(bool, failed_is_critical)                   \
  KEY(bool, required_services_are_critical)       \
  KEY(bool, collect_uptime)                       \
  KEY(bool, collect_load_average)                 \
  KEY(bool, collect_os_release)                   \
  KEY(bool, collect_kernel)                       \
  KEY(int64_t, interval_seconds)                  \
  KEY(double, warning_percent)                    \
  KEY(double, critical_percent)                   \
  KEY(int64_t, sample_seconds)                    \
  KEY(StringList, include_mountpoints)            \
  KEY(StringList, exclude_filesystem_types)       \
  KEY(StringList, exclude_mountpoints)            \
  KEY(StringList, extra_paths)                    \
  KEY(int64_t, check_interval_seconds)            \
  KEY(bool, check_degraded)                       \
  KEY(bool, auto_reset_failed)                    \
  KEY(bool, reset_failed_after_notify)            \
  KEY(int64_t, reset_failed_delay_seconds)        \
  KEY(int64_t, revalidate_after_seconds)          \
  KEY(int64_t, reset_failed_cooldown_seconds)     \
  KEY(bool, collect_failed_units)                 \
  KEY(int64_t, max_failed_units)                  \
  KEY(bool, include_unit_status)                  \
  KEY(int64_t, commands_timeout_seconds)          \
  KEY(StringList, ignored_units)                  \
  KEY(StringList, critical_services)              \
  KEY(std::string, socket)                        \
  KEY(bool, collect_engine)                       \
  KEY(bool, collect_df)                           \
  KEY(bool, collect_containers)                   \
  KEY(bool, collect_container_stats)              \
  KEY(bool, collect_images)                       \
  KEY(bool, collect_volumes)                      \
  KEY(double, image_usage_warning_gb)             \
  KEY(double, image_usage_critical_gb)            \
  KEY(double, volume_usage_warning_gb)            \
  KEY(double, volume_usage_critical_gb)           \
  KEY(CollectorUnusedImages, unused_images)       \
  KEY(CollectorUnusedVolumes, unused_volumes)     \
  KEY(CollectorCleanup, cleanup)                  \
  KEY(bool, manager_only_checks)                  \
  KEY(bool, collect_nodes)                        \
  KEY(bool, collect_services)                     \
  KEY(bool, collect_tasks)                        \
  KEY(bool, collect_networks)                     \
  KEY(bool, collect_overlay_networks)             \
  KEY(bool, collect_manager_quorum)               \
  KEY(int64_t, api_ping_interval_seconds)         \
  KEY(int64_t, swarm_check_interval_seconds)      \
  KEY(int64_t, expected_managers_min)             \
  KEY(bool, manager_quorum_required)              \
  KEY(bool, alert_on_node_down)                   \
  KEY(bool, alert_on_node_availability_drain)     \
  KEY(bool, alert_on_node_availability_pause)     \
  KEY(bool, alert_on_service_replica_mismatch)    \
  KEY(bool, alert_on_task_failed)                 \
  KEY(bool, alert_on_overlay_network_issue)       \
  KEY(std::string, stats_url)                     \
  KEY(std::string, metrics_url)                   \
  KEY(std::string, status_url)                    \
  KEY(std::string, kubeconfig)                    \
  KEY(StringList, service_names)                  \
  KEY(int64_t, check_port)                        \
  KEY(bool, require_credentials)                  \
  KEY(std::string, dsn_env)                       \
  KEY(std::string, password_env)                  \
  KEY(StringList, stats_socket_paths)             \
  KEY(StringList, stats_http_endpoints)           \
  KEY(StringList, endpoints)                      \
  KEY(std::string, queue_command)                 \
  KEY(std::string, mode)                          \
  KEY(int64_t, top_n)                             \
  KEY(double, min_cpu_percent)                    \
  KEY(double, min_memory_percent)                 \
  KEY(bool, collect_processes)                    \
  KEY(bool, collect_systemd_units)                \
  KEY(bool, collect_docker_containers)            \
  KEY(bool, collect_cpu)                          \
  KEY(bool, collect_memory)                       \
  KEY(bool, collect_io)                           \
  KEY(bool, include_cmdline)                      \
  KEY(int64_t, cmdline_max_length)                \
  KEY(bool, aggregate_by_systemd_unit)            \
  KEY(bool, aggregate_by_container)               \
  KEY(bool, aggregate_by_user)                    \
  KEY(bool, ignore_kernel_threads)                \
  KEY(StringList, ignore_processes)               \
  KEY(double, alert_cpu_process_percent)          \
  KEY(double, alert_memory_process_percent)       \
  KEY(bool, send_even_without_alert)              \
  KEY(double, only_when_filesystem_usage_gte)     \
  KEY(int64_t, max_depth)                         \
  KEY(int64_t, timeout_seconds)                   \
  KEY(int64_t, min_interval_seconds)              \
  KEY(bool, same_filesystem_only)                 \
  KEY(StringList, exclude_paths)                  \
  KEY(std::string, target_mode)                   \
  KEY(std::string, target_ip)                     \
  KEY(std::string, target_name)                   \
  KEY(bool, ping_enabled)                         \
  KEY(bool, mtr_enabled)                          \
  KEY(bool, traceroute_enabled)                   \
  KEY(bool, collect_dev_kvm)                      \
  KEY(bool, collect_modules)                      \
  KEY(bool, collect_vm_process_stats)             \
  KEY(bool, use_virsh)                            \
  KEY(StringList, socket_paths)                   \
  KEY(int64_t, command_timeout_seconds)           \
  KEY(bool, use_pvesh)                            \
  KEY(bool, use_qm)                               \
  KEY(bool, use_pct)                              \
  KEY(bool, collect_vms)                          \
  KEY(bool, collect_lxc)                          \
  KEY(bool, collect_storage)                      \
  KEY(bool, collect_cluster)                      \
  KEY(bool, collect_ha)                           \
  KEY(bool, collect_backups)                      \
  KEY(bool, ignore_stopped_vms_alerts)            \
  KEY(bool, alert_on_required_vm_stopped)         \
  KEY(bool, alert_on_cluster_no_quorum)           \
  KEY(double, storage_warning_percent)            \
  KEY(double, storage_critical_percent)           \
  KEY(StringList, required_vms)                   \
  KEY(StringList, required_lxc)
