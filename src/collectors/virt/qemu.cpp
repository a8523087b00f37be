/*
 * Builds the QEMU checks and metrics from the QEMU process list that qemuProcessesOn shares
 * through the host. Both functions return an empty list unless `enabled` is exactly "true", and
 * neither returns an error. The checks are a process count that is always "ok" and a health check
 * that warns when any process's stat state is "Z". The metrics are the process count under two
 * names, summed CPU seconds and summed resident memory.
 */
#include <cmath>

#include "collectors/virt/virt.h"

namespace tamro::collectors {
core::Result<std::vector<core::CheckResult>> CollectQEMUChecks(const core::Context&, core::Time t,
                                                               const config::CollectorRaw& settings,
                                                               const VirtHost& host) {
  if (settings.enabled != "true") return std::vector<core::CheckResult>{};
  // Holds the list when host.qemuListing is unset; procs may then refer to it, so it must stay
  // alive while procs is used.
  std::vector<virtProcess> own;
  const auto& procs = qemuProcessesOn(host, own);
  size_t zombies = 0;
  // processState gives "" when stat cannot be read, so a process that exited since the listing
  // counts as healthy.
  for (const auto& p : procs)
    if (processState(host, p.PID) == "Z") ++zombies;

  core::Json running = core::Json::object();
  running["resource"] = "qemu";
  running["qemu_process_count"] = procs.size();
  // Copied before unhealthy_count is added, so health also carries resource and count; e.g. 3
  // processes with 1 zombie give {"resource":"qemu","qemu_process_count":3,"unhealthy_count":1}
  // and "warning".
  core::Json health = running;
  health["unhealthy_count"] = zombies;
  return std::vector<core::CheckResult>{
      {"pexil-agent", "qemu_processes_running", "ok", "Processos QEMU/KVM em execucao: " + std::to_string(procs.size()),
       std::move(running), t},
      zombies > 0
          ? core::CheckResult{"pexil-agent", "qemu_vm_process_health", "warning",
                              std::to_string(zombies) + " processo(s) QEMU em estado zumbi", std::move(health), t}
          : core::CheckResult{"pexil-agent", "qemu_vm_process_health", "ok",
                              "Processos QEMU sem sinais de zumbi/travamento", std::move(health), t},
  };
}

core::Result<std::vector<core::MetricSample>> CollectQEMUMetrics(const core::Context&, core::Time t,
                                                                 const config::CollectorRaw& settings,
                                                                 const VirtHost& host) {
  if (settings.enabled != "true") return std::vector<core::MetricSample>{};
  std::vector<virtProcess> own;
  const auto& procs = qemuProcessesOn(host, own);
  double cpuSeconds = 0, rssBytes = 0;
  for (const auto& p : procs) {
    // A process whose stat or status cannot be read adds nothing; e.g. 250 utime plus 150 stime
    // ticks add 4 seconds.
    if (auto ticks = procCPUTicks(host, p.PID)) cpuSeconds += *ticks / 100;  // clock ticks per second
    if (auto rss = procRSSBytes(host, p.PID)) rssBytes += static_cast<double>(*rss);
  }
  // Sums of kernel figures stay far below overflow; a fixture or a corrupt file must not break the report.
  if (!std::isfinite(cpuSeconds)) cpuSeconds = 0;
  const core::Json labels = {{"resource", "qemu"}};
  // The same count feeds both count metrics.
  const auto count = static_cast<double>(procs.size());
  return std::vector<core::MetricSample>{
      {"qemu_vm_processes_total", count, "count", labels, t},
      {"qemu_running_vms_detected", count, "count", labels, t},
      {"qemu_cpu_usage_total", cpuSeconds, "seconds", labels, t},
      {"qemu_memory_rss_total", rssBytes, "bytes", labels, t},
  };
}

}  // namespace tamro::collectors
