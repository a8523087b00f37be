// The virtualization collectors (KVM, QEMU, libvirt, Proxmox VE) and the pass that runs them once per
// cycle. Every collector does its work only when its entry's `enabled` is exactly "true", starts
// processes only through runReadonlyCommand, and never fails; the pass still logs a collector that
// does.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/virt/virt_process.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/records.h"
#include "core/time.h"

namespace tamro::collectors {

struct VirtReport {
  std::vector<core::CheckResult> checks;
  std::vector<core::MetricSample> samples;
};

core::Result<std::vector<core::CheckResult>> CollectKVMChecks(const core::Context& ctx, core::Time t,
                                                              const config::CollectorRaw& settings,
                                                              const VirtHost& host = {});
core::Result<std::vector<core::CheckResult>> CollectQEMUChecks(const core::Context& ctx, core::Time t,
                                                               const config::CollectorRaw& settings,
                                                               const VirtHost& host = {});
core::Result<std::vector<core::MetricSample>> CollectQEMUMetrics(const core::Context& ctx, core::Time t,
                                                                 const config::CollectorRaw& settings,
                                                                 const VirtHost& host = {});

// --- libvirt ---
core::Result<VirtReport> CollectLibvirt(const core::Context& ctx, core::Time t, const config::CollectorRaw& settings,
                                        const VirtHost& host = {});
struct VirshDomains {
  int64_t total = 0, running = 0, shutoff = 0;
};
VirshDomains parseVirshDomains(std::string_view text);
int64_t countVirshTableRows(std::string_view text);

// --- Proxmox VE ---
struct proxmoxVM {
  std::string id, name, status, tags;
  double cpuPercent = 0, memUsed = 0, memTotal = 0, diskRead = 0, diskWrite = 0, netRx = 0, netTx = 0, uptime = 0;
};
struct proxmoxLXC {
  std::string id, name, status;
  double cpuPercent = 0, memUsed = 0, memTotal = 0, uptime = 0, netRx = 0, netTx = 0;
};
struct proxmoxStorage {
  std::string name, kind, content;
  bool active = false, enabled = false;
  double total = 0, used = 0, available = 0;
};

struct proxmoxState {
  std::string version;
  bool standalone = false;
  bool quorate = false;
  int64_t nodesTotal = 0, nodesOnline = 0;
  std::vector<std::string> offlineNodes;
  int64_t expectedVotes = 0, votes = 0;
  double nodeCPUPercent = 0, nodeMemUsed = 0, nodeMemTotal = 0, nodeDiskUsed = 0, nodeDiskTotal = 0, nodeUptime = 0;
  std::map<std::string, bool> services;
  std::vector<proxmoxVM> vms;
  std::vector<proxmoxLXC> containers;
  std::vector<proxmoxStorage> storages;
  std::map<std::string, std::string> haStates;
  int64_t haTotal = 0, haStarted = 0, haError = 0;
  int64_t apiCalls = 0, apiFailures = 0, apiTimeouts = 0;
  std::vector<std::string> commandsUsed;
  // A probe that did not answer is not an outage: without the services' answer there is no
  // services check, and in a cluster without the cluster status neither quorum nor members are judged.
  bool servicesAnswered = true;
  bool clusterStatusAnswered = true;
};

inline constexpr std::array<std::string_view, 4> kPVECriticalServices = {"pvedaemon", "pveproxy", "pvestatd",
                                                                         "pve-cluster"};
inline constexpr std::array<std::string_view, 5> kPVEOptionalServices = {"pve-firewall", "pve-ha-lrm", "pve-ha-crm",
                                                                         "qmeventd", "corosync"};

core::Result<VirtReport> CollectProxmoxVE(const core::Context& ctx, core::Time t, const config::CollectorRaw& settings,
                                          const VirtHost& host = {});
// The collection proper, without the enabled test: the state the checks and samples are built from.
proxmoxState collectProxmoxState(const core::Context& ctx, const config::CollectorRaw& settings, const VirtHost& host);
std::vector<core::CheckResult> buildProxmoxChecks(core::Time t, const config::CollectorRaw& settings,
                                                  const proxmoxState& state);
std::vector<core::MetricSample> buildProxmoxMetrics(core::Time t, const proxmoxState& state);
double asFloat(const core::Json* v);
bool asBool(const core::Json* v);
std::string asString(const core::Json* v);
bool hasTag(std::string_view tags, std::string_view tag);

// --- the pass ---
// What the pass needs from the agent: the effective settings of a collector entry, the error log,
// and the host to look at. The four collectors are replaceable so that the pass's own error
// handling can be exercised.
struct VirtEnv {
  std::function<config::CollectorRaw(std::string_view name)> settings;
  std::function<void(std::string_view event, const core::Error& err)> logError;
  VirtHost host;
  template <class R>
  using Collector =
      std::function<core::Result<R>(const core::Context&, core::Time, const config::CollectorRaw&, const VirtHost&)>;
  Collector<std::vector<core::CheckResult>> kvmChecks = CollectKVMChecks;
  Collector<std::vector<core::CheckResult>> qemuChecks = CollectQEMUChecks;
  Collector<std::vector<core::MetricSample>> qemuMetrics = CollectQEMUMetrics;
  Collector<VirtReport> libvirt = CollectLibvirt;
  Collector<VirtReport> proxmox = CollectProxmoxVE;
};

// KVM, QEMU checks, QEMU metrics, libvirt, Proxmox VE, in this order: checks KVM, QEMU, libvirt,
// Proxmox VE; samples QEMU, libvirt, Proxmox VE.
VirtReport collectVirtualization(const VirtEnv& env, const core::Context& ctx, core::Time t);

}  // namespace tamro::collectors
