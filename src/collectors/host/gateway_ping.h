// Latency, loss and jitter towards the default gateway (or a configured target), measured with the
// system's ping.
#pragma once

#include <string>
#include <string_view>

#include "collectors/host/proc_files.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"

namespace tamro::collectors {

struct GatewayPingInfo {
  std::string Target;
  double LatencyMs = 0;
  double LossPercent = 0;
  double JitterMs = 0;
};

// First default route of <proc_root>/net/route, as a dotted IPv4 address.
// Errors: "open net route: %w", "default gateway not found".
core::Result<std::string> DetectDefaultGateway(const HostPaths& paths = {});

// Figures from ping's standard output: the mean of the "time=... ms" round trips, the mean absolute
// difference of consecutive ones, and the "N% packet loss" figure (100 when missing).
GatewayPingInfo parseGatewayPingOutput(std::string target, std::string_view output);

// The configured manual target (network_probe enabled "true", target_mode "manual", target_ip set),
// otherwise the default gateway. Without a target no probe runs and the gateway's error is returned;
// a ping that fails or exits non-zero gives 100 % loss.
core::Result<GatewayPingInfo> CollectGatewayPing(const core::Context& ctx, const config::CollectorRaw& settings,
                                                 const HostPaths& paths = {});

}  // namespace tamro::collectors
