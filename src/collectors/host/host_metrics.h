// The host snapshot as the backend receives it: metric samples and the host health checks.
#pragma once

#include <vector>

#include "core/records.h"
#include "collectors/host/host_snapshot.h"
#include "core/time.h"

namespace tamro::collectors {

// 25 host samples, nine per filesystem, ten per interface and, when the probe has a target, three
// gateway samples; every sample carries a labels object.
std::vector<core::MetricSample> ToMetricSamples(const HostSnapshot& snapshot, core::Time observedAt);

// One "filesystem_usage" check per filesystem, then "cpu_usage" and "memory_usage".
std::vector<core::CheckResult> ToCheckResults(const HostSnapshot& snapshot, core::Time checkedAt);

}  // namespace tamro::collectors
