// Hypervisors and their managers: KVM, QEMU, libvirt, Proxmox VE, Proxmox Backup Server.
#include <algorithm>

#include "discovery/detectors.h"

namespace tamro::discovery {
namespace {

// Module names compared exactly against each loaded module of the host.
constexpr std::string_view kKVMModules[] = {"kvm", "kvm_intel", "kvm_amd"};

}  // namespace

DiscoveredService detectKVM(const Scanner& s, const HostFacts& f) {
  Draft draft(s, f, "kvm");
  // Checked once and reused for both the device points and the dev_kvm evidence flag.
  const bool devKVM = draft.exists("/dev/kvm");
  if (devKVM) draft.add("device", kDevicePoints);
  Json modules = Json::array();
  // Every matching module is collected for the evidence, while the module points are added at most
  // once.
  for (const auto& m : f.modules)
    if (std::find(std::begin(kKVMModules), std::end(kKVMModules), m) != std::end(kKVMModules)) modules.push_back(m);
  if (!modules.empty()) draft.add("kernel_module", kKernelModulePoints);
  // QEMU processes and binaries also count here, so a host running QEMU scores under both KVM and
  // QEMU.
  draft.processCmdline("qemu-system");
  draft.binary({"virsh", "qemu-img", "qemu-system-x86_64"});
  draft.d.Evidence["dev_kvm"] = devKVM;
  draft.d.Evidence["modules"] = std::move(modules);
  return draft.finish(true);
}

DiscoveredService detectQEMU(const Scanner& s, const HostFacts& f) {
  Draft draft(s, f, "qemu");
  draft.processCmdline("qemu-system");
  draft.binary({"qemu-system-x86_64", "qemu-img"});
  return draft.finish(true);
}

DiscoveredService detectLibvirt(const Scanner& s, const HostFacts& f) {
  Draft draft(s, f, "libvirt");
  draft.process({"libvirtd"});
  draft.unit({"libvirtd.service", "virtqemud.service", "virtlogd.service", "virtlockd.service"});
  draft.sockets({"/run/libvirt/libvirt-sock", "/var/run/libvirt/libvirt-sock"});
  draft.binary({"virsh"});
  draft.d.ConfigFiles = existingFiles(s.runtime, {"/etc/libvirt"});
  // Either directory earns the config-file points, whatever existingFiles recorded for
  // /etc/libvirt.
  if (draft.exists("/etc/libvirt") || draft.exists("/var/lib/libvirt")) draft.add("config_file", kConfigFilePoints);
  return draft.finish(true);
}

DiscoveredService detectProxmoxVE(const Scanner& s, const HostFacts& f) {
  Draft draft(s, f, "proxmox_ve");
  draft.d.ConfigFiles = existingFiles(s.runtime, {"/etc/pve/storage.cfg"});
  // Any of these paths, or an existing storage.cfg, earns the config-file points once.
  if (draft.exists("/etc/pve") || draft.exists("/etc/pve/qemu-server") || draft.exists("/etc/pve/lxc") ||
      !draft.d.ConfigFiles.empty())
    draft.add("config_file", kConfigFilePoints);
  draft.binary({"pveversion", "pvecm", "pvesh", "qm", "pct"});
  draft.unit({"pvedaemon.service", "pveproxy.service", "pvestatd.service", "pve-cluster.service",
              "pve-firewall.service", "pve-ha-lrm.service", "pve-ha-crm.service", "qmeventd.service",
              "corosync.service"});
  draft.process({"pvedaemon", "pveproxy", "pvestatd", "pmxcfs", "corosync"});
  draft.ports({8006});
  return draft.finish(true);
}

DiscoveredService detectProxmoxBackupServer(const Scanner& s, const HostFacts& f) {
  Draft draft(s, f, "proxmox_backup");
  draft.binary({"proxmox-backup-manager"});
  draft.unit({"proxmox-backup.service", "proxmox-backup-proxy.service"});
  draft.process({"proxmox-backup-proxy"});
  draft.ports({8007});
  // Only when something scored is the status fixed and the missing list emptied. With the
  // port-only rule off, port 8007 alone is enough to report it.
  if (draft.d.Confidence > 0) {
    draft.d.CollectorStatus = "discovery_only";
    draft.d.Missing.clear();
  }
  return draft.finish(false);
}

}  // namespace tamro::discovery
