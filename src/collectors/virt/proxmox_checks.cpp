/*
 * Turns a collected proxmoxState into health checks and metric samples. buildProxmoxChecks judges
 * services, quorum and node membership, storage usage and activity, each VM and container, HA
 * resources and pvesh health. Each check gets a copy of a common evidence object holding the
 * resource, version and commands used. buildProxmoxMetrics emits node and cluster figures,
 * per-guest and per-storage series labelled by ID and name, and totals. Both functions only read
 * the state.
 */
#include <algorithm>
#include <cmath>

#include "collectors/virt/virt.h"
#include "core/case_fold.h"
#include "core/strings.h"

namespace tamro::collectors {
namespace {

// Joins with ", " and gives empty text for an empty list.
std::string joinedNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out.append(out.empty() ? "" : ", ").append(n);
  return out;
}

// Entries are trimmed before comparison, so " 101 " in the settings matches guest "101"; the
// comparison is case-sensitive.
bool listed(const config::StringList& entries, const std::string& id) {
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return core::trim_space(e) == id; });
}

core::CheckResult check(core::Time t, const char* name, const char* state, std::string output, core::Json evidence) {
  return core::CheckResult{"pexil-agent", name, state, std::move(output), std::move(evidence), t};
}

// A tiny total beside a huge used figure would overflow to infinity, which no report can carry.
double usagePercent(double used, double total) {
  const double p = total > 0 ? used / total * 100 : 0;
  return std::isfinite(p) ? p : 0;
}

// The status rules shared by VMs and containers; `kind` is "VM" or "LXC", `ending` the gendered
// ending of the Portuguese adjectives ("a" for VMs, "o" for containers).
std::pair<const char*, std::string> guestStatus(const std::string& kind, const std::string& id, const std::string& name,
                                                const std::string& status, const std::string& ha, bool required,
                                                const char* ending) {
  const std::string who = kind + " " + id + " (" + name + ") ";
  // Precedence: a running guest is ok whatever its HA state. A stopped guest with HA "error" or
  // "fence" is critical even if not required, and after that, required decides between critical
  // and info.
  if (status == "running") return {"ok", who + "em execucao"};
  if (ha == "error" || ha == "fence") return {"critical", who + "parad" + ending + " com HA em erro"};
  if (required) return {"critical", who + "obrigatori" + ending + " esta parad" + ending};
  return {"info", who + "parad" + ending + " (nao obrigatori" + ending + ")"};
}

}  // namespace

// Splits on ';' or ',' and compares trimmed pieces with simple case folding, so "prod; Monitored"
// contains "monitored"; empty pieces never match.
bool hasTag(std::string_view tags, std::string_view tag) {
  while (true) {
    const auto cut = tags.find_first_of(";,");
    const auto piece = core::trim_space(tags.substr(0, cut));
    if (!piece.empty() && core::equal_simple_fold(piece, tag)) return true;
    if (cut == std::string_view::npos) return false;
    tags.remove_prefix(cut + 1);
  }
}

std::vector<core::CheckResult> buildProxmoxChecks(core::Time t, const config::CollectorRaw& s, const proxmoxState& st) {
  std::vector<core::CheckResult> out;
  core::Json common = core::Json::object();
  common["resource"] = "proxmox_ve";
  common["version"] = st.version;
  common["commands_used"] = st.commandsUsed;

  // When systemctl gave no answer, no services check is emitted, rather than one reporting every
  // unit as down.
  if (st.servicesAnswered) {
    std::vector<std::string> failedCritical, failedOptional;
    auto active = [&](std::string_view n) {
      // A unit absent from the map counts as inactive.
      const auto it = st.services.find(std::string(n));
      return it != st.services.end() && it->second;
    };
    for (const auto n : kPVECriticalServices)
      if (!active(n)) failedCritical.emplace_back(n);
    for (const auto n : kPVEOptionalServices)
      if (!active(n)) failedOptional.emplace_back(n);
    core::Json ev = common;
    ev["services"] = st.services;
    ev["failed_critical"] = failedCritical;
    ev["failed_optional"] = failedOptional;
    // Any inactive critical unit makes the check critical; inactive optional units alone give only
    // a warning.
    if (!failedCritical.empty())
      out.push_back(check(t, "pve_services_health", "critical",
                          "Servico(s) critico(s) do Proxmox VE inativo(s): " + joinedNames(failedCritical),
                          std::move(ev)));
    else if (!failedOptional.empty())
      out.push_back(check(t, "pve_services_health", "warning",
                          "Servico(s) opcional(is) do Proxmox VE inativo(s): " + joinedNames(failedOptional),
                          std::move(ev)));
    else
      out.push_back(check(t, "pve_services_health", "ok", "Servicos essenciais do Proxmox VE ativos", std::move(ev)));
  }

  // In a cluster, quorum and members are judged only from a cluster status that arrived.
  if (st.standalone || st.clusterStatusAnswered) {
    core::Json ev = common;
    ev["quorate"] = st.quorate;
    ev["standalone"] = st.standalone;
    ev["nodes_online"] = st.nodesOnline;
    ev["nodes_total"] = st.nodesTotal;
    ev["expected_votes"] = st.expectedVotes;
    ev["votes"] = st.votes;
    if (st.standalone)
      out.push_back(
          check(t, "pve_cluster_quorum", "ok", "Node Proxmox standalone (sem cluster configurado)", std::move(ev)));
    else if (st.quorate)
      out.push_back(check(t, "pve_cluster_quorum", "ok", "Cluster Proxmox com quorum", std::move(ev)));
    else
      out.push_back(check(t, "pve_cluster_quorum", "critical", "Cluster Proxmox sem quorum", std::move(ev)));

    core::Json nodes = common;
    nodes["nodes_online"] = st.nodesOnline;
    nodes["nodes_total"] = st.nodesTotal;
    nodes["nodes_offline"] = st.offlineNodes;
    // Offline nodes only warn in a cluster; a standalone host always reports its nodes as ok.
    if (!st.standalone && !st.offlineNodes.empty())
      out.push_back(check(t, "pve_cluster_nodes", "warning", "Node(s) Proxmox offline: " + joinedNames(st.offlineNodes),
                          std::move(nodes)));
    else
      out.push_back(check(t, "pve_cluster_nodes", "ok", "Todos os nodes do cluster Proxmox online", std::move(nodes)));
  }

  for (const auto& sto : st.storages) {
    const double usage = usagePercent(sto.used, sto.total);
    core::Json ev = common;
    ev["resource"] = sto.name;
    ev["storage"] = sto.name;
    ev["type"] = sto.kind;
    ev["content"] = sto.content;
    ev["active"] = sto.active;
    ev["enabled"] = sto.enabled;
    ev["total_bytes"] = sto.total;
    ev["used_bytes"] = sto.used;
    ev["available_bytes"] = sto.available;
    ev["usage_percent"] = usage;
    // A threshold of zero or less is off. Critical is tested first, so with warning 80 and
    // critical 95, a storage at 90 percent warns and one at 96 is critical.
    const double w = s.storage_warning_percent, c = s.storage_critical_percent;
    if (c > 0 && usage >= c)
      out.push_back(check(t, "pve_storage_usage", "critical", "Uso de storage " + sto.name + " critico", ev));
    else if (w > 0 && usage >= w)
      out.push_back(check(t, "pve_storage_usage", "warning", "Uso de storage " + sto.name + " elevado", ev));
    else
      out.push_back(check(t, "pve_storage_usage", "ok", "Uso de storage " + sto.name + " dentro do esperado", ev));
    // ev was copied into the usage check above, so it can be moved here.
    if (sto.enabled && !sto.active)
      out.push_back(check(t, "pve_storage_inactive", "critical", "Storage " + sto.name + " habilitado mas inativo",
                          std::move(ev)));
    else
      out.push_back(check(t, "pve_storage_inactive", "ok", "Storage " + sto.name + " ativo", std::move(ev)));
  }

  // Guests without an HA entry get empty text, which never triggers the HA rule in guestStatus.
  auto haOf = [&](const std::string& id) {
    const auto it = st.haStates.find(id);
    return it == st.haStates.end() ? std::string() : it->second;
  };
  for (const auto& vm : st.vms) {
    // A VM is required when it is listed in the settings or tagged "monitored"; containers below
    // only use the list.
    const bool required = listed(s.required_vms, vm.id) || hasTag(vm.tags, "monitored");
    const auto ha = haOf(vm.id);
    auto [state, output] = guestStatus("VM", vm.id, vm.name, vm.status, ha, required, "a");
    core::Json ev = common;
    ev["resource"] = vm.id;
    ev["vmid"] = vm.id;
    ev["name"] = vm.name;
    ev["status"] = vm.status;
    ev["tags"] = vm.tags;
    ev["cpu_percent"] = vm.cpuPercent;
    ev["memory_used_bytes"] = vm.memUsed;
    ev["memory_total_bytes"] = vm.memTotal;
    ev["uptime_seconds"] = vm.uptime;
    ev["ha_state"] = ha;
    ev["required"] = required;
    out.push_back(check(t, "pve_vm_status", state, std::move(output), std::move(ev)));
  }
  for (const auto& ct : st.containers) {
    const bool required = listed(s.required_lxc, ct.id);
    const auto ha = haOf(ct.id);
    auto [state, output] = guestStatus("LXC", ct.id, ct.name, ct.status, ha, required, "o");
    core::Json ev = common;
    ev["resource"] = ct.id;
    ev["ctid"] = ct.id;
    ev["name"] = ct.name;
    ev["status"] = ct.status;
    ev["cpu_percent"] = ct.cpuPercent;
    ev["memory_used_bytes"] = ct.memUsed;
    ev["memory_total_bytes"] = ct.memTotal;
    ev["uptime_seconds"] = ct.uptime;
    ev["ha_state"] = ha;
    ev["required"] = required;
    out.push_back(check(t, "pve_lxc_status", state, std::move(output), std::move(ev)));
  }

  {
    core::Json ev = common;
    ev["resources_total"] = st.haTotal;
    ev["resources_started"] = st.haStarted;
    ev["resources_error"] = st.haError;
    // HA errors outrank resources that are merely not started; with no HA resources at all the
    // check is ok.
    if (st.haError > 0)
      out.push_back(
          check(t, "pve_ha_health", "critical", std::to_string(st.haError) + " recurso(s) HA em erro", std::move(ev)));
    else if (st.haTotal > 0 && st.haStarted < st.haTotal)
      out.push_back(check(t, "pve_ha_health", "warning", "Nem todos os recursos HA estao started", std::move(ev)));
    else
      out.push_back(check(t, "pve_ha_health", "ok", "Recursos HA do Proxmox sem erros", std::move(ev)));
  }
  {
    core::Json ev = common;
    ev["api_calls"] = st.apiCalls;
    ev["api_failures"] = st.apiFailures;
    ev["api_timeouts"] = st.apiTimeouts;
    // A single timeout marks the API as degraded even when failures were also seen.
    if (st.apiTimeouts >= 1)
      out.push_back(
          check(t, "pve_api_health", "degraded", "Um ou mais comandos pvesh atingiram timeout", std::move(ev)));
    else if (st.apiFailures >= 1)
      out.push_back(check(t, "pve_api_health", "warning", "Um ou mais comandos pvesh falharam", std::move(ev)));
    else
      out.push_back(check(t, "pve_api_health", "ok", "Comandos pvesh executados com sucesso", std::move(ev)));
  }
  return out;
}

std::vector<core::MetricSample> buildProxmoxMetrics(core::Time t, const proxmoxState& st) {
  std::vector<core::MetricSample> out;
  // Capacity matches the samples added below: seven per VM, five per container, six per storage,
  // plus twenty fixed figures.
  out.reserve(20 + 7 * st.vms.size() + 5 * st.containers.size() + 6 * st.storages.size());
  const core::Json base = {{"resource", "proxmox_ve"}};
  auto add = [&](const char* name, const char* unit, const core::Json& labels, double v) {
    out.push_back({name, v, unit, labels, t});
  };
  auto count = [](auto n) { return static_cast<double>(n); };
  // Node figures are emitted even when the node status step did not run, carrying whatever the
  // state holds.
  add("pve_node_cpu_usage_percent", "percent", base, st.nodeCPUPercent);
  add("pve_node_memory_used_bytes", "bytes", base, st.nodeMemUsed);
  add("pve_node_memory_total_bytes", "bytes", base, st.nodeMemTotal);
  add("pve_node_disk_used_bytes", "bytes", base, st.nodeDiskUsed);
  add("pve_node_disk_total_bytes", "bytes", base, st.nodeDiskTotal);
  add("pve_node_uptime_seconds", "seconds", base, st.nodeUptime);
  add("pve_cluster_nodes_total", "count", base, count(st.nodesTotal));
  add("pve_cluster_nodes_online", "count", base, count(st.nodesOnline));
  add("pve_cluster_quorate", "bool", base, st.quorate ? 1 : 0);
  add("pve_cluster_votes", "count", base, count(st.votes));
  add("pve_cluster_expected_votes", "count", base, count(st.expectedVotes));

  size_t running = 0;
  for (const auto& vm : st.vms) {
    const core::Json labels = {{"resource", "proxmox_ve"}, {"vmid", vm.id}, {"name", vm.name}};
    add("pve_vm_cpu_usage_percent", "percent", labels, vm.cpuPercent);
    add("pve_vm_memory_used_bytes", "bytes", labels, vm.memUsed);
    add("pve_vm_memory_total_bytes", "bytes", labels, vm.memTotal);
    add("pve_vm_disk_read_bytes", "bytes", labels, vm.diskRead);
    add("pve_vm_disk_write_bytes", "bytes", labels, vm.diskWrite);
    add("pve_vm_network_rx_bytes", "bytes", labels, vm.netRx);
    add("pve_vm_network_tx_bytes", "bytes", labels, vm.netTx);
    // Any status other than "running" counts as stopped in the totals below.
    if (vm.status == "running") ++running;
  }
  add("pve_vms_total", "count", base, count(st.vms.size()));
  add("pve_vms_running", "count", base, count(running));
  // running never exceeds the number of VMs, so this unsigned subtraction cannot wrap.
  add("pve_vms_stopped", "count", base, count(st.vms.size() - running));

  running = 0;
  for (const auto& ct : st.containers) {
    const core::Json labels = {{"resource", "proxmox_ve"}, {"ctid", ct.id}, {"name", ct.name}};
    add("pve_lxc_cpu_usage_percent", "percent", labels, ct.cpuPercent);
    add("pve_lxc_memory_used_bytes", "bytes", labels, ct.memUsed);
    add("pve_lxc_memory_total_bytes", "bytes", labels, ct.memTotal);
    add("pve_lxc_network_rx_bytes", "bytes", labels, ct.netRx);
    add("pve_lxc_network_tx_bytes", "bytes", labels, ct.netTx);
    if (ct.status == "running") ++running;
  }
  add("pve_lxc_total", "count", base, count(st.containers.size()));
  add("pve_lxc_running", "count", base, count(running));
  add("pve_lxc_stopped", "count", base, count(st.containers.size() - running));

  for (const auto& sto : st.storages) {
    const core::Json labels = {{"resource", "proxmox_ve"}, {"storage", sto.name}, {"type", sto.kind}};
    add("pve_storage_total_bytes", "bytes", labels, sto.total);
    add("pve_storage_used_bytes", "bytes", labels, sto.used);
    add("pve_storage_usage_percent", "percent", labels, usagePercent(sto.used, sto.total));
    add("pve_storage_available_bytes", "bytes", labels, sto.available);
    // Flags are sent as 1 or 0 with unit "bool".
    add("pve_storage_active", "bool", labels, sto.active ? 1 : 0);
    add("pve_storage_enabled", "bool", labels, sto.enabled ? 1 : 0);
  }
  add("pve_ha_resources_total", "count", base, count(st.haTotal));
  add("pve_ha_resources_started", "count", base, count(st.haStarted));
  add("pve_ha_resources_error", "count", base, count(st.haError));
  return out;
}

}  // namespace tamro::collectors
