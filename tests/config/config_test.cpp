#include "config/config.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tamro::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Each test writes its YAML into a private directory that disappears with the fixture.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tamro-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& yaml, const std::string& name = "config.yml") {
    const fs::path p = dir_ / name;
    std::ofstream(p) << yaml;
    return p.string();
  }

  Result<Config> load(const std::string& yaml) { return Load(write(yaml)); }

  Config must_load(const std::string& yaml) {
    auto cfg = load(yaml);
    EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
    return cfg.value_or(Config{});
  }

  std::string load_error(const std::string& yaml) {
    auto cfg = load(yaml);
    EXPECT_FALSE(cfg.has_value()) << "loaded:\n" << yaml;
    return cfg ? std::string() : cfg.error().message();
  }

  fs::path dir_;
};

constexpr const char* kServer = "server:\n  url: http://127.0.0.1:8080\n";

// ---------------------------------------------------------------------------------------------

using ConfigDefaultsTest = ConfigFiles;

TEST_F(ConfigDefaultsTest, EitherServerUrlKeyAloneGivesTheDocumentedDefaults) {
  for (const char* yaml : {"server:\n  url: http://127.0.0.1:8080\n", "agent:\n  server_url: http://127.0.0.1:8080\n"}) {
    SCOPED_TRACE(yaml);
    const Config cfg = must_load(yaml);
    EXPECT_EQ(cfg.agent.server_url, "http://127.0.0.1:8080");
    EXPECT_EQ(cfg.server.url, "http://127.0.0.1:8080");
    EXPECT_EQ(cfg.agent.token_env, "TAMRO_AGENT_TOKEN");
    EXPECT_EQ(cfg.agent.interval_seconds, 30);
    EXPECT_EQ(cfg.agent.project, "Default");
    EXPECT_EQ(cfg.agent.site, "Local");
    EXPECT_EQ(cfg.agent.environment, "production");
    EXPECT_EQ(cfg.agent.agent_group, "linux");
    EXPECT_EQ(cfg.agent.name, "");
    EXPECT_THAT(cfg.agent.tags, IsEmpty());
    EXPECT_EQ(cfg.spool.path, "/var/lib/tamro-agent/spool");
    EXPECT_TRUE(cfg.spool.enabled);
    EXPECT_EQ(cfg.server.timeout_seconds, 10);
    EXPECT_FALSE(cfg.remote_policy.enabled);
    EXPECT_EQ(cfg.remote_policy.refresh_interval_seconds, 60);
    EXPECT_EQ(cfg.remote_policy.cache_file, "/var/lib/tamro-agent/policy-cache.json");
    EXPECT_TRUE(cfg.discovery.enabled);
    EXPECT_EQ(cfg.discovery.mode, "safe");
    EXPECT_TRUE(cfg.remediation.enabled);
    EXPECT_EQ(cfg.remediation.mode, "notify_only");
    EXPECT_THAT(cfg.remediation.allowed_actions, IsEmpty());
    EXPECT_THAT(cfg.collectors, IsEmpty());
    EXPECT_FALSE(cfg.logs.enabled);
  }
}

TEST_F(ConfigDefaultsTest, OutOfRangeNumbersTakeTheirDefaults) {
  const Config cfg = must_load(std::string(kServer) +
                               "  timeout_seconds: -5\n"
                               "agent:\n  interval_seconds: 0\n"
                               "remote_policy:\n  refresh_interval_seconds: -1\n");
  EXPECT_EQ(cfg.agent.interval_seconds, 30);
  EXPECT_EQ(cfg.server.timeout_seconds, 10);
  EXPECT_EQ(cfg.remote_policy.refresh_interval_seconds, 60);
}

TEST_F(ConfigDefaultsTest, SpoolIsAlwaysEnabledAndTakesAgentSpoolDir) {
  const Config cfg = must_load(std::string(kServer) +
                               "agent:\n  spool_dir: /srv/spool\n"
                               "spool:\n  enabled: false\n  max_size_mb: 7\n");
  EXPECT_TRUE(cfg.spool.enabled);
  EXPECT_EQ(cfg.spool.path, "/srv/spool");
  EXPECT_EQ(cfg.spool.max_size_mb, 7);

  const Config both = must_load(std::string(kServer) + "agent:\n  spool_dir: /srv/a\nspool:\n  path: /srv/b\n");
  EXPECT_EQ(both.spool.path, "/srv/b");
}

TEST_F(ConfigDefaultsTest, NormalisationReconcilesTheDuplicatedKeys) {
  const Config cfg = must_load(
      "server:\n  url: http://127.0.0.1:1\n  token_env: MY_TOKEN\n"
      "agent:\n  server_url: http://127.0.0.1:2\n"
      "identity:\n  hostname_override: web-01\n  tags: [a, b]\n");
  // Both URLs written: each keeps its own value.
  EXPECT_EQ(cfg.server.url, "http://127.0.0.1:1");
  EXPECT_EQ(cfg.agent.server_url, "http://127.0.0.1:2");
  EXPECT_EQ(cfg.agent.token_env, "MY_TOKEN");
  EXPECT_EQ(cfg.agent.name, "web-01");
  EXPECT_THAT(cfg.agent.tags, ElementsAre("a", "b"));

  const Config own = must_load(std::string(kServer) +
                               "agent:\n  name: mine\n  tags: [x]\n  token_env: AGENT_TOKEN\n"
                               "identity:\n  hostname_override: other\n  tags: [y]\n");
  EXPECT_EQ(own.agent.name, "mine");
  EXPECT_THAT(own.agent.tags, ElementsAre("x"));
  EXPECT_EQ(own.agent.token_env, "AGENT_TOKEN");
  EXPECT_EQ(own.server.token_env, "AGENT_TOKEN");
}

TEST_F(ConfigDefaultsTest, IdentityDefaults) {
  const std::vector<std::string> patterns = {"lo", "docker0", "br-*", "veth*", "cni*", "flannel*", "cali*"};
  const Config absent = must_load(kServer);
  EXPECT_EQ(absent.identity.ip_detection, "auto");
  EXPECT_TRUE(absent.identity.prefer_ipv4);
  EXPECT_EQ(absent.identity.ignore_interfaces, patterns);
  EXPECT_THAT(absent.identity.tags, IsEmpty());

  const Config empty_list = must_load(std::string(kServer) + "identity:\n  ignore_interfaces: []\n");
  EXPECT_EQ(empty_list.identity.ignore_interfaces, patterns);

  const Config written = must_load(std::string(kServer) +
                                   "identity:\n  prefer_ipv4: false\n  ignore_interfaces: [eth9]\n"
                                   "  ip_detection: manual\n");
  EXPECT_FALSE(written.identity.prefer_ipv4);
  EXPECT_THAT(written.identity.ignore_interfaces, ElementsAre("eth9"));
  EXPECT_EQ(written.identity.ip_detection, "manual");
}

TEST_F(ConfigDefaultsTest, DiscoveryBooleansAreTrueOnlyWhenAbsent) {
  const Config absent = must_load(kServer);
  const DiscoveryConfig& d = absent.discovery;
  EXPECT_TRUE(d.enabled);
  EXPECT_TRUE(d.local_only);
  EXPECT_TRUE(d.auto_enable_collectors);
  EXPECT_TRUE(d.auto_enable_safe_collectors);
  EXPECT_TRUE(d.send_discovered_services);
  EXPECT_TRUE(d.send_discovery_evidence);
  EXPECT_FALSE(d.network_scan_enabled);
  EXPECT_FALSE(d.auto_enable_requires_credentials);
  EXPECT_EQ(d.scan_interval_seconds, 300);
  EXPECT_EQ(d.deep_scan_interval_seconds, 1800);
  EXPECT_EQ(d.max_ports_to_probe, 50);

  const Config written = must_load(std::string(kServer) +
                                   "discovery:\n  local_only: false\n  enabled: false\n"
                                   "  send_discovery_evidence: false\n  scan_interval_seconds: 0\n"
                                   "  mode: aggressive\n");
  EXPECT_FALSE(written.discovery.local_only);
  EXPECT_FALSE(written.discovery.enabled);
  EXPECT_FALSE(written.discovery.send_discovery_evidence);
  EXPECT_TRUE(written.discovery.send_discovered_services);
  EXPECT_EQ(written.discovery.scan_interval_seconds, 300);
  EXPECT_EQ(written.discovery.mode, "aggressive");
}

TEST_F(ConfigDefaultsTest, KeysTheSchemaDoesNotNameAreIgnored) {
  const Config cfg = must_load(std::string(kServer) +
                               "unknown_section:\n  a: [1, 2]\n"
                               "agent:\n  colour: blue\n  site: Lab\n"
                               "collectors:\n  cpu:\n    enabled: true\n    nonsense: {x: y}\n");
  EXPECT_EQ(cfg.agent.site, "Lab");
  EXPECT_EQ(collector(cfg, "cpu").enabled, "true");
}

TEST_F(ConfigDefaultsTest, MergeKeysShareSettingsAndCountAsWritten) {
  const Config cfg = must_load(std::string(kServer) +
                               "x-docker: &docker\n  enabled: \"true\"\n  socket: /run/a.sock\n"
                               "  cleanup:\n    dry_run: false\n"
                               "x-extra: &extra\n  socket: /run/b.sock\n  timeout_seconds: 3\n"
                               "collectors:\n"
                               "  docker:\n    <<: [*docker, *extra]\n    collect_df: true\n"
                               "  docker_swarm:\n    timeout_seconds: 7\n    <<: *extra\n");
  const CollectorRaw& d = collector(cfg, "docker");
  EXPECT_EQ(d.enabled, "true");
  EXPECT_EQ(d.socket, "/run/a.sock");  // the earlier merged mapping wins
  EXPECT_EQ(d.timeout_seconds, 3);
  EXPECT_TRUE(d.collect_df);
  EXPECT_FALSE(d.collect_images);
  EXPECT_FALSE(d.cleanup.dry_run);     // written false through the merge: no default
  const CollectorRaw& s = collector(cfg, "docker_swarm");
  EXPECT_EQ(s.timeout_seconds, 7);     // the mapping's own key wins wherever it stands
  EXPECT_EQ(s.socket, "/run/b.sock");

  EXPECT_THAT(load_error(std::string(kServer) + "collectors:\n  cpu:\n    <<: 5\n"),
              HasSubstr("map merge requires map or sequence of maps"));
}

// ---------------------------------------------------------------------------------------------

using ConfigCollectorDefaultsTest = ConfigFiles;

TEST_F(ConfigCollectorDefaultsTest, AbsentEntriesStayAllZero) {
  const Config cfg = must_load(std::string(kServer) + "collectors:\n  cpu:\n    warning_percent: 75\n");
  for (const char* name : {"kvm", "docker", "docker_swarm", "systemd", "libvirt", "proxmox_ve", "nginx"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cfg.collectors.count(name), 0u);
    const CollectorRaw& c = collector(cfg, name);
    EXPECT_EQ(c.enabled, "");
    EXPECT_FALSE(c.collect_dev_kvm);
    EXPECT_FALSE(c.collect_modules);
    EXPECT_EQ(c.socket, "");
    EXPECT_EQ(c.timeout_seconds, 0);
    EXPECT_FALSE(c.cleanup.dry_run);
  }
  // An entry without `enabled` keeps the empty mode: the collector is off.
  EXPECT_EQ(collector(cfg, "cpu").enabled, "");
  EXPECT_EQ(collector(cfg, "cpu").warning_percent, 75);
}

TEST_F(ConfigCollectorDefaultsTest, DockerEntryWithOnlyEnabled) {
  const Config cfg = must_load(std::string(kServer) + "collectors:\n  docker:\n    enabled: true\n");
  const CollectorRaw& d = collector(cfg, "docker");
  EXPECT_EQ(d.enabled, "true");
  EXPECT_TRUE(d.collect_engine && d.collect_df && d.collect_containers && d.collect_container_stats &&
              d.collect_images && d.collect_volumes);
  EXPECT_EQ(d.socket, "/var/run/docker.sock");
  EXPECT_EQ(d.timeout_seconds, 10);
  EXPECT_EQ(d.image_usage_warning_gb, 10);
  EXPECT_EQ(d.image_usage_critical_gb, 20);
  EXPECT_EQ(d.volume_usage_warning_gb, 20);
  EXPECT_EQ(d.volume_usage_critical_gb, 50);
  EXPECT_TRUE(d.unused_images.enabled);
  EXPECT_TRUE(d.unused_images.include_dangling);
  EXPECT_EQ(d.unused_images.older_than_hours, 168);
  EXPECT_TRUE(d.unused_volumes.enabled);
  EXPECT_TRUE(d.unused_volumes.protect_named_volumes);
  EXPECT_TRUE(d.unused_volumes.require_label_for_auto_cleanup);
  EXPECT_EQ(d.unused_volumes.allowed_cleanup_label, "tamro.cleanup=true");
  EXPECT_TRUE(d.cleanup.dry_run);
  EXPECT_FALSE(d.cleanup.enabled);
  EXPECT_FALSE(d.cleanup.notify_before_cleanup);
  EXPECT_EQ(d.cleanup.cleanup_delay_seconds, 30);
  EXPECT_EQ(d.cleanup.cooldown_seconds, 86400);
  EXPECT_FALSE(d.cleanup.images.enabled);
  EXPECT_FALSE(d.cleanup.images.remove_unused);
  EXPECT_FALSE(d.cleanup.images.remove_dangling);
  EXPECT_EQ(d.cleanup.images.older_than_hours, 168);
  EXPECT_EQ(d.cleanup.images.max_reclaim_gb, 10);
  EXPECT_FALSE(d.cleanup.volumes.enabled);
  EXPECT_FALSE(d.cleanup.volumes.remove_unused);
  EXPECT_TRUE(d.cleanup.volumes.require_label);
  EXPECT_EQ(d.cleanup.volumes.allowed_label, "tamro.cleanup=true");
  EXPECT_EQ(d.cleanup.volumes.max_reclaim_gb, 10);
}

TEST_F(ConfigCollectorDefaultsTest, CollectSwitchGroupsOnlyFillWhenAllAreFalse) {
  const Config one = must_load(std::string(kServer) +
                               "collectors:\n  docker:\n    enabled: true\n    collect_images: true\n"
                               "  docker_swarm:\n    enabled: true\n    collect_nodes: true\n");
  const CollectorRaw& d = collector(one, "docker");
  EXPECT_TRUE(d.collect_images);
  EXPECT_FALSE(d.collect_engine || d.collect_df || d.collect_containers || d.collect_container_stats ||
               d.collect_volumes);
  const CollectorRaw& s = collector(one, "docker_swarm");
  EXPECT_TRUE(s.collect_nodes);
  EXPECT_FALSE(s.collect_services || s.collect_tasks || s.collect_networks || s.collect_overlay_networks ||
               s.collect_manager_quorum);

  const Config all_false = must_load(std::string(kServer) +
                                     "collectors:\n  docker_swarm:\n    collect_nodes: false\n"
                                     "    collect_services: false\n    collect_tasks: false\n"
                                     "    collect_networks: false\n    collect_overlay_networks: false\n"
                                     "    collect_manager_quorum: false\n");
  const CollectorRaw& f = collector(all_false, "docker_swarm");
  EXPECT_TRUE(f.collect_nodes && f.collect_services && f.collect_tasks && f.collect_networks &&
              f.collect_overlay_networks && f.collect_manager_quorum);
}

TEST_F(ConfigCollectorDefaultsTest, NestedPresenceDecidesDockerCleanupBooleans) {
  struct Case {
    const char* name;
    const char* docker;
    bool dry_run;
    bool require_label;
    bool unused_volumes_enabled;
  };
  const Case cases[] = {
      {"dry run written false", "    cleanup:\n      dry_run: false\n", false, true, true},
      {"empty cleanup mapping", "    cleanup: {}\n", true, true, true},
      {"null cleanup", "    cleanup:\n", true, true, true},
      {"require_label written false", "    cleanup:\n      volumes:\n        require_label: false\n", true, false,
       true},
      // The key sits under the wrong parent: it does not count for cleanup.volumes.
      {"require_label at the wrong level", "    cleanup:\n      require_label: false\n", true, true, true},
      {"unused_volumes disabled", "    unused_volumes:\n      enabled: false\n", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Config cfg = must_load(std::string(kServer) + "collectors:\n  docker:\n    enabled: auto\n" + c.docker);
    const CollectorRaw& d = collector(cfg, "docker");
    EXPECT_EQ(d.cleanup.dry_run, c.dry_run);
    EXPECT_EQ(d.cleanup.volumes.require_label, c.require_label);
    EXPECT_EQ(d.unused_volumes.enabled, c.unused_volumes_enabled);
    EXPECT_TRUE(d.unused_images.enabled);
  }
}

TEST_F(ConfigCollectorDefaultsTest, SystemdAndSystemdHealth) {
  const Config cfg = must_load(std::string(kServer) +
                               "collectors:\n"
                               "  systemd:\n    enabled: true\n    services: [nginx]\n    failed_is_critical: false\n"
                               "  systemd_health:\n    enabled: true\n    reset_failed_delay_seconds: 0\n"
                               "    revalidate_after_seconds: -3\n");
  const CollectorRaw& s = collector(cfg, "systemd");
  EXPECT_THAT(s.extra_services, ElementsAre("nginx"));
  EXPECT_THAT(s.services, ElementsAre("nginx"));
  EXPECT_TRUE(s.use_os_defaults);
  EXPECT_FALSE(s.failed_is_critical);
  EXPECT_TRUE(s.required_services_are_critical);
  EXPECT_FALSE(s.inactive_is_critical);
  EXPECT_EQ(s.missing_default_service_state, "skipped");
  EXPECT_EQ(s.service_profile, "auto");
  const CollectorRaw& h = collector(cfg, "systemd_health");
  EXPECT_EQ(h.reset_failed_delay_seconds, 30);
  EXPECT_EQ(h.revalidate_after_seconds, 10);
  EXPECT_FALSE(h.auto_reset_failed);

  const Config own = must_load(std::string(kServer) +
                               "collectors:\n  systemd:\n    services: [a]\n    extra_services: [b]\n");
  EXPECT_THAT(collector(own, "systemd").extra_services, ElementsAre("b"));
}

TEST_F(ConfigCollectorDefaultsTest, ResourceTop) {
  const Config cfg = must_load(std::string(kServer) +
                               "collectors:\n  resource_top:\n    enabled: true\n    include_cmdline: false\n"
                               "    min_cpu_percent: -1\n    top_n: 3\n");
  const CollectorRaw& r = collector(cfg, "resource_top");
  EXPECT_EQ(r.top_n, 3);
  EXPECT_EQ(r.sample_seconds, 2);
  EXPECT_EQ(r.min_cpu_percent, 1);
  EXPECT_EQ(r.min_memory_percent, 1);
  EXPECT_EQ(r.cmdline_max_length, 180);
  EXPECT_FALSE(r.include_cmdline);
  EXPECT_TRUE(r.collect_processes && r.collect_systemd_units && r.collect_docker_containers && r.collect_cpu &&
              r.collect_memory && r.collect_io && r.aggregate_by_systemd_unit && r.aggregate_by_container &&
              r.aggregate_by_user && r.ignore_kernel_threads && r.send_even_without_alert);
  EXPECT_THAT(r.ignore_processes, ElementsAre("kthreadd", "kworker/*", "ksoftirqd/*", "rcu_*"));
  EXPECT_EQ(r.alert_cpu_process_percent, 80);
  EXPECT_EQ(r.alert_memory_process_percent, 50);
}

TEST_F(ConfigCollectorDefaultsTest, DockerSwarm) {
  const Config cfg = must_load(std::string(kServer) +
                               "collectors:\n  docker_swarm:\n    enabled: true\n    alert_on_node_down: false\n");
  const CollectorRaw& s = collector(cfg, "docker_swarm");
  EXPECT_EQ(s.socket, "/var/run/docker.sock");
  EXPECT_EQ(s.timeout_seconds, 10);
  EXPECT_TRUE(s.manager_only_checks);
  EXPECT_EQ(s.api_ping_interval_seconds, 30);
  EXPECT_EQ(s.swarm_check_interval_seconds, 60);
  EXPECT_EQ(s.expected_managers_min, 3);
  EXPECT_FALSE(s.alert_on_node_down);
  EXPECT_TRUE(s.manager_quorum_required && s.alert_on_node_availability_drain && s.alert_on_node_availability_pause &&
              s.alert_on_service_replica_mismatch && s.alert_on_task_failed && s.alert_on_overlay_network_issue);
}

TEST_F(ConfigCollectorDefaultsTest, Virtualization) {
  // A bare key still creates the entry, and then its defaults apply.
  const Config cfg = must_load(std::string(kServer) +
                               "collectors:\n  kvm:\n  qemu:\n    collect_processes: false\n"
                               "  libvirt:\n    enabled: auto\n"
                               "  proxmox_ve:\n    enabled: true\n    storage_critical_percent: 0\n"
                               "    collect_ha: false\n");
  const CollectorRaw& kvm = collector(cfg, "kvm");
  EXPECT_EQ(kvm.enabled, "");
  EXPECT_TRUE(kvm.collect_dev_kvm);
  EXPECT_TRUE(kvm.collect_modules);
  const CollectorRaw& qemu = collector(cfg, "qemu");
  EXPECT_FALSE(qemu.collect_processes);
  EXPECT_TRUE(qemu.collect_vm_process_stats);
  const CollectorRaw& lv = collector(cfg, "libvirt");
  EXPECT_TRUE(lv.use_virsh);
  EXPECT_THAT(lv.socket_paths, ElementsAre("/run/libvirt/libvirt-sock", "/var/run/libvirt/libvirt-sock"));
  EXPECT_EQ(lv.command_timeout_seconds, 5);
  const CollectorRaw& pve = collector(cfg, "proxmox_ve");
  EXPECT_EQ(pve.mode, "local_readonly");
  EXPECT_TRUE(pve.use_pvesh && pve.use_qm && pve.use_pct);
  EXPECT_EQ(pve.command_timeout_seconds, 5);
  EXPECT_TRUE(pve.collect_vms && pve.collect_lxc && pve.collect_storage && pve.collect_cluster);
  EXPECT_FALSE(pve.collect_ha);
  EXPECT_FALSE(pve.collect_backups);
  EXPECT_TRUE(pve.ignore_stopped_vms_alerts && pve.alert_on_required_vm_stopped && pve.alert_on_cluster_no_quorum);
  EXPECT_EQ(pve.storage_warning_percent, 80);
  EXPECT_EQ(pve.storage_critical_percent, 90);
  EXPECT_THAT(pve.required_vms, IsEmpty());
}

TEST_F(ConfigCollectorDefaultsTest, NetworkProbeGetsNoDefaults) {
  const Config cfg = must_load(std::string(kServer) +
                               "collectors:\n  network_probe:\n    enabled: \"true\"\n    target_mode: manual\n"
                               "    target_ip: 127.0.0.1\n");
  const CollectorRaw& n = collector(cfg, "network_probe");
  EXPECT_EQ(n.enabled, "true");
  EXPECT_EQ(n.target_mode, "manual");
  EXPECT_EQ(n.target_ip, "127.0.0.1");
  EXPECT_EQ(n.timeout_seconds, 0);
  EXPECT_FALSE(n.ping_enabled);
}

// ---------------------------------------------------------------------------------------------

using ConfigRemediationTest = ConfigFiles;

TEST_F(ConfigRemediationTest, MissingSectionGetsEveryDefault) {
  const Config cfg = must_load(kServer);
  const RemediationConfig& r = cfg.remediation;
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.mode, "notify_only");
  EXPECT_EQ(r.default_mode, "notify_only");
  EXPECT_FALSE(r.allow_arbitrary_commands);
  EXPECT_THAT(r.allowed_actions, IsEmpty());

  const DockerDiskCleanupRemediation& dc = r.docker_disk_cleanup;
  EXPECT_FALSE(dc.enabled);
  EXPECT_EQ(dc.mode, "safe_auto");
  EXPECT_EQ(dc.partition, "/");
  EXPECT_EQ(dc.threshold_percent, 90);
  EXPECT_EQ(dc.critical_threshold_percent, 95);
  EXPECT_EQ(dc.action_delay_seconds, 30);
  EXPECT_EQ(dc.cooldown_seconds, 86400);
  EXPECT_EQ(dc.revalidate_after_seconds, 10);
  EXPECT_TRUE(dc.prune_images && dc.prune_build_cache && dc.prune_containers && dc.truncate_container_logs &&
              dc.truncate_only_if_disk_above_threshold);
  EXPECT_FALSE(dc.prune_volumes);
  EXPECT_FALSE(dc.allow_volume_prune);
  EXPECT_EQ(dc.container_log_max_size_mb, 100);
  EXPECT_THAT(dc.protected_labels, IsEmpty());

  const DockerSwarmSaveNodeRemediation& sn = r.docker_swarm_save_node;
  EXPECT_FALSE(sn.enabled);
  EXPECT_EQ(sn.mode, "approval_required");
  EXPECT_EQ(sn.cpu_threshold_percent, 90);
  EXPECT_EQ(sn.memory_threshold_percent, 90);
  EXPECT_EQ(sn.sustained_for_seconds, 180);
  EXPECT_EQ(sn.sample_interval_seconds, 30);
  EXPECT_TRUE(sn.offender_must_repeat);
  EXPECT_EQ(sn.action_delay_seconds, 180);
  EXPECT_EQ(sn.cooldown_seconds, 3600);
  EXPECT_EQ(sn.revalidate_after_seconds, 60);
  EXPECT_FALSE(sn.allow_kill_container);
  EXPECT_TRUE(sn.allow_kill_only_if_swarm_task);
  EXPECT_EQ(sn.require_service_replicas_gt, 1);
  EXPECT_FALSE(sn.require_container_label_allow);

  const JournaldVacuumRemediation& jv = r.journald_vacuum;
  EXPECT_FALSE(jv.enabled);
  EXPECT_EQ(jv.mode, "approval_required");
  EXPECT_EQ(jv.partition, "/");
  EXPECT_EQ(jv.threshold_percent, 85);
  EXPECT_EQ(jv.action_delay_seconds, 30);
  EXPECT_EQ(jv.cooldown_seconds, 86400);
  EXPECT_EQ(jv.revalidate_after_seconds, 10);
  EXPECT_EQ(jv.vacuum_time_days, 7);
  EXPECT_EQ(jv.vacuum_size_mb, 500);
}

TEST_F(ConfigRemediationTest, ModeAndDefaultModeFillEachOther) {
  struct Case {
    const char* yaml;
    const char* mode;
    const char* default_mode;
  };
  const Case cases[] = {
      {"remediation:\n  default_mode: approval_required\n", "approval_required", "approval_required"},
      {"remediation:\n  mode: safe_auto\n", "safe_auto", "safe_auto"},
      {"remediation:\n  mode: safe_auto\n  default_mode: notify_only\n", "safe_auto", "notify_only"},
      {"remediation: {}\n", "notify_only", "notify_only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Config cfg = must_load(std::string(kServer) + c.yaml);
    EXPECT_EQ(cfg.remediation.mode, c.mode);
    EXPECT_EQ(cfg.remediation.default_mode, c.default_mode);
  }
}

TEST_F(ConfigRemediationTest, ExplicitValuesStay) {
  const Config cfg = must_load(std::string(kServer) +
                               "remediation:\n  enabled: false\n  allowed_actions: [docker_disk_cleanup]\n"
                               "  docker_disk_cleanup:\n    enabled: true\n    prune_images: false\n"
                               "    threshold_percent: 75.5\n    protected_labels: [keep=true]\n"
                               "  docker_swarm_save_node:\n    offender_must_repeat: false\n"
                               "  journald_vacuum:\n    vacuum_size_mb: 0\n    threshold_percent: 70\n");
  const RemediationConfig& r = cfg.remediation;
  EXPECT_FALSE(r.enabled);
  EXPECT_THAT(r.allowed_actions, ElementsAre("docker_disk_cleanup"));
  EXPECT_TRUE(r.docker_disk_cleanup.enabled);
  EXPECT_FALSE(r.docker_disk_cleanup.prune_images);
  EXPECT_TRUE(r.docker_disk_cleanup.prune_containers);
  EXPECT_EQ(r.docker_disk_cleanup.threshold_percent, 75.5);
  EXPECT_THAT(r.docker_disk_cleanup.protected_labels, ElementsAre("keep=true"));
  EXPECT_FALSE(r.docker_swarm_save_node.offender_must_repeat);
  EXPECT_TRUE(r.docker_swarm_save_node.allow_kill_only_if_swarm_task);
  EXPECT_EQ(r.journald_vacuum.vacuum_size_mb, 500);
  EXPECT_EQ(r.journald_vacuum.threshold_percent, 70);
}

// ---------------------------------------------------------------------------------------------

using ConfigLogsTest = ConfigFiles;

TEST_F(ConfigLogsTest, EnabledAloneFollowsTheJournalAndTheDefaultFiles) {
  const Config cfg = must_load(std::string(kServer) + "logs:\n  enabled: true\n");
  const LogsConfig& l = cfg.logs;
  EXPECT_TRUE(l.enabled);
  EXPECT_TRUE(l.journald.enabled);
  EXPECT_TRUE(l.files.enabled);
  EXPECT_THAT(l.files.paths, ElementsAre("/var/log/syslog", "/var/log/messages", "/var/log/auth.log",
                                         "/var/log/secure"));
  EXPECT_EQ(l.minimum_severity, "info");
  EXPECT_EQ(l.spool.dir, "/var/lib/tamro-agent/logs-spool");
  EXPECT_EQ(l.spool.max_size_mb, 500);
  EXPECT_EQ(l.spool.segment_size_mb, 50);
  EXPECT_EQ(l.batching.max_events, 500);
  EXPECT_EQ(l.batching.flush_interval_seconds, 1);
  EXPECT_EQ(l.multiline.max_lines, 50);
  EXPECT_EQ(l.multiline.timeout_seconds, 2);
  EXPECT_EQ(l.multiline.max_bytes_kb, 32);
  EXPECT_EQ(l.limits.max_event_size_kb, 32);
  EXPECT_EQ(l.limits.max_events_per_second, 1000);
  EXPECT_EQ(l.limits.burst, 2000);
  EXPECT_TRUE(l.deduplication.enabled);
  EXPECT_EQ(l.deduplication.window_seconds, 30);
  EXPECT_TRUE(l.redaction.enabled);
}

TEST_F(ConfigLogsTest, LogCollectionIsOffUnlessTheFileTurnsItOn) {
  EXPECT_FALSE(must_load(kServer).logs.enabled);
  // The section's defaults apply even without the section.
  EXPECT_TRUE(must_load(kServer).logs.redaction.enabled);
}

TEST_F(ConfigLogsTest, FilePathsAbsentVersusExplicitlyEmpty) {
  struct Case {
    const char* files;
    std::vector<std::string> paths;
  };
  const std::vector<std::string> defaults = {"/var/log/syslog", "/var/log/messages", "/var/log/auth.log",
                                             "/var/log/secure"};
  const Case cases[] = {
      {"  files:\n    paths: []\n", {}},
      {"  files:\n    enabled: true\n", defaults},
      {"  files:\n    paths: [/srv/app.log]\n", {"/srv/app.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    const Config cfg = must_load(std::string(kServer) + "logs:\n  enabled: true\n" + c.files);
    EXPECT_EQ(cfg.logs.files.paths, c.paths);
  }
}

TEST_F(ConfigLogsTest, ExplicitFalseSwitchesStayOff) {
  const Config cfg = must_load(std::string(kServer) +
                               "logs:\n  enabled: true\n  redaction:\n    enabled: false\n"
                               "  deduplication:\n    enabled: false\n    window_seconds: 5\n"
                               "  journald:\n    enabled: false\n  files:\n    enabled: false\n");
  EXPECT_FALSE(cfg.logs.redaction.enabled);
  EXPECT_FALSE(cfg.logs.deduplication.enabled);
  EXPECT_EQ(cfg.logs.deduplication.window_seconds, 5);
  EXPECT_FALSE(cfg.logs.journald.enabled);
  EXPECT_FALSE(cfg.logs.files.enabled);
}

// ---------------------------------------------------------------------------------------------

using ConfigEnabledModeTest = ConfigFiles;

TEST_F(ConfigEnabledModeTest, ScalarsAreTrimmedAndLowerCased) {
  struct Case {
    const char* yaml_value;
    std::optional<std::string> mode;  // nullopt: the load fails
    const char* quoted;               // text quoted by the error
  };
  const Case cases[] = {
      {"true", "true", ""},
      {"TRUE", "true", ""},
      {"False", "false", ""},
      {"\" Auto \"", "auto", ""},
      {"auto", "auto", ""},
      {"\"\"", "false", ""},
      {"\"  \"", "false", ""},
      {"", "", ""},      // a null value leaves the mode empty (off)
      {"~", "", ""},
      {"yes", std::nullopt, "\"yes\""},
      {"Yes", std::nullopt, "\"Yes\""},
      {"on", std::nullopt, "\"on\""},
      {"1", std::nullopt, "\"1\""},
      {"\"tru\\te\"", std::nullopt, "\"tru\\te\""},
      {"[true]", std::nullopt, "\"\""},
      {"{a: b}", std::nullopt, "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml_value);
    const std::string path =
        write(std::string(kServer) + "collectors:\n  cpu:\n    enabled: " + c.yaml_value + "\n");
    auto cfg = Load(path);
    if (c.mode) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
      EXPECT_EQ(collector(*cfg, "cpu").enabled, *c.mode);
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), "parse config " + path + ": invalid collector enabled value " + c.quoted +
                                           ": expected true, false, or auto");
    }
  }
}

TEST(ConfigParseCollectorEnabledModeTest, DirectParsing) {
  EXPECT_EQ(ParseCollectorEnabledMode(" TRUE\t").value_or("?"), "true");
  EXPECT_EQ(ParseCollectorEnabledMode("").value_or("?"), "false");
  auto bad = ParseCollectorEnabledMode(" enable ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid collector enabled value \" enable \": expected true, false, or auto");
}

// ---------------------------------------------------------------------------------------------

using ConfigValidationTest = ConfigFiles;

TEST_F(ConfigValidationTest, EnabledServiceCollectorsNeedTheirSettings) {
  struct Case {
    const char* entry;
    const char* error;  // empty: loads
  };
  const Case cases[] = {
      {"mysql:\n    enabled: true\n    check_port: 3306\n",
       "collector mysql is enabled but collectors.mysql.service_names is empty"},
      {"mariadb:\n    enabled: true\n", "collector mariadb is enabled but collectors.mariadb.service_names is empty"},
      {"postgresql:\n    enabled: true\n    service_names: [postgresql]\n",
       "collector postgresql is enabled but collectors.postgresql.check_port is invalid"},
      {"redis:\n    enabled: true\n    service_names: [redis]\n    check_port: -1\n",
       "collector redis is enabled but collectors.redis.check_port is invalid"},
      {"redis:\n    enabled: true\n    service_names: [redis]\n    check_port: 6379\n", ""},
      {"nginx:\n    enabled: true\n", "collector nginx is enabled but collectors.nginx.status_url is empty"},
      {"nginx:\n    enabled: true\n    status_url: \"   \"\n",
       "collector nginx is enabled but collectors.nginx.status_url is empty"},
      {"nginx:\n    enabled: auto\n", ""},
      {"nginx:\n    enabled: false\n", ""},
      {"nginx:\n    enabled: true\n    status_url: http://127.0.0.1/status\n", ""},
      {"haproxy:\n    enabled: true\n", "collector haproxy is enabled but collectors.haproxy.stats_url is empty"},
      {"traefik:\n    enabled: true\n    metrics_url: \"\"\n",
       "collector traefik is enabled but collectors.traefik.metrics_url is empty"},
      {"rke2_server:\n    enabled: true\n    kubeconfig: /etc/k.yaml\n",
       "collector rke2_server is enabled but collectors.rke2_server.services is empty"},
      {"rke2_agent:\n    enabled: true\n    services: [rke2-agent]\n",
       "collector rke2_agent is enabled but collectors.rke2_agent.kubeconfig is empty"},
      {"rke2_agent:\n    enabled: true\n", "collector rke2_agent is enabled but collectors.rke2_agent.services is empty"},
      {"rke2_agent:\n    enabled: TRUE\n    services: [rke2-agent]\n    kubeconfig: /etc/k.yaml\n", ""},
      {"some_other_collector:\n    enabled: true\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto cfg = load(std::string(kServer) + "collectors:\n  " + c.entry);
    if (*c.error == '\0') {
      EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
}

TEST_F(ConfigValidationTest, MissingServerUrlFailsBeforeValidation) {
  EXPECT_EQ(load_error("agent:\n  name: x\ncollectors:\n  nginx:\n    enabled: true\n"), "server.url is required");
  EXPECT_EQ(load_error(""), "server.url is required");
  EXPECT_EQ(load_error("# only a comment\n"), "server.url is required");
}

TEST_F(ConfigValidationTest, ServerUrlNeedsHttpOrHttpsAndAHost) {
  struct Case {
    const char* yaml;
    const char* error;  // empty: loads
  };
  const Case cases[] = {
      {"server:\n  url: ftp://127.0.0.1/\n", "server URL \"ftp://127.0.0.1/\" is not an http or https URL"},
      {"server:\n  url: 127.0.0.1:8080\n", "server URL \"127.0.0.1:8080\" is not an http or https URL"},
      {"agent:\n  server_url: http://\n", "server URL \"http://\" has no host"},
      {"agent:\n  server_url: https://:8443/api\n", "server URL \"https://:8443/api\" has no host"},
      {"agent:\n  server_url: http://user@/x\n", "server URL \"http://user@/x\" has no host"},
      {"agent:\n  server_url: \"http://[]:80\"\n", "server URL \"http://[]:80\" has no host"},
      // Both keys written with different values: each must be usable.
      {"server:\n  url: http://127.0.0.1:1\nagent:\n  server_url: unix:///run/b.sock\n",
       "server URL \"unix:///run/b.sock\" is not an http or https URL"},
      {"server:\n  url: gopher://h\nagent:\n  server_url: http://127.0.0.1:1\n",
       "server URL \"gopher://h\" is not an http or https URL"},
      {"server:\n  url: HTTPS://backend.example:8443/base/\n", ""},
      {"server:\n  url: \"http://[::1]:8080\"\n", ""},
      {"server:\n  url: http://user:secret@127.0.0.1\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = load(c.yaml);
    if (*c.error == '\0') {
      EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
}

// Values past these limits overflow the duration and byte arithmetic of their readers (a cycle
// period of 2^63 ns ran cycles back to back); they stop the agent at start instead.
TEST_F(ConfigValidationTest, TimesAndSizesAboveTheirLimitsAreRefused) {
  struct Case {
    std::string yaml;   // after the server section
    std::string error;  // empty: loads
  };
  const std::string year = "above the limit of 31536000 (one year)";
  const std::vector<Case> cases = {
      {"agent:\n  interval_seconds: 9223372037\n", "agent.interval_seconds is 9223372037, " + year},
      {"agent:\n  interval_seconds: 31536001\n", "agent.interval_seconds is 31536001, " + year},
      {"agent:\n  interval_seconds: 31536000\n", ""},
      {"  timeout_seconds: 9223372036854775807\n", "server.timeout_seconds is 9223372036854775807, " + year},
      {"remote_policy:\n  refresh_interval_seconds: 9300000000\n",
       "remote_policy.refresh_interval_seconds is 9300000000, " + year},
      {"discovery:\n  scan_interval_seconds: 40000000\n", "discovery.scan_interval_seconds is 40000000, " + year},
      {"spool:\n  max_age_hours: 8761\n", "spool.max_age_hours is 8761, above the limit of 8760 (one year)"},
      {"spool:\n  max_size_mb: 17592186044416\n",
       "spool.max_size_mb is 17592186044416, above the limit of 1048576 (1 TiB)"},
      {"spool:\n  max_age_hours: 8760\n  max_size_mb: 1048576\n", ""},
      {"remediation:\n  journald_vacuum:\n    revalidate_after_seconds: 99999999999\n",
       "remediation.journald_vacuum.revalidate_after_seconds is 99999999999, " + year},
      {"remediation:\n  docker_disk_cleanup:\n    container_log_max_size_mb: 1048577\n",
       "remediation.docker_disk_cleanup.container_log_max_size_mb is 1048577, above the limit of 1048576 (1 TiB)"},
      {"logs:\n  multiline:\n    max_bytes_kb: 1048577\n",
       "logs.multiline.max_bytes_kb is 1048577, above the limit of 1048576 (1 GiB)"},
      {"logs:\n  batching:\n    flush_interval_seconds: 31536001\n",
       "logs.batching.flush_interval_seconds is 31536001, " + year},
      {"collectors:\n  resource_top:\n    sample_seconds: 9223372037\n",
       "collectors.resource_top.sample_seconds is 9223372037, " + year},
      {"collectors:\n  docker:\n    unused_images:\n      older_than_hours: 8761\n",
       "collectors.docker.unused_images.older_than_hours is 8761, above the limit of 8760 (one year)"},
      {"collectors:\n  systemd_health:\n    reset_failed_cooldown_seconds: 31536001\n",
       "collectors.systemd_health.reset_failed_cooldown_seconds is 31536001, " + year},
      // Negative values are below every limit: they take their defaults or mean "no limit".
      {"agent:\n  interval_seconds: -9223372036854775808\nspool:\n  max_age_hours: -1\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = load(std::string(kServer) + c.yaml);
    if (c.error.empty()) {
      EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
}

TEST_F(ConfigValidationTest, AnExistingSpoolPathMustBeADirectory) {
  const std::string file = write("not a directory\n", "spool-file");
  struct Case {
    std::string path;
    bool loads;
  };
  const Case cases[] = {
      {file, false},
      {file + "/spool", false},
      {(dir_ / "absent" / "spool").string(), true},  // created when the first report is spooled
      {dir_.string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto cfg = load(std::string(kServer) + "spool:\n  path: " + c.path + "\n");
    if (c.loads) {
      EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), "spool.path " + c.path + ": not a directory");
    }
  }
}

// ---------------------------------------------------------------------------------------------

using ConfigParseErrorTest = ConfigFiles;

TEST_F(ConfigParseErrorTest, BadFilesFailWithAParseErrorNamingTheFile) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* detail;  // part of the message after the prefix
  };
  const Case cases[] = {
      {"malformed", "server: [unclosed\n", "yaml: line"},
      {"bad indentation", "server:\n  url: a\n bad: b\n", "yaml: line"},
      {"mapping for a string", "server:\n  url: {a: b}\n", "server.url: cannot unmarshal !!map into string"},
      {"text for an int", "server:\n  url: u\n  timeout_seconds: abc\n",
       "line 3: server.timeout_seconds: cannot unmarshal !!str `abc` into int64"},
      {"float for an int", "server:\n  url: u\nagent:\n  interval_seconds: 1.5\n",
       "cannot unmarshal !!float `1.5` into int64"},
      {"quoted number for an int", "server:\n  url: u\nagent:\n  interval_seconds: \"30\"\n",
       "cannot unmarshal !!str `30` into int64"},
      {"int overflow", "server:\n  url: u\nagent:\n  interval_seconds: 99999999999999999999\n", "into int64"},
      {"text for a bool", "server:\n  url: u\nremote_policy:\n  enabled: maybe\n",
       "cannot unmarshal !!str `maybe` into bool"},
      {"text for a real", "server:\n  url: u\ncollectors:\n  cpu:\n    warning_percent: high\n",
       "collectors.cpu.warning_percent: cannot unmarshal !!str `high` into float64"},
      {"not a number", "server:\n  url: u\ncollectors:\n  cpu:\n    warning_percent: .nan\n", "not a finite number"},
      {"scalar for a list", "server:\n  url: u\nagent:\n  tags: web\n", "cannot unmarshal !!str `web` into []string"},
      {"mapping inside a list", "server:\n  url: u\nagent:\n  tags: [{a: b}]\n", "agent.tags[0]"},
      {"key written twice", "server:\n  url: u\n  url: v\n", "line 3: mapping key \"url\" already defined at line 2"},
      {"undefined alias", "server:\n  url: u\nagent: *nope\n", "yaml: line"},
      {"scalar for a section", "server: http://127.0.0.1\n", "cannot unmarshal !!str `http://127.0.0.1` into"},
      {"list for the collectors", "server:\n  url: u\ncollectors: [cpu]\n", "cannot unmarshal !!seq into"},
      {"scalar document", "just text\n", "cannot unmarshal !!str `just text` into"},
      {"non-scalar enabled", "server:\n  url: u\ncollectors:\n  cpu:\n    enabled: [true]\n",
       "invalid collector enabled value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.yaml);
    auto cfg = Load(path);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_THAT(cfg.error().message(), StartsWith("parse config " + path + ": "));
    EXPECT_THAT(cfg.error().message(), HasSubstr(c.detail));
  }
}

TEST_F(ConfigParseErrorTest, ScalarTypesDecodeLikeTheFileSaysThem) {
  const Config cfg = must_load(std::string(kServer) +
                               "agent:\n  interval_seconds: +45\n  name: 12345\n  tags: [1, true, ~]\n"
                               "remote_policy:\n  enabled: yes\n"
                               "identity:\n  prefer_ipv4: False\n"
                               "collectors:\n  cpu:\n    warning_percent: 80\n    critical_percent: 9.5e1\n"
                               "    check_port: -7\n");
  EXPECT_EQ(cfg.agent.interval_seconds, 45);
  EXPECT_EQ(cfg.agent.name, "12345");
  EXPECT_THAT(cfg.agent.tags, ElementsAre("1", "true", ""));
  EXPECT_TRUE(cfg.remote_policy.enabled);
  EXPECT_FALSE(cfg.identity.prefer_ipv4);
  EXPECT_EQ(collector(cfg, "cpu").warning_percent, 80);
  EXPECT_EQ(collector(cfg, "cpu").critical_percent, 95);
  EXPECT_EQ(collector(cfg, "cpu").check_port, -7);
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Lists of eight aliases of the list before: level n stands for 10 * 8^n strings.
std::string list_bomb(int levels) {
  std::string y = "l0: &l0 [a, b, c, d, e, f, g, h, i, j]\n";
  for (int i = 1; i <= levels; ++i) {
    std::string items = repeat(fmt::format("*l{}, ", i - 1), 8);
    items.resize(items.size() - 2);
    y += fmt::format("l{0}: &l{0} [{1}]\n", i, items);
  }
  return y;
}

// A small file whose mappings merge the one before twice: level n stands for 2^n nodes.
std::string merge_bomb(int levels) {
  std::string y = "m0: &m0 {a: 1}\n";
  for (int i = 1; i <= levels; ++i) y += fmt::format("m{0}: &m{0} {{<<: [*m{1}, *m{1}]}}\n", i, i - 1);
  return y + fmt::format("agent:\n  <<: *m{}\n  server_url: http://127.0.0.1:8080\n", levels);
}

// `entries` collector entries that all alias one mapping of 1000 settings.
std::string alias_fan_out(int entries) {
  std::string y = std::string(kServer) + "x-shared: &shared\n";
  for (int i = 0; i < 1000; ++i) y += fmt::format("  key{}: {}\n", i, i);
  y += "collectors:\n";
  for (int i = 0; i < entries; ++i) y += fmt::format("  c{}: *shared\n", i);
  return y;
}

TEST_F(ConfigParseErrorTest, ExpansionAndNestingAreBounded) {
  struct Case {
    const char* name;
    std::string yaml;
    const char* detail;  // empty: loads
  };
  const char* too_large = "document too large: more than 100000 nodes with aliases and merge keys expanded";
  const std::vector<Case> cases = {
      {"merge bomb", merge_bomb(26), too_large},
      {"short merge chain", merge_bomb(10), ""},
      {"alias fan-out", alias_fan_out(60), too_large},
      {"alias fan-out within the limit", alias_fan_out(40), ""},
      {"sequence fan-out", std::string(kServer) + list_bomb(6), too_large},
      {"anchor inside itself", std::string(kServer) + "agent: &a\n  site: x\n  <<: *a\n", "anchor value contains itself"},
      {"deep nesting", std::string(kServer) + "x: " + std::string(100000, '[') + std::string(100000, ']') + "\n",
       "line 3: nesting too deep"},
      {"deep mappings", std::string(kServer) + "x: " + repeat("{a: ", 100) + "1" + std::string(100, '}') + "\n",
       "line 3: nesting too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.yaml);
    auto cfg = Load(path);
    if (*c.detail == '\0') {
      EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
      continue;
    }
    ASSERT_FALSE(cfg.has_value());
    EXPECT_THAT(cfg.error().message(), StartsWith("parse config " + path + ": yaml: line "));
    EXPECT_THAT(cfg.error().message(), HasSubstr(c.detail));
  }
  // What the expansion yields is the same as written out: the merge chain ends in one key.
  const Config chain = must_load(merge_bomb(10));
  EXPECT_EQ(chain.agent.server_url, "http://127.0.0.1:8080");
  const Config fan = must_load(alias_fan_out(40));
  EXPECT_EQ(fan.collectors.size(), 40u);
}

TEST_F(ConfigParseErrorTest, OnlyABoundedRegularFileIsRead) {
  const std::string fifo = (dir_ / "fifo.yml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = write(std::string(kServer) + "#" + std::string(16 << 20, 'x') + "\n", "huge.yml");
  const std::string link = (dir_ / "link.yml").string();
  fs::create_symlink(write(kServer), link);
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir_.string()}) {
    SCOPED_TRACE(path);
    auto cfg = Load(path);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), "read config " + path + ": read " + path + ": not a regular file");
  }
  auto big = Load(huge);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "read config " + huge + ": read " + huge + ": larger than 16777216 bytes");

  // Configurations under /etc are often symbolic links.
  auto linked = Load(link);
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  EXPECT_EQ(linked->server.url, "http://127.0.0.1:8080");
}

TEST_F(ConfigParseErrorTest, UnreadableFilesFailWithAReadError) {
  const std::string missing = (dir_ / "absent.yml").string();
  auto cfg = Load(missing);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(), "read config " + missing + ": open " + missing + ": no such file or directory");

  auto dir = Load(dir_.string());
  ASSERT_FALSE(dir.has_value());
  EXPECT_THAT(dir.error().message(), StartsWith("read config " + dir_.string() + ": "));
}

// ---------------------------------------------------------------------------------------------

// Sets or clears one environment variable for the life of the object, restoring it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ConfigEnvOverridesTest, ServerUrlFromTheEnvironment) {
  struct Case {
    std::optional<std::string> tamro;
    std::optional<std::string> pexil;
    const char* want;
    const char* error = "";  // the configuration then keeps its URL
  };
  const Case cases[] = {
      {"http://127.0.0.1:1", "http://127.0.0.1:2", "http://127.0.0.1:1"},
      {std::nullopt, "http://127.0.0.1:2", "http://127.0.0.1:2"},
      {"", "http://127.0.0.1:2", "http://127.0.0.1:2"},
      {"", "", "http://127.0.0.1:9"},
      {std::nullopt, std::nullopt, "http://127.0.0.1:9"},
      {"ftp://127.0.0.1", "http://127.0.0.1:2", "http://127.0.0.1:9",
       "TAMRO_SERVER_URL: server URL \"ftp://127.0.0.1\" is not an http or https URL"},
      {"", "https://", "http://127.0.0.1:9", "PEXIL_SERVER_URL: server URL \"https://\" has no host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedEnv tamro("TAMRO_SERVER_URL", c.tamro);
    ScopedEnv pexil("PEXIL_SERVER_URL", c.pexil);
    Config cfg;
    cfg.agent.server_url = "http://127.0.0.1:9";
    cfg.server.url = "http://127.0.0.1:9";
    auto st = ApplyEnvOverrides(cfg);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error);
    EXPECT_EQ(cfg.agent.server_url, c.want);
    EXPECT_EQ(cfg.server.url, c.want);
  }
}

TEST_F(ConfigFiles, EnvironmentCannotStandInForAMissingUrl) {
  ScopedEnv tamro("TAMRO_SERVER_URL", "http://127.0.0.1:1");
  EXPECT_EQ(load_error("agent:\n  name: x\n"), "server.url is required");
}

// ---------------------------------------------------------------------------------------------

// The example claims that every key shows the value it takes when left out: the same file cut down
// to the backend URL and each collector's enabled (which has no default) must load the same.
TEST_F(ConfigFiles, ExampleFileShowsTheValuesTheAgentUses) {
  auto example = Load(std::string(TAMRO_SOURCE_DIR) + "/packaging/config.example.yml");
  ASSERT_TRUE(example.has_value()) << example.error().message();
  std::string bare = "server:\n  url: " + example->server.url + "\ncollectors:\n";
  for (const auto& [name, c] : example->collectors) {
    bare += "  " + name + ":\n" + (c.enabled.empty() ? "" : "    enabled: \"" + c.enabled + "\"\n");
  }
  Config expected = must_load(bare);
  // Each of the two token variable keys takes the other's value when empty; the example writes one.
  expected.server.token_env = expected.agent.token_env;

  EXPECT_TRUE(example->agent == expected.agent);
  EXPECT_TRUE(example->server == expected.server);
  EXPECT_TRUE(example->remote_policy == expected.remote_policy);
  EXPECT_TRUE(example->identity == expected.identity);
  EXPECT_TRUE(example->spool == expected.spool);
  EXPECT_TRUE(example->discovery == expected.discovery);
  EXPECT_TRUE(example->remediation == expected.remediation);
  EXPECT_TRUE(example->logs == expected.logs);
  ASSERT_EQ(example->collectors.size(), expected.collectors.size());
  for (const auto& [name, c] : example->collectors) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(c == collector(expected, name));
  }
}

}  // namespace
}  // namespace tamro::config
