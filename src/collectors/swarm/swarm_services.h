// Swarm services and overlay networks: whether each service has the replicas it asks for on the
// nodes its placement constraints allow, and whether an overlay network without peers is harmless or
// a sign of trouble elsewhere in the cluster.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/records.h"
#include "core/time.h"
#include "docker/swarm_records.h"

namespace tamro::collectors {

using docker::dockerNetwork;
using docker::dockerNode;
using docker::dockerService;
using docker::dockerTask;

// Lower-cased state "ready", and availability neither "drain" nor "pause".
bool nodeStateEligible(const dockerNode& node);
// node.role, node.hostname, node.id and node.labels.<name> (found only when the label exists);
// any other key is not found. Keys are compared exactly.
std::optional<std::string> constraintNodeValue(std::string_view key, const dockerNode& node);
// "key==value" or "key!=value" ("!=" wins when both appear), values compared under case folding; an
// expression without an operator matches every node; an unknown key never equals anything.
bool nodeMatchesConstraint(std::string_view expression, const dockerNode& node);
bool nodeMatchesConstraints(const std::vector<std::string>& expressions, const dockerNode& node);
// The state-eligible nodes matching every constraint, in the engine's order.
std::vector<const dockerNode*> eligibleNodesForService(const std::vector<dockerNode>& nodes,
                                                       const std::vector<std::string>& constraints);

// Node names listed in a service's evidence and log lines at most; a longer list keeps its first
// names and ends with a marker saying how many more there are ("... 1480 more"), beside its count.
inline constexpr size_t kMaxListedNodes = 20;
// The list as evidence and log lines carry it: at most kMaxListedNodes names, then the marker.
core::Json listedNodes(const std::vector<std::string>& names, size_t total);

// Where services may run, worked out once per pass: node attributes are read once, nodes are
// indexed by their "==" constraint values, and services with the same constraints share one result,
// so a pass costs about nodes plus services, not their product.
class SwarmPlacement {
 public:
  struct Eligible {
    size_t count = 0;
    std::vector<std::string> names;  // the first kMaxListedNodes, engine order: host name, else ID
  };

  explicit SwarmPlacement(const std::vector<dockerNode>& nodes, const core::Context& ctx = core::Context::background());
  SwarmPlacement(const SwarmPlacement&) = delete;
  SwarmPlacement& operator=(const SwarmPlacement&) = delete;
  ~SwarmPlacement();

  // The eligible nodes for a list of constraints (eligibleNodesForService, counted). Stops early,
  // with what it has, once the context is done.
  const Eligible& eligible(const std::vector<std::string>& constraints);
  // Whether a node with this ID is eligible for the constraints.
  bool eligibleID(std::string_view nodeID, const std::vector<std::string>& constraints) const;

 private:
  struct Index;
  const std::vector<dockerNode>& nodes_;
  core::Context ctx_;
  std::vector<bool> stateEligible_;
  std::unique_ptr<Index> index_;
};

// The networks a service is attached to: those of its task template, or of the older Spec.Networks
// when the template names none.
const std::vector<docker::dockerNetworkAttachmentConfig>& serviceNetworks(const dockerService& service);

struct swarmTaskEntry {
  std::string node_id;
  std::string task_id;
  std::string state;
  std::string error;  // failed and rejected entries only
};

struct swarmServiceReplicaStatus {
  std::string mode;  // "replicated" or "global"
  uint64_t desired = 0;
  uint64_t running = 0;
  uint64_t failed = 0;
  uint64_t rejected = 0;
  uint64_t pending = 0;
  std::vector<swarmTaskEntry> failedTasks;
  std::vector<swarmTaskEntry> rejectedTasks;
  std::vector<swarmTaskEntry> pendingTasks;
  std::vector<std::string> runningNodes;
  size_t eligibleCount = 0;
  std::vector<std::string> eligibleNodeNames;  // the first kMaxListedNodes of them
  std::vector<std::string> constraints;
  std::string lastError;

  // {state, reason}: "critical"/"all_replicas_down", "warning"/"replicas_below_desired",
  // "ok"/"replicas_ok" or "ok"/"no_desired_replicas".
  std::pair<std::string, std::string> severityAndReason() const;
};

swarmServiceReplicaStatus computeSwarmServiceReplicaStatus(const std::vector<const dockerTask*>& tasks,
                                                           const std::vector<dockerNode>& nodes,
                                                           const dockerService& service);
// The same on a pass's placement (built over all nodes).
swarmServiceReplicaStatus computeSwarmServiceReplicaStatus(const std::vector<const dockerTask*>& tasks,
                                                           SwarmPlacement& placement, const dockerService& service);

// One "docker_swarm_service" check per service not in `ignored_services`, in the engine's order.
std::vector<core::CheckResult> dockerSwarmServiceChecks(core::Time t, const std::vector<dockerService>& services,
                                                        const std::vector<dockerTask>& tasks,
                                                        const std::vector<dockerNode>& nodes,
                                                        const config::CollectorRaw& settings);
// The same, stopping (with the checks made so far) once the context is done.
std::vector<core::CheckResult> dockerSwarmServiceChecks(const core::Context& ctx, core::Time t,
                                                        const std::vector<dockerService>& services,
                                                        const std::vector<dockerTask>& tasks,
                                                        const std::vector<dockerNode>& nodes,
                                                        const config::CollectorRaw& settings);

// Its Ingress flag, or the name "ingress".
bool isIngressNetwork(const dockerNetwork& n);

// The overlay networks of Swarm scope the overlay checks look at: not ignored, and not the ingress
// when that was reported missing or not inspectable.
bool overlayNetworkChecked(const dockerNetwork& n, bool ingressReported, const config::CollectorRaw& settings);
// Whether some service (or a task of one) is attached to the network, by its ID or name.
bool overlayNetworkInUse(const dockerNetwork& n, const std::vector<dockerService>& services);
// The network names and IDs some service is attached to (views into the services).
std::unordered_set<std::string_view> attachedNetworkTargets(const std::vector<dockerService>& services);

// "docker_swarm_overlay_network" checks: the missing or uninspectable ingress first (when so), then
// one per checked overlay network in list order; a done context stops it with the checks made so far.
std::vector<core::CheckResult> dockerSwarmOverlayChecks(const core::Context& ctx, core::Time t,
                                                        const std::vector<dockerNetwork>& networks,
                                                        const std::vector<dockerNode>& nodes,
                                                        const std::vector<dockerService>& services,
                                                        const std::vector<dockerTask>& tasks, bool ingressMissing,
                                                        bool ingressInspectFailed,
                                                        const config::CollectorRaw& settings);

}  // namespace tamro::collectors
