// The host snapshot as the backend receives it: metric samples and the host health checks.
#pragma once

#include <vector>

#include "core/records.h"
#include "collectors/host/host_snapshot.h"
#include "core/time.h"

namespace tamro::collectors {

// Which parts of the host report are switched on (the "cpu", "memory", "filesystem" and "host"
// collector entries); what is off is left out where it is produced.
struct HostSwitches {
  bool cpu = true;
  bool memory = true;
  bool filesystem = true;
  bool host = true;
};

// 25 host samples, nine per filesystem, ten per interface and, when the probe has a target, three
// gateway samples; every sample carries a labels object. Switched off: "cpu_usage_percent" (cpu),
// "memory_total_bytes", "memory_free_bytes", "memory_usage_percent" (memory),
// "filesystem_usage_percent" (filesystem), "host_uptime_seconds" (host).
std::vector<core::MetricSample> ToMetricSamples(const HostSnapshot& snapshot, core::Time observedAt,
                                                const HostSwitches& on = {});

// One "filesystem_usage" check per filesystem, then "cpu_usage" and "memory_usage", each left out
// when its switch is off.
std::vector<core::CheckResult> ToCheckResults(const HostSnapshot& snapshot, core::Time checkedAt,
                                              const HostSwitches& on = {});

}  // namespace tamro::collectors
