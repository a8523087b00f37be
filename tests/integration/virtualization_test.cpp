// The virtualization pass in the real binary: libvirt counted by the real virsh on libvirt's test
// driver, Proxmox VE by the fake platform tools of tests/data/virt/bin, KVM and QEMU from this host;
// their checks right after the host checks and their samples right after the host samples.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "integration/agent_process.h"
#include "support/fake_backend.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tamro::testing::AgentConfig;
using tamro::testing::AgentProcess;
using tamro::testing::FakeBackend;
using tamro::testing::TempDir;

// The test data root, fixed by the build; the fake tools and the recorded answers are found under
// it.
const std::string kData = TAMRO_TEST_DATA;

// Returns the host name up to its first dot ("pve7.lab" gives "pve7"), or the whole name when it
// has none.
std::string shortHostName() {
  // The buffer is one byte longer than the size handed to gethostname, so the last byte stays zero
  // even if the name is cut.
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  std::string h = buf;
  return h.substr(0, h.find('.'));
}

// Takes `key` from each element, or an empty string where it is missing, so the result stays
// index-aligned with `list`.
std::vector<std::string> namesOf(const json& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.value(key, ""));
  return out;
}

TEST(Virtualization, PassJoinsTheReports) {
  FakeBackend backend;
  TempDir dir;
  // The recorded platform answers, with this host as the local node.
  const std::string answers = dir.path() + "/pve";
  // The answers are copied so the shared test data is never changed.
  fs::copy(kData + "/virt/pve", answers);
  const std::string node = shortHostName();
  // The recorded node list now names this host, and the per-node answers recorded for pve1 are
  // copied under its name, so the fake tools answer for the local node.
  tamro::testing::write_text_file(answers + "/pvesh_nodes.out", "[{\"node\":\"" + node + "\"}]");
  for (const char* part : {"status", "qemu", "lxc", "storage"})
    fs::copy_file(answers + "/pvesh_nodes_pve1_" + part + ".out",
                  answers + "/pvesh_nodes_" + node + "_" + part + ".out", fs::copy_options::overwrite_existing);

  AgentConfig cfg;
  cfg.server_url = backend.url();
  cfg.dir = dir.path();
  // The four virtualization collectors are switched on as extra YAML under the collectors section.
  cfg.collectors_extra =
      "  kvm:\n    enabled: \"true\"\n"
      "  qemu:\n    enabled: \"true\"\n"
      "  libvirt:\n    enabled: \"true\"\n"
      "  proxmox_ve:\n    enabled: \"true\"\n";
  const char* path = std::getenv("PATH");
  // The fake tool directories come first in PATH so they shadow real tools, with /usr/bin:/bin
  // used when PATH is unset or empty; the URI points virsh at libvirt's test driver loaded from
  // host.xml.
  const std::vector<std::string> env = {
      "PATH=" + kData + "/bin:" + kData + "/virt/bin:" + (path && *path ? path : "/usr/bin:/bin"),
      "TAMRO_AGENT_TOKEN=virt-token",
      "LIBVIRT_DEFAULT_URI=test://" + kData + "/virt/libvirt/host.xml",
      "TAMRO_FAKE_PVE=" + answers,
  };
  AgentProcess agent;
  // The agent makes a single pass and must exit with 0; its stderr is printed if it does not.
  ASSERT_EQ(agent.run({"-config", cfg.write(), "-once"}, env), 0) << agent.stderr_text();
  for (const char* e : {"collect_kvm_checks_failed", "collect_qemu_checks_failed", "collect_qemu_metrics_failed",
                        "collect_libvirt_failed", "collect_proxmox_ve_failed"})
    EXPECT_EQ(agent.count(e), 0u) << e;

  // The single pass must post its checks exactly once.
  ASSERT_EQ(backend.request_count("/api/v1/ingest/checks"), 1u);
  const json checks = backend.requests_to("/api/v1/ingest/checks")[0].json()["checks"];
  const auto names = namesOf(checks, "check_name");
  // The virtualization checks in the order they must appear; the repeated names are separate
  // checks, each of which must be present.
  const std::vector<std::string> virt = {"kvm_available",           "dev_kvm_present",
                                         "kvm_module_loaded",       "qemu_processes_detected",
                                         "qemu_processes_running",  "qemu_vm_process_health",
                                         "libvirt_daemon_active",   "libvirt_socket_available",
                                         "libvirt_domains_health",  "libvirt_storage_pools_health",
                                         "libvirt_networks_health", "pve_services_health",
                                         "pve_cluster_quorum",      "pve_cluster_nodes",
                                         "pve_storage_usage",       "pve_storage_inactive",
                                         "pve_storage_usage",       "pve_storage_inactive",
                                         "pve_storage_usage",       "pve_storage_inactive",
                                         "pve_vm_status",           "pve_vm_status",
                                         "pve_vm_status",           "pve_lxc_status",
                                         "pve_lxc_status",          "pve_ha_health",
                                         "pve_api_health"};
  // The first virtualization check marks where the host checks end.
  const auto first = std::find(names.begin(), names.end(), "kvm_available");
  ASSERT_NE(first, names.end());
  // Only host checks before; nothing else is on, so the pass's checks end the list.
  for (auto it = names.begin(); it != first; ++it)
    EXPECT_TRUE(*it == "cpu_usage" || *it == "memory_usage" || *it == "filesystem_usage" ||
                it->starts_with("network") || it->starts_with("gateway") || it->starts_with("host"))
        << *it;
  // From that point to the end, the list must match `virt` exactly.
  EXPECT_EQ(std::vector<std::string>(first, names.end()), virt);

  // Offset 8 from kvm_available is libvirt_domains_health.
  const json& domains = checks[first - names.begin() + 8];
  EXPECT_EQ(domains["state"], "ok");
  EXPECT_EQ(domains["output"], "Dominios libvirt: 4 total, 2 em execucao");
  EXPECT_EQ(domains["evidence"]["storage_pools"], 3);
  EXPECT_EQ(domains["evidence"]["networks"], 2);
  EXPECT_EQ(domains["evidence"]["partial"], false);
  // Only the first node.size() characters are compared, since the evidence may hold the full host
  // name.
  EXPECT_EQ(domains["evidence"]["hostname"].get<std::string>().substr(0, node.size()), node);  // host identity added
  // Offset 12 is pve_cluster_quorum; the recorded data describes a node that is not in a cluster.
  const json& quorum = checks[first - names.begin() + 12];
  EXPECT_EQ(quorum["output"], "Node Proxmox standalone (sem cluster configurado)");
  // The last check, pve_api_health, reports that the pvesh calls succeeded.
  EXPECT_EQ(checks.back()["output"], "Comandos pvesh executados com sucesso");

  ASSERT_EQ(backend.request_count("/api/v1/ingest/metrics"), 1u);
  const json samples = backend.requests_to("/api/v1/ingest/metrics")[0].json()["samples"];
  const auto sampleNames = namesOf(samples, "name");
  // The first QEMU sample marks where the virtualization samples begin.
  const auto qemu = std::find(sampleNames.begin(), sampleNames.end(), "qemu_vm_processes_total");
  ASSERT_NE(qemu, sampleNames.end());
  const std::vector<std::string> expectHead = {
      "qemu_vm_processes_total", "qemu_running_vms_detected", "qemu_cpu_usage_total",    "qemu_memory_rss_total",
      "libvirt_domains_total",   "libvirt_domains_running",   "libvirt_domains_shutoff", "libvirt_storage_pools_total",
      "libvirt_networks_total",  "pve_node_cpu_usage_percent"};
  EXPECT_EQ(std::vector<std::string>(qemu, qemu + expectHead.size()), expectHead);
  const size_t at = qemu - sampleNames.begin();
  std::vector<double> libvirtCounts;
  // Offsets 4 to 8 are the five libvirt samples: 4 domains, 2 running, 1 shut off, 3 storage pools
  // and 2 networks.
  for (size_t i = at + 4; i < at + 9; ++i) libvirtCounts.push_back(samples[i]["value"].get<double>());
  EXPECT_EQ(libvirtCounts, (std::vector<double>{4, 2, 1, 3, 2}));
  EXPECT_EQ(samples[at + 4]["labels"], (json{{"resource", "libvirt"}}));
  EXPECT_EQ(sampleNames.back(), "pve_ha_resources_error");
  // From the first QEMU sample to the end there must be 4 QEMU, 5 libvirt and 69 Proxmox samples,
  // 78 in all.
  EXPECT_EQ(sampleNames.size() - at, 4u + 5u + 69u);
}

}  // namespace
