// Readers of the process table and kernel state that the KVM and QEMU collectors share, and the
// host the virtualization collectors look at (real by default; tests point it at fixture trees and
// fake commands).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace tamro::collectors {

struct VirtHost {
  // Prefix of every absolute path read (/proc, /dev/kvm, /etc/pve/corosync.conf); "" is the host.
  std::string root;
  // How the read-only command guard runs what it allows; empty means core::run_command.
  core::CommandRunner run;
  // Where PATH finds an executable (qemu-system-x86_64, virsh); empty means core::look_path.
  std::function<core::Result<std::string>(const std::string&)> lookPath;
  // The machine's host name; empty means gethostname.
  std::function<core::Result<std::string>()> hostname;

  // When set, the QEMU processes are listed once and shared by every collector given this host (the
  // pass sets it, so one pass reads /proc once).
  std::shared_ptr<std::optional<std::vector<struct virtProcess>>> qemuListing;

  std::string path(std::string_view p) const { return root + std::string(p); }
  core::Result<std::string> findExecutable(const std::string& name) const;
  core::Result<std::string> hostName() const;
  bool exists(std::string_view p) const;  // its file status can be read
};

struct virtProcess {
  int64_t PID = 0;
  std::string Name;     // /proc/PID/comm, trimmed
  std::string Cmdline;  // /proc/PID/cmdline, NUL bytes as spaces, trimmed
};

// Every process of /proc whose comm can be read, in directory order.
core::Result<std::vector<virtProcess>> listVirtProcesses(const VirtHost& host = {});
// Those named qemu-system* or whose command line holds "qemu-system".
std::vector<virtProcess> qemuSystemProcesses(const std::vector<virtProcess>& all);
// qemuSystemProcesses of listVirtProcesses (none when the listing fails), through host.qemuListing.
const std::vector<virtProcess>& qemuProcessesOn(const VirtHost& host, std::vector<virtProcess>& own);
// The state letter of /proc/PID/stat (after the last ")"); "" on any failure.
std::string processState(const VirtHost& host, int64_t pid);
// VmRSS of /proc/PID/status in bytes; 0 without the line.
core::Result<int64_t> procRSSBytes(const VirtHost& host, int64_t pid);
// utime + stime of /proc/PID/stat, in clock ticks.
core::Result<double> procCPUTicks(const VirtHost& host, int64_t pid);
// kvm, kvm_intel and kvm_amd as /proc/modules lists them; nothing when it cannot be read.
std::optional<std::vector<std::string>> loadedKVMModules(const VirtHost& host = {});

}  // namespace tamro::collectors
