// The Docker Swarm collector: from a manager node, every node's state, the managers' quorum, each
// service's replicas and the overlay networks, as check results.
#pragma once

#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/records.h"
#include "core/time.h"
#include "docker/requester.h"
#include "docker/swarm_records.h"

namespace tamro::collectors {

// One "docker_swarm_node" check per node whose host name is not in `ignored_nodes`.
std::vector<core::CheckResult> dockerSwarmNodeChecks(core::Time t, const std::vector<docker::dockerNode>& nodes,
                                                     const config::CollectorRaw& settings);

// The "docker_swarm_quorum" check over every manager.
core::CheckResult dockerSwarmQuorumCheck(core::Time t, const std::vector<docker::dockerNode>& nodes,
                                         const config::CollectorRaw& settings);

// The collection proper, on any engine. A failed /info is the one "docker_swarm_cluster" check; a
// failed node, service or task list is reported by one such check too, and the checks that would
// have been computed from that list are left out (an empty list would read as an empty cluster).
std::vector<core::CheckResult> collectDockerSwarm(const core::Context& ctx, core::Time t, docker::Requester& engine,
                                                  const config::CollectorRaw& settings);

// Nothing unless `enabled` is exactly "true"; otherwise collectDockerSwarm on a client of the
// `socket` setting, dropped when the collection ends. Never fails.
core::Result<std::vector<core::CheckResult>> CollectDockerSwarm(const core::Context& ctx, core::Time t,
                                                                const config::CollectorRaw& settings);

}  // namespace tamro::collectors
