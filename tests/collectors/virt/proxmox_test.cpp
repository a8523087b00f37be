/*
 * Tests the Proxmox VE collector end to end by running fake pveversion, pvesh, pvecm and systemctl
 * scripts from the test data bin directory, which answer from a per-test directory named by
 * TAMRO_FAKE_PVE. The fixture copies the recorded answers there. answer, drop and slow then
 * rewrite an answer's .out file, delete it, or write a .sleep file holding seconds. Tests compare
 * the ordered checks and their evidence JSON, the order and values of samples, variations of
 * single answers, node choice from the hostname, vote parsing from pvecm, time-outs and deadlines,
 * and the value helpers asFloat, asBool, asString and hasTag.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "collectors/virt/virt.h"
#include "support/scratch.h"

namespace tamro::collectors {
namespace {

using core::Json;
namespace fs = std::filesystem;
const core::Context kCtx = core::Context::background();
const core::Time kT = core::Time::from_unix_nano(1'797'000'000'000'000'000);
const std::string kBin = std::string(TAMRO_TEST_DATA) + "/virt/bin";
const std::string kAnswers = std::string(TAMRO_TEST_DATA) + "/virt/pve";

// The platform's tools are the fake scripts of tests/data/virt/bin answering from a copy of the
// recorded answers (tests/data/virt/pve) that each test may change.
class Proxmox : public ::testing::Test {
 public:
  // The variable is set before reset() copies the answers. The run hook prefixes kBin, so each
  // program name resolves to a fake script rather than through PATH. hostname_ is read at each
  // call, so tests change it before collect().
  void SetUp() override {
    ::setenv("TAMRO_FAKE_PVE", answers().c_str(), 1);
    host_.root = dir_.file("root");
    host_.hostname = [this]() -> core::Result<std::string> { return hostname_; };
    host_.run = [](const core::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                   const core::CommandOptions& o) { return core::run_command(ctx, kBin + "/" + program, args, o); };
    reset();
  }
  // The recorded answers, a cluster node, every collection switched on.
  void reset() {
    // Cleared first so that the changes made by an earlier AnswerVariations case do not leak into
    // the next one.
    fs::remove_all(answers());
    fs::create_directories(answers());
    fs::copy(kAnswers, answers());
    fs::create_directories(dir_.file("root/etc/pve"));
    // A present corosync.conf makes the node a cluster member; the standalone cases remove it.
    testing::write_text_file(dir_.file("root/etc/pve/corosync.conf"), "totem {}\n");
    // Resetting to defaults also clears the required_vms and required_lxc set by earlier cases.
    s_ = {};
    s_.enabled = "true";
    s_.command_timeout_seconds = 5;
    s_.collect_cluster = s_.collect_ha = s_.collect_vms = s_.collect_lxc = s_.collect_storage = true;
    // With these thresholds, local-lvm at 850 of 1000 (85%) warns and a storage at 900 of 1000
    // (90%) is critical, so 90 itself already counts as critical.
    s_.storage_warning_percent = 80;
    s_.storage_critical_percent = 90;
    // The part before the dot matches the recorded node pve1, which drives the /nodes/pve1 calls.
    hostname_ = "pve1.example.org";
  }
  void TearDown() override { ::unsetenv("TAMRO_FAKE_PVE"); }

  std::string answers() const { return dir_.file("answers"); }
  // Writes or replaces the recorded output of one fake command.
  void answer(const std::string& name, const std::string& out) {
    testing::write_text_file(answers() + "/" + name + ".out", out);
  }
  void drop(const std::string& name) { fs::remove(answers() + "/" + name + ".out"); }
  // Gives the fake command a delay in seconds, which the time-out tests set above
  // command_timeout_seconds or above the context deadline.
  void slow(const std::string& name, int seconds) {
    testing::write_text_file(answers() + "/" + name + ".sleep", std::to_string(seconds));
  }

  // A failed collection is reported and replaced by an empty report, so later lookups see no
  // checks instead of dereferencing an error.
  VirtReport collect(const core::Context& ctx = kCtx) {
    auto r = CollectProxmoxVE(ctx, kT, s_, host_);
    EXPECT_TRUE(r);
    return r ? *r : VirtReport{};
  }
  static std::vector<std::string> summary(const VirtReport& r) {
    std::vector<std::string> out;
    for (const auto& c : r.checks) {
      EXPECT_EQ(c.source, "pexil-agent");
      EXPECT_EQ(c.checked_at, kT);
      out.push_back(c.check_name + "|" + c.state + "|" + c.output);
    }
    return out;
  }
  // Points into r.checks, so it is valid only while r lives; it is nullptr when no check has that
  // name.
  static const core::CheckResult* find(const VirtReport& r, const std::string& name) {
    for (const auto& c : r.checks)
      if (c.check_name == name) return &c;
    return nullptr;
  }
  // "absent" lets the variation table name checks that must not appear.
  static std::string stateOf(const VirtReport& r, const std::string& name) {
    const auto* c = find(r, name);
    return c ? c->state + "|" + c->output : "absent";
  }

  testing::TempDir dir_{"tamro-pve"};
  VirtHost host_;
  config::CollectorRaw s_;
  std::string hostname_ = "pve1.example.org";
};

// Expected commands in order. The node calls use pve1, and the nine systemctl units are probed in
// one call whose output lines map to the units in this order.
const std::vector<std::string> kCommands = {
    "pveversion",
    "pvesh get /cluster/status --output-format json",
    "pvecm status",
    "pvesh get /nodes --output-format json",
    "pvesh get /nodes/pve1/status --output-format json",
    "pvesh get /cluster/resources --output-format json",
    "pvesh get /nodes/pve1/qemu --output-format json",
    "pvesh get /nodes/pve1/lxc --output-format json",
    "pvesh get /nodes/pve1/storage --output-format json",
    "systemctl is-active pvedaemon pveproxy pvestatd pve-cluster pve-firewall pve-ha-lrm pve-ha-crm qmeventd corosync",
};

// " 102 " is trimmed before matching, so VM 102 is required. Each storage yields a usage check and
// an inactive check in listing order, and each VM or container yields one check.
TEST_F(Proxmox, ClusterNodeWithGuestsAndStorages) {
  s_.required_vms = {" 102 "};
  const auto r = collect();
  EXPECT_EQ(summary(r), (std::vector<std::string>{
                            "pve_services_health|ok|Servicos essenciais do Proxmox VE ativos",
                            "pve_cluster_quorum|ok|Cluster Proxmox com quorum",
                            "pve_cluster_nodes|warning|Node(s) Proxmox offline: pve3",
                            "pve_storage_usage|ok|Uso de storage local dentro do esperado",
                            "pve_storage_inactive|ok|Storage local ativo",
                            "pve_storage_usage|warning|Uso de storage local-lvm elevado",
                            "pve_storage_inactive|ok|Storage local-lvm ativo",
                            "pve_storage_usage|ok|Uso de storage nfs-backup dentro do esperado",
                            "pve_storage_inactive|critical|Storage nfs-backup habilitado mas inativo",
                            "pve_vm_status|ok|VM 101 (web) em execucao",
                            "pve_vm_status|critical|VM 102 (db) parada com HA em erro",
                            "pve_vm_status|info|VM 103 (build) parada (nao obrigatoria)",
                            "pve_lxc_status|ok|LXC 201 (dns) em execucao",
                            "pve_lxc_status|info|LXC 202 (old) parado (nao obrigatorio)",
                            "pve_ha_health|critical|1 recurso(s) HA em erro",
                            "pve_api_health|ok|Comandos pvesh executados com sucesso",
                        }));
  // The version line and the command list appear in every check's evidence.
  const std::string common =
      R"x("version":"pve-manager/8.2.4/faa83925c9641325 (running kernel: 6.8.12-1-pve)","commands_used":)x" +
      Json(kCommands).dump();
  EXPECT_EQ(
      r.checks[0].evidence.dump(),
      R"({"resource":"proxmox_ve",)" + common +
          R"(,"services":{"corosync":true,"pve-cluster":true,"pve-firewall":true,"pve-ha-crm":true,"pve-ha-lrm":true,)"
          R"("pvedaemon":true,"pveproxy":true,"pvestatd":true,"qmeventd":true},"failed_critical":[],"failed_optional":[]})");
  EXPECT_EQ(r.checks[1].evidence.dump(), R"({"resource":"proxmox_ve",)" + common +
                                             R"(,"quorate":true,"standalone":false,"nodes_online":2,"nodes_total":3,)"
                                             R"("expected_votes":3,"votes":2})");
  EXPECT_EQ(r.checks[2].evidence.dump(),
            R"({"resource":"proxmox_ve",)" + common + R"(,"nodes_online":2,"nodes_total":3,"nodes_offline":["pve3"]})");
  // 850 of 1000 used is 85%, above the 80 warning threshold and below the 90 critical threshold.
  EXPECT_EQ(r.checks[5].evidence.dump(),
            R"({"resource":"local-lvm",)" + common +
                R"(,"storage":"local-lvm","type":"lvmthin","content":"images,rootdir","active":true,"enabled":true,)"
                R"("total_bytes":1000.0,"used_bytes":850.0,"available_bytes":150.0,"usage_percent":85.0})");
  // required is true although 101 is not in required_vms, so it comes from its tags.
  EXPECT_EQ(r.checks[9].evidence.dump(),
            R"({"resource":"101",)" + common +
                R"(,"vmid":"101","name":"web","status":"running","tags":"prod;monitored","cpu_percent":12.0,)"
                R"("memory_used_bytes":1073741824.0,"memory_total_bytes":2147483648.0,"uptime_seconds":3600.0,)"
                R"("ha_state":"started","required":true})");
  EXPECT_EQ(r.checks[10].evidence["required"], true);  // " 102 " in required_vms
  EXPECT_EQ(r.checks[13].evidence.dump(),
            R"({"resource":"202",)" + common +
                R"(,"ctid":"202","name":"old","status":"stopped","cpu_percent":0.0,"memory_used_bytes":0.0,)"
                R"("memory_total_bytes":268435456.0,"uptime_seconds":0.0,"ha_state":"","required":false})");
  // Two HA resources: 101 started and 102 in error.
  EXPECT_EQ(r.checks[14].evidence.dump(), R"({"resource":"proxmox_ve",)" + common +
                                              R"(,"resources_total":2,"resources_started":1,"resources_error":1})");
  // api_calls matches the seven pvesh commands in kCommands; pveversion, pvecm and systemctl add
  // nothing to it.
  EXPECT_EQ(r.checks[15].evidence.dump(),
            R"({"resource":"proxmox_ve",)" + common + R"(,"api_calls":7,"api_failures":0,"api_timeouts":0})");
}

TEST_F(Proxmox, Samples) {
  const auto r = collect();
  // 11 node and cluster samples, 7 for each of 3 VMs, 3 VM counts, 5 for each of 2 containers, 3
  // container counts, 6 for each of 3 storages and 3 HA samples: 69 in all.
  ASSERT_EQ(r.samples.size(), 11u + 3 * 7 + 3 + 2 * 5 + 3 + 3 * 6 + 3);
  std::vector<std::string> names;
  for (const auto& s : r.samples) {
    EXPECT_EQ(s.observed_at, kT);
    names.push_back(s.name);
  }
  const std::vector<std::string> head = {
      "pve_node_cpu_usage_percent", "pve_node_memory_used_bytes", "pve_node_memory_total_bytes",
      "pve_node_disk_used_bytes",   "pve_node_disk_total_bytes",  "pve_node_uptime_seconds",
      "pve_cluster_nodes_total",    "pve_cluster_nodes_online",   "pve_cluster_quorate",
      "pve_cluster_votes",          "pve_cluster_expected_votes", "pve_vm_cpu_usage_percent",
      "pve_vm_memory_used_bytes",   "pve_vm_memory_total_bytes",  "pve_vm_disk_read_bytes",
      "pve_vm_disk_write_bytes",    "pve_vm_network_rx_bytes",    "pve_vm_network_tx_bytes",
      "pve_vm_cpu_usage_percent"};
  // Only the first 19 names are compared by order; index 18 starts the second VM's metrics.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + head.size()), head);
  auto at = [&](size_t i) {
    return r.samples[i].name + "|" + r.samples[i].unit + "|" + r.samples[i].labels.dump() + "|" +
           Json(r.samples[i].value).dump();
  };
  EXPECT_EQ(at(0), R"(pve_node_cpu_usage_percent|percent|{"resource":"proxmox_ve"}|5.2299999999999995)");
  EXPECT_EQ(at(3), R"(pve_node_disk_used_bytes|bytes|{"resource":"proxmox_ve"}|37580963840.0)");
  EXPECT_EQ(at(8), R"(pve_cluster_quorate|bool|{"resource":"proxmox_ve"}|1.0)");
  // Per-guest samples add vmid and name labels; index 11 is the first VM's CPU, 12 percent.
  EXPECT_EQ(at(11), R"(pve_vm_cpu_usage_percent|percent|{"resource":"proxmox_ve","vmid":"101","name":"web"}|12.0)");
  // The indexes follow from the layout: 11 + 21 = 32 is the first VM count, 35 the first container
  // metric, 45 the container counts, and 48 the start of the storage block, whose third storage
  // begins at 60.
  EXPECT_EQ(at(32), R"(pve_vms_total|count|{"resource":"proxmox_ve"}|3.0)");
  EXPECT_EQ(at(33), R"(pve_vms_running|count|{"resource":"proxmox_ve"}|1.0)");
  EXPECT_EQ(at(34), R"(pve_vms_stopped|count|{"resource":"proxmox_ve"}|2.0)");
  EXPECT_EQ(at(35), R"(pve_lxc_cpu_usage_percent|percent|{"resource":"proxmox_ve","ctid":"201","name":"dns"}|1.0)");
  EXPECT_EQ(at(45), R"(pve_lxc_total|count|{"resource":"proxmox_ve"}|2.0)");
  EXPECT_EQ(at(48),
            R"(pve_storage_total_bytes|bytes|{"resource":"proxmox_ve","storage":"local","type":"dir"}|100861726720.0)");
  EXPECT_EQ(at(62),
            R"(pve_storage_usage_percent|percent|{"resource":"proxmox_ve","storage":"nfs-backup","type":"nfs"}|0.0)");
  // nfs-backup is enabled but inactive, so active is 0 and its usage is 0.
  EXPECT_EQ(at(64), R"(pve_storage_active|bool|{"resource":"proxmox_ve","storage":"nfs-backup","type":"nfs"}|0.0)");
  EXPECT_EQ(names[66], "pve_ha_resources_total");
  EXPECT_EQ(names[68], "pve_ha_resources_error");

  // Nothing gathered: the 20 node, cluster and count samples.
  EXPECT_EQ(buildProxmoxMetrics(kT, proxmoxState{}).size(), 20u);
}

// Variations of the recorded answers, each judged on the checks it changes.
TEST_F(Proxmox, AnswerVariations) {
  struct Case {
    std::string name;
    std::function<void(Proxmox&)> change;
    std::vector<std::pair<std::string, std::string>> expect;  // check → "state|output" or "absent"
  };
  // Missing systemctl lines count as inactive units, so five lines for nine services leave
  // pve-ha-lrm, pve-ha-crm, qmeventd and corosync down, all of them optional.
  const std::vector<Case> cases = {
      {"standalone",
       [](Proxmox& t) { fs::remove(t.dir_.file("root/etc/pve/corosync.conf")); },
       {{"pve_cluster_quorum", "ok|Node Proxmox standalone (sem cluster configurado)"},
        {"pve_cluster_nodes", "ok|Todos os nodes do cluster Proxmox online"}}},
      {"only corosync inactive",
       [](Proxmox& t) {
         // The lines map to the units in kCommands order, so only the ninth unit, corosync, is
         // inactive; being optional, it yields a warning.
         t.answer("systemctl", "active\nactive\nactive\nactive\nactive\nactive\nactive\nactive\ninactive\n");
       },
       {{"pve_services_health", "warning|Servico(s) opcional(is) do Proxmox VE inativo(s): corosync"}}},
      {"critical and optional down",
       [](Proxmox& t) {
         t.answer("systemctl", "active\nfailed\nactive\ninactive\nactive\nactive\nactive\nactive\ninactive\n");
       },
       {{"pve_services_health", "critical|Servico(s) critico(s) do Proxmox VE inativo(s): pveproxy, pve-cluster"}}},
      {"five lines for nine services",
       [](Proxmox& t) { t.answer("systemctl", "active\nactive\nactive\nactive\nactive\n"); },
       {{"pve_services_health",
         "warning|Servico(s) opcional(is) do Proxmox VE inativo(s): pve-ha-lrm, pve-ha-crm, qmeventd, corosync"}}},
      {"services probe prints nothing",
       [](Proxmox& t) { t.drop("systemctl"); },
       {{"pve_services_health", "absent"}, {"pve_api_health", "warning|Um ou mais comandos pvesh falharam"}}},
      {"cluster without quorum",
       [](Proxmox& t) {
         // quorate 0 fails the quorum check, while the node list names only pve1, online, so the
         // node check is ok.
         t.answer("pvesh_cluster_status",
                  R"([{"type":"cluster","quorate":0},{"type":"node","name":"pve1","online":1}])");
       },
       {{"pve_cluster_quorum", "critical|Cluster Proxmox sem quorum"},
        {"pve_cluster_nodes", "ok|Todos os nodes do cluster Proxmox online"}}},
      {"cluster status not JSON",
       [](Proxmox& t) { t.answer("pvesh_cluster_status", "ipcc_send_rec[1] failed: Connection refused\n"); },
       {{"pve_cluster_quorum", "absent"},
        {"pve_cluster_nodes", "absent"},
        {"pve_api_health", "warning|Um ou mais comandos pvesh falharam"}}},
      {"cluster status an object",
       [](Proxmox& t) { t.answer("pvesh_cluster_status", R"({"data":[]})"); },
       {{"pve_cluster_quorum", "absent"}, {"pve_api_health", "warning|Um ou mais comandos pvesh falharam"}}},
      {"cluster status failed on a standalone node",
       [](Proxmox& t) {
         // Even without the cluster status answer, a standalone node is reported as standalone,
         // because that follows from the missing corosync.conf; the failed call still makes the
         // API check warn.
         t.drop("pvesh_cluster_status");
         fs::remove(t.dir_.file("root/etc/pve/corosync.conf"));
       },
       {{"pve_cluster_quorum", "ok|Node Proxmox standalone (sem cluster configurado)"},
        {"pve_api_health", "warning|Um ou mais comandos pvesh falharam"}}},
      {"HA: two started, one stopped",
       [](Proxmox& t) {
         // vmid may be a string or a number. No resource here is in error, only one is stopped, so
         // HA warns instead of going critical.
         t.answer(
             "pvesh_cluster_resources",
             R"([{"vmid":"101","hastate":"started"},{"vmid":"102","hastate":"started"},{"vmid":103,"hastate":"stopped"},{"vmid":104,"hastate":""}])");
       },
       {{"pve_ha_health", "warning|Nem todos os recursos HA estao started"},
        {"pve_vm_status", "ok|VM 101 (web) em execucao"}}},
      {"required by tag",
       [](Proxmox& t) {
         // vmid 105.9 is shown as 105, a paused VM counts as stopped, and tags written with a
         // space and mixed case still make it required.
         t.answer("pvesh_nodes_pve1_qemu",
                  R"([{"vmid":105.9,"name":"app","status":"paused","tags":"prod; Monitored"}])");
         // An empty resource list leaves VM 105 with no HA state, so it is judged on being
         // required alone.
         t.answer("pvesh_cluster_resources", "[]");
       },
       {{"pve_vm_status", "critical|VM 105 (app) obrigatoria esta parada"}}},
      {"container required only by required_lxc",
       [](Proxmox& t) {
         // Container 201 is listed only in required_vms, which does not apply to containers, so
         // among the containers only 202 is required.
         t.s_.required_vms = {"201"};
         t.s_.required_lxc = {"202"};
         t.answer("pvesh_nodes_pve1_lxc",
                  R"([{"vmid":201,"name":"a","status":"stopped"},{"vmid":202,"name":"b","status":"stopped"}])");
       },
       {{"pve_lxc_status", "info|LXC 201 (a) parado (nao obrigatorio)"}}},
      {"HA error on a container",
       [](Proxmox& t) {
         // "fence" counts as an HA error, and the numeric vmid 201 matches the container's string
         // "201".
         t.answer("pvesh_cluster_resources", R"([{"vmid":201,"hastate":"fence"}])");
         t.answer("pvesh_nodes_pve1_lxc", R"([{"vmid":"201","name":"a","status":"stopped"}])");
       },
       {{"pve_lxc_status", "critical|LXC 201 (a) parado com HA em erro"},
        {"pve_ha_health", "critical|1 recurso(s) HA em erro"}}},
      {"storage thresholds",
       [](Proxmox& t) {
         // The strings "1", "yes" and "1000" are read through asBool and asFloat, and 900 of 1000
         // is 90%, which reaches the critical threshold.
         t.answer(
             "pvesh_nodes_pve1_storage",
             R"([{"storage":"s","type":"dir","active":"1","enabled":"yes","total":"1000","used":900,"avail":100}])");
       },
       {{"pve_storage_usage", "critical|Uso de storage s critico"}, {"pve_storage_inactive", "ok|Storage s ativo"}}},
      {"disabled storage that is not active",
       [](Proxmox& t) {
         // enabled false keeps an inactive storage from being flagged, so the check still reports
         // it as ok.
         t.answer("pvesh_nodes_pve1_storage",
                  R"([{"storage":"s","type":"dir","active":0,"enabled":false,"total":10,"used":1}])");
       },
       {{"pve_storage_inactive", "ok|Storage s ativo"}}},
      {"tools missing",
       [](Proxmox& t) { fs::remove_all(t.answers()), fs::create_directories(t.answers()); },
       {{"pve_services_health", "absent"},
        {"pve_cluster_quorum", "absent"},
        {"pve_vm_status", "absent"},
        {"pve_ha_health", "ok|Recursos HA do Proxmox sem erros"},
        {"pve_api_health", "warning|Um ou mais comandos pvesh falharam"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.change(*this);
    const auto r = collect();
    for (const auto& [check, want] : c.expect) EXPECT_EQ(stateOf(r, check), want) << check;
  }
}

// Node choice, as the cases show: the part of the hostname before the first dot is matched
// case-insensitively, and in the second case the later of two matches, Pve2, wins. Failing a
// match, the first entry with a node field is taken and non-objects such as 7 are skipped. An
// empty list, entries without node, or non-JSON output leave no node chosen.
TEST_F(Proxmox, NodeChoice) {
  struct Case {
    std::string hostname;
    std::string nodes;
    std::string statusCall;  // "" when no node is chosen
  };
  for (const auto& c : std::vector<Case>{
           {"pve1.example", R"([{"node":"PVE1"},{"node":"pve2"}])",
            "pvesh get /nodes/PVE1/status --output-format json"},
           {"PVE2", R"([{"node":"pve1"},{"node":"pve2"},{"node":"Pve2"}])",
            "pvesh get /nodes/Pve2/status --output-format json"},
           {"other", R"([7,{"node":"pve2"},{"node":"pve1"}])", "pvesh get /nodes/pve2/status --output-format json"},
           {"other", "[]", ""},
           {"other", R"([{"status":"online"}])", ""},
           {"pve1", "not json", ""},
       }) {
    hostname_ = c.hostname;
    answer("pvesh_nodes", c.nodes);
    const auto r = collect();
    // commands_used is read from the first check; the node status call is the /status command
    // other than the cluster status one.
    const auto& used = r.checks.front().evidence["commands_used"];
    std::string status;
    for (const auto& u : used)
      if (u.get<std::string>().find("/status") != std::string::npos &&
          u != "pvesh get /cluster/status --output-format json")
        status = u;
    EXPECT_EQ(status, c.statusCall) << c.hostname << " " << c.nodes;
    if (c.statusCall.empty()) EXPECT_EQ(used.size(), 6u);  // no node: version, cluster, pvecm, nodes, HA, services
  }
  s_.collect_cluster = false;
  hostname_ = "pve1";
  answer("pvesh_nodes", R"([{"node":"pve1"}])");
  const auto r = collect();
  // With collect_cluster off, the node status is not requested, so the first sample (node CPU)
  // stays 0 and nine commands are recorded.
  EXPECT_EQ(r.samples[0].value, 0);  // no node status asked
  EXPECT_EQ(r.checks.front().evidence["commands_used"].size(), 9u);
}

TEST_F(Proxmox, VotesFromPvecm) {
  // Expected votes are read from this line; the answer has no votes line, so votes is 0.
  answer("pvecm", "Votequorum information\nExpected votes:   5\nHighest expected: 5\n");
  auto r = collect();
  EXPECT_EQ(r.checks[1].evidence["expected_votes"], 5);
  EXPECT_EQ(r.checks[1].evidence["votes"], 0);
}

// A probe that did not answer in time is a time-out of the API, not an outage.
TEST_F(Proxmox, TimeOuts) {
  // Both slow commands outlast the one-second timeout. The quorum and nodes checks disappear, the
  // API check degrades with two time-outs, and all seven pvesh calls are still counted.
  s_.command_timeout_seconds = 1;
  slow("pvesh_cluster_status", 5);
  slow("pvecm", 5);
  auto r = collect();
  EXPECT_EQ(stateOf(r, "pve_cluster_quorum"), "absent");
  EXPECT_EQ(stateOf(r, "pve_cluster_nodes"), "absent");
  EXPECT_EQ(stateOf(r, "pve_services_health"), "ok|Servicos essenciais do Proxmox VE ativos");
  EXPECT_EQ(stateOf(r, "pve_api_health"), "degraded|Um ou mais comandos pvesh atingiram timeout");
  EXPECT_EQ(find(r, "pve_api_health")->evidence["api_timeouts"], 2);
  EXPECT_EQ(find(r, "pve_api_health")->evidence["api_calls"], 7);
}

// The API steps stop short of the collection's end: the services probe still gets its answer.
TEST_F(Proxmox, SlowAPICannotStarveTheServicesProbe) {
  slow("pvesh_cluster_status", 30);
  // The four-second deadline is shorter than the 30-second delay and close to the 5-second
  // per-command timeout, yet the services probe still answers.
  auto [ctx, cancel] = core::Context::with_timeout(kCtx, std::chrono::seconds(4));
  auto r = collect(ctx);
  cancel();
  EXPECT_EQ(stateOf(r, "pve_services_health"), "ok|Servicos essenciais do Proxmox VE ativos");
  const auto& ev = find(r, "pve_api_health")->evidence;
  // The cluster status timed out; pvecm found the API's time spent; /nodes and /cluster/resources
  // were counted as failures without running; no node, so no guest steps.
  EXPECT_EQ(ev["api_calls"], 1);
  EXPECT_EQ(ev["api_timeouts"], 2);
  EXPECT_EQ(ev["api_failures"], 2);
  EXPECT_EQ(ev["commands_used"].size(), 6u);

  // A services probe that runs out of time is left out and counted.
  slow("pvesh_cluster_status", 0);
  // systemctl now outlasts the one-second timeout, so the services check is absent and its probe
  // is the only time-out counted.
  slow("systemctl", 30);
  s_.command_timeout_seconds = 1;
  r = collect();
  EXPECT_EQ(stateOf(r, "pve_services_health"), "absent");
  EXPECT_EQ(find(r, "pve_api_health")->evidence["api_timeouts"], 1);
}

// asFloat accepts numbers and numeric strings with an optional sign, and gives 0 for a leading
// space, overflow, NaN, booleans and containers. asBool is true for nonzero numbers, true and the
// strings "1", "TRUE" and "Yes", while "on" and "3.25" are false. asString returns only string
// values, and a null pointer gives 0, false and "".
TEST(ProxmoxValues, Conversions) {
  struct Case {
    Json v;
    double f;
    bool b;
    std::string s;
  };
  for (const auto& c : std::vector<Case>{
           {Json(2.5), 2.5, true, ""},
           {Json(0), 0, false, ""},
           {Json("3.25"), 3.25, false, "3.25"},
           {Json("+4"), 4, false, "+4"},
           {Json("1"), 1, true, "1"},
           {Json("TRUE"), 0, true, "TRUE"},
           {Json("Yes"), 0, true, "Yes"},
           {Json("on"), 0, false, "on"},
           {Json(" 5"), 0, false, " 5"},
           {Json("1e999"), 0, false, "1e999"},
           {Json("NaN"), 0, false, "NaN"},
           {Json(true), 0, true, ""},
           {Json(nullptr), 0, false, ""},
           {Json::object(), 0, false, ""},
           {Json::array({1}), 0, false, ""},
       }) {
    EXPECT_EQ(asFloat(&c.v), c.f) << c.v.dump();
    EXPECT_EQ(asBool(&c.v), c.b) << c.v.dump();
    EXPECT_EQ(asString(&c.v), c.s) << c.v.dump();
  }
  EXPECT_EQ(asFloat(nullptr), 0);
  EXPECT_FALSE(asBool(nullptr));
  EXPECT_EQ(asString(nullptr), "");
}

// Tags are split on ';' and ',', trimmed, and compared case-insensitively as whole tokens, so
// "monitoredx" and "mon;itored" do not match.
TEST(ProxmoxValues, HasTag) {
  for (const auto& [tags, want] : std::vector<std::pair<std::string, bool>>{{"prod;Monitored", true},
                                                                            {"monitored", true},
                                                                            {" a , MONITORED ;b", true},
                                                                            {";;,monitored,", true},
                                                                            {"monitoredx", false},
                                                                            {"", false},
                                                                            {"mon;itored", false},
                                                                            {"prod", false}}) {
    EXPECT_EQ(hasTag(tags, "monitored"), want) << tags;
  }
}

}  // namespace
}  // namespace tamro::collectors
