/*
 * Works out service replica health and overlay network health from the node, service, task and
 * network lists. SwarmPlacement decides which nodes a service's placement constraints admit,
 * caching each answer by constraint list and narrowing the search with an index of "==" values
 * built on first use; computeSwarmServiceReplicaStatus joins that with the service's tasks to
 * count desired, running, failed, rejected and pending replicas. dockerSwarmServiceChecks logs and
 * emits one check per service not ignored. dockerSwarmOverlayChecks computes cluster figures once,
 * then judges each overlay network without peers by whether services use it and whether the
 * cluster shows impact.
 */
#include "collectors/swarm/swarm_services.h"

#include <fmt/format.h>

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/case_fold.h"
#include "core/strings.h"
#include "docker/text.h"
#include "runtime/log.h"

namespace tamro::collectors {
namespace {

using core::Json;

constexpr const char* kSource = "pexil-agent";

// Evidence objects are written with their keys in byte order at every depth.
core::CheckResult check(core::Time t, std::string name, std::string state, std::string output, Json evidence) {
  // The top level is sorted as the check is written out; what it holds is sorted here.
  for (auto& member : evidence) core::sort_keys_deep(member);
  return {kSource, std::move(name), std::move(state), std::move(output), std::move(evidence), t};
}

// Each entry becomes an object with node, task and state; the error key is written only for failed
// and rejected tasks, so pending entries never carry one.
Json entries(const std::vector<swarmTaskEntry>& v, bool withError) {
  Json a = Json::array();
  for (const auto& e : v) {
    Json o = {{"node_id", e.node_id}, {"task_id", e.task_id}, {"state", e.state}};
    if (withError) o["error"] = e.error;
    a.push_back(std::move(o));
  }
  return a;
}

// Tasks by the service that owns them, in the engine's order.
std::map<std::string_view, std::vector<const dockerTask*>> tasksByService(const std::vector<dockerTask>& tasks) {
  std::map<std::string_view, std::vector<const dockerTask*>> by;
  for (const auto& t : tasks) by[t.ServiceID].push_back(&t);
  return by;
}

// A service with no tasks gets a reference to a static empty list, so the returned reference stays
// valid after the call.
const std::vector<const dockerTask*>& tasksOf(const std::map<std::string_view, std::vector<const dockerTask*>>& by,
                                              const std::string& serviceID) {
  static const std::vector<const dockerTask*> none;
  const auto it = by.find(serviceID);
  return it == by.end() ? none : it->second;
}

}  // namespace

// Case-insensitive: a node whose state is "Ready" and whose availability is "active" is eligible;
// a down node, or a ready one that is drained or paused, is not.
bool nodeStateEligible(const dockerNode& node) {
  const auto avail = core::to_lower(node.Spec.Availability);
  return core::to_lower(node.Status.State) == "ready" && avail != "drain" && avail != "pause";
}

// Only role, hostname, ID and string-valued labels can be asked for, with the key matched exactly;
// any other key, or a label that is missing or not a string, has no value.
std::optional<std::string> constraintNodeValue(std::string_view key, const dockerNode& node) {
  if (key == "node.role") return node.Spec.Role;
  if (key == "node.hostname") return node.Description.Hostname;
  if (key == "node.id") return node.ID;
  constexpr std::string_view kLabels = "node.labels.";
  const auto& labels = node.Spec.Labels;
  if (key.starts_with(kLabels) && labels.is_object()) {
    const auto it = labels.find(std::string(key.substr(kLabels.size())));
    if (it != labels.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// "!=" is looked for before "==". Without either operator the expression admits every node. A
// missing value satisfies "!=" and fails "==". Values compare case-folded, so "node.labels.zone ==
// EU" admits a node labelled zone "eu", and "node.role != manager" admits a node with no role
// value.
bool nodeMatchesConstraint(std::string_view expression, const dockerNode& node) {
  const auto expr = core::trim_space(expression);
  std::string_view op = "!=";
  auto at = expr.find(op);
  if (at == std::string_view::npos) {
    op = "==";
    at = expr.find(op);
  }
  if (at == std::string_view::npos) return true;
  const bool negated = op == "!=";
  const auto value = constraintNodeValue(core::trim_space(expr.substr(0, at)), node);
  if (!value) return negated;
  return core::equal_simple_fold(*value, core::trim_space(expr.substr(at + op.size()))) != negated;
}

// Every constraint must admit the node; an empty list admits it.
bool nodeMatchesConstraints(const std::vector<std::string>& expressions, const dockerNode& node) {
  for (const auto& e : expressions)
    if (!nodeMatchesConstraint(e, node)) return false;
  return true;
}

std::vector<const dockerNode*> eligibleNodesForService(const std::vector<dockerNode>& nodes,
                                                       const std::vector<std::string>& constraints) {
  std::vector<const dockerNode*> out;
  for (const auto& n : nodes)
    if (nodeStateEligible(n) && nodeMatchesConstraints(constraints, n)) out.push_back(&n);
  return out;
}

// The task template's networks win; the service-level list is used only when the template names
// none.
const std::vector<docker::dockerNetworkAttachmentConfig>& serviceNetworks(const dockerService& service) {
  const auto& tmpl = service.Spec.TaskTemplate.Networks;
  return tmpl.empty() ? service.Spec.Networks : tmpl;
}

// Examples: desired 3 with 0 running is critical; desired 3 with 2 running is a warning; 4 running
// for 3 desired is ok; desired 0 is ok whatever runs.
std::pair<std::string, std::string> swarmServiceReplicaStatus::severityAndReason() const {
  if (desired >= 1 && running == 0) return {"critical", "all_replicas_down"};
  if (running < desired) return {"warning", "replicas_below_desired"};
  if (desired != 0) return {"ok", "replicas_ok"};
  return {"ok", "no_desired_replicas"};
}

// At most kMaxListedNodes names, then one "... N more" entry counted from total, not from names,
// because the eligible names are already cut at that cap while their count is not.
Json listedNodes(const std::vector<std::string>& names, size_t total) {
  Json list = Json::array();
  for (size_t i = 0; i < names.size() && i < kMaxListedNodes; ++i) list.push_back(names[i]);
  if (total > list.size()) list.push_back(fmt::format("... {} more", total - list.size()));
  return list;
}

namespace {

// Nodes between two looks at the context while a placement is worked out.
constexpr size_t kNodesPerContextCheck = 1024;

// The ID stands in for a hostname that is empty or only whitespace.
std::string nodeName(const dockerNode& n) {
  return core::trim_space(n.Description.Hostname).empty() ? n.ID : n.Description.Hostname;
}

// The constraints as one map key: their count, then each with its length.
std::string constraintsKey(const std::vector<std::string>& constraints) {
  // Length prefixes keep distinct lists apart: ["a:b"] gives "1:3:a:b" while ["a","b"] gives
  // "2:1:a:1:b". The same constraints in another order get their own key and are worked out
  // separately.
  std::string key = std::to_string(constraints.size());
  for (const auto& c : constraints) {
    key += ':';
    key += std::to_string(c.size());
    key += ':';
    key += c;
  }
  return key;
}

}  // namespace

// The nodes by each value a "==" constraint can ask for (folded), in the engine's order, and the
// results already worked out per list of constraints.
struct SwarmPlacement::Index {
  // byValue maps a constraint key such as "node.labels.zone" to folded values and then to node
  // indices in the engine's order; byID keeps views into the node IDs, so the nodes must outlive
  // the index.
  std::unordered_map<std::string, std::unordered_map<std::u32string, std::vector<uint32_t>>> byValue;
  std::unordered_map<std::string_view, std::vector<uint32_t>> byID;
  // Answers cached by constraintsKey; the map never erases, so references handed out by eligible
  // stay valid across later inserts.
  std::unordered_map<std::string, Eligible> results;
  bool built = false;

  // Role, hostname, ID and each string label are indexed under the same keys constraintNodeValue
  // understands, so a candidate list always holds every node that the constraint could admit.
  void build(const std::vector<dockerNode>& nodes) {
    built = true;
    for (uint32_t i = 0; i < nodes.size(); ++i) {
      const auto& n = nodes[i];
      byValue["node.role"][core::simple_fold_key(n.Spec.Role)].push_back(i);
      byValue["node.hostname"][core::simple_fold_key(n.Description.Hostname)].push_back(i);
      byValue["node.id"][core::simple_fold_key(n.ID)].push_back(i);
      if (n.Spec.Labels.is_object())
        for (const auto& [k, v] : n.Spec.Labels.items())
          if (v.is_string()) byValue["node.labels." + k][core::simple_fold_key(v.get_ref<const std::string&>())].push_back(i);
    }
  }

  // The nodes one constraint admits at most, when it names a value ("=="); nullptr when it does
  // not narrow the nodes. `none` is set when it admits no node at all.
  const std::vector<uint32_t>* candidates(std::string_view expression, bool& none) const {
    // Any "!=" gives no narrowing, since it admits nodes lacking the value. The returned list is
    // only a superset: each node in it is still checked against every constraint.
    const auto expr = core::trim_space(expression);
    if (expr.find("!=") != std::string_view::npos) return nullptr;
    const auto at = expr.find("==");
    if (at == std::string_view::npos) return nullptr;
    const auto key = core::trim_space(expr.substr(0, at));
    const auto values = byValue.find(std::string(key));
    // Matches nodeMatchesConstraint, where a missing value fails "==", so no node can pass.
    if (values == byValue.end()) {
      // A key no node has (or no known key at all) equals nothing.
      none = true;
      return nullptr;
    }
    const auto it = values->second.find(core::simple_fold_key(core::trim_space(expr.substr(at + 2))));
    if (it == values->second.end()) {
      none = true;
      return nullptr;
    }
    return &it->second;
  }
};

SwarmPlacement::SwarmPlacement(const std::vector<dockerNode>& nodes, const core::Context& ctx)
    : nodes_(nodes), ctx_(ctx), index_(std::make_unique<Index>()) {
  // Readiness is worked out once per node, and byID is filled here rather than lazily because
  // eligibleID is const and cannot build the index.
  stateEligible_.reserve(nodes.size());
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    stateEligible_.push_back(nodeStateEligible(nodes[i]));
    index_->byID[nodes[i].ID].push_back(i);
  }
}

SwarmPlacement::~SwarmPlacement() = default;

// Returns a reference into the cache, so repeated services with the same constraints cost one map
// lookup.
const SwarmPlacement::Eligible& SwarmPlacement::eligible(const std::vector<std::string>& constraints) {
  auto key = constraintsKey(constraints);
  if (auto it = index_->results.find(key); it != index_->results.end()) return it->second;
  Eligible e;
  // The narrowest "==" constraint gives the nodes to look at; without one, every node.
  const std::vector<uint32_t>* narrowest = nullptr;
  bool none = false;
  // The value index is built only when some service has constraints; without any, every node is
  // scanned directly.
  if (!constraints.empty() && !index_->built) index_->build(nodes_);
  for (const auto& c : constraints) {
    const auto* list = index_->candidates(c, none);
    // A constraint that admits nothing ends the search with a count of 0.
    if (none) break;
    // The shortest list wins: with "node.role==manager" matching 3 nodes and "node.hostname==a"
    // matching 1, only that one node is examined.
    if (list && (!narrowest || list->size() < narrowest->size())) narrowest = list;
  }
  const auto consider = [&](uint32_t i) {
    if (!stateEligible_[i] || !nodeMatchesConstraints(constraints, nodes_[i])) return;
    // Every admitted node is counted, but names stop at kMaxListedNodes.
    if (++e.count <= kMaxListedNodes) e.names.push_back(nodeName(nodes_[i]));
  };
  if (!none) {
    const size_t n = narrowest ? narrowest->size() : nodes_.size();
    for (size_t k = 0; k < n; ++k) {
      // The context is looked at after nodes 1023, 2047 and so on; a stop leaves a partial answer,
      // which is cached like a complete one.
      if (k % kNodesPerContextCheck == kNodesPerContextCheck - 1 && ctx_.done()) break;
      consider(narrowest ? (*narrowest)[k] : static_cast<uint32_t>(k));
    }
  }
  return index_->results.emplace(std::move(key), std::move(e)).first->second;
}

// Answers for one running task of a global service; an ID no node has is not eligible, and when
// several nodes share an ID any eligible one suffices.
bool SwarmPlacement::eligibleID(std::string_view nodeID, const std::vector<std::string>& constraints) const {
  const auto it = index_->byID.find(nodeID);
  if (it == index_->byID.end()) return false;
  for (const uint32_t i : it->second)
    if (stateEligible_[i] && nodeMatchesConstraints(constraints, nodes_[i])) return true;
  return false;
}

swarmServiceReplicaStatus computeSwarmServiceReplicaStatus(const std::vector<const dockerTask*>& tasks,
                                                           const std::vector<dockerNode>& nodes,
                                                           const dockerService& service) {
  // A fresh placement, so nothing is cached across calls.
  SwarmPlacement placement(nodes);
  return computeSwarmServiceReplicaStatus(tasks, placement, service);
}

swarmServiceReplicaStatus computeSwarmServiceReplicaStatus(const std::vector<const dockerTask*>& tasks,
                                                           SwarmPlacement& placement, const dockerService& service) {
  swarmServiceReplicaStatus s;
  s.constraints = service.Spec.TaskTemplate.Placement.Constraints;
  const auto& eligible = placement.eligible(s.constraints);
  s.eligibleCount = eligible.count;
  s.eligibleNodeNames = eligible.names;
  const auto& replicated = service.Spec.Mode.Replicated;
  const bool global = !replicated;
  s.mode = global ? "global" : "replicated";
  // A global service wants one replica per eligible node; a replicated one wants its configured
  // Replicas.
  s.desired = global ? s.eligibleCount : replicated->Replicas;

  for (const auto* t : tasks) {
    const auto state = core::to_lower(t->Status.State);
    if (state == "running") {
      // A global service's running task on a node it would not be placed on now (drained, down or
      // outside the constraints) is not counted toward its desired replicas.
      if (global && !placement.eligibleID(t->NodeID, s.constraints)) continue;
      ++s.running;
      // Tasks without a node ID still count as running but add no node, so runningNodes can be
      // shorter than running.
      if (!t->NodeID.empty()) s.runningNodes.push_back(t->NodeID);
    } else if (state == "failed" || state == "rejected") {
      // Err is preferred over Message when it is not blank; lastError ends as the last non-empty
      // error in task order.
      std::string err = !core::trim_space(t->Status.Err).empty()       ? t->Status.Err
                        : !core::trim_space(t->Status.Message).empty() ? t->Status.Message
                                                                       : "";
      if (!err.empty()) s.lastError = err;
      auto& list = state == "failed" ? s.failedTasks : s.rejectedTasks;
      ++(state == "failed" ? s.failed : s.rejected);
      list.push_back({t->NodeID, t->ID, t->Status.State, std::move(err)});
    } else if (state == "pending" || state == "assigned" || state == "accepted" || state == "preparing" ||
               state == "starting") {
      ++s.pending;
      s.pendingTasks.push_back({t->NodeID, t->ID, t->Status.State, ""});
    }
  }
  return s;
}

std::vector<core::CheckResult> dockerSwarmServiceChecks(core::Time t, const std::vector<dockerService>& services,
                                                        const std::vector<dockerTask>& tasks,
                                                        const std::vector<dockerNode>& nodes,
                                                        const config::CollectorRaw& settings) {
  // Runs with the background context, so the loop is never cut short.
  return dockerSwarmServiceChecks(core::Context::background(), t, services, tasks, nodes, settings);
}

std::vector<core::CheckResult> dockerSwarmServiceChecks(const core::Context& ctx, core::Time t,
                                                        const std::vector<dockerService>& services,
                                                        const std::vector<dockerTask>& tasks,
                                                        const std::vector<dockerNode>& nodes,
                                                        const config::CollectorRaw& settings) {
  const auto byService = tasksByService(tasks);
  SwarmPlacement placement(nodes, ctx);
  std::vector<core::CheckResult> out;
  for (const auto& svc : services) {
    // A stop returns the checks built so far.
    if (ctx.done()) break;
    const auto& name = svc.Spec.Name;
    if (docker::containsString(settings.ignored_services, name)) continue;
    const auto s = computeSwarmServiceReplicaStatus(tasksOf(byService, svc.ID), placement, svc);
    auto [state, reason] = s.severityAndReason();
    // No constraints are written as null rather than an empty array.
    const Json constraints = s.constraints.empty() ? Json() : Json(s.constraints);
    const Json eligibleNames = listedNodes(s.eligibleNodeNames, s.eligibleCount);

    runtime::Info("swarm_service_eligible_nodes_calculated",
               {{"service_name", name}, {"service_mode", s.mode}, {"placement_constraints", constraints},
                {"eligible_nodes_count", s.eligibleCount}, {"eligible_nodes", eligibleNames}});
    runtime::Info("swarm_service_replica_check",
               {{"service_name", name}, {"service_mode", s.mode}, {"desired_replicas", s.desired},
                {"running_replicas", s.running}, {"failed_tasks", s.failed}, {"rejected_tasks", s.rejected},
                {"pending_tasks", s.pending}, {"reason", reason}});
    std::string output;
    if (state == "ok") {
      output = fmt::format("Servico {} ({}) operacional com {}/{} replicas em {} node(s) elegivel(is)", name, s.mode,
                           s.running, s.desired, s.eligibleCount);
      runtime::Info("swarm_service_replica_ok", {{"service_name", name}, {"service_mode", s.mode},
                                              {"desired_replicas", s.desired}, {"running_replicas", s.running}});
    } else {
      output = fmt::format("Servico Docker Swarm com replicas divergentes: {} ({}) {}/{} - {}", name, s.mode,
                           s.running, s.desired, reason);
      runtime::Info("swarm_service_replica_mismatch",
                 {{"service_name", name}, {"service_mode", s.mode}, {"desired_replicas", s.desired},
                  {"running_replicas", s.running}, {"reason", reason}, {"eligible_nodes_count", s.eligibleCount},
                  {"placement_constraints", constraints}, {"failed_tasks", s.failed},
                  {"rejected_tasks", s.rejected}, {"pending_tasks", s.pending}});
    }

    Json networks = Json::array();
    for (const auto& n : serviceNetworks(svc)) networks.push_back(n.Target);
    Json ports = Json::array();
    for (const auto& p : svc.Endpoint.Ports)
      if (p.PublishedPort > 0) ports.push_back(p.PublishedPort);
    Json ev = Json::object();
    ev["resource"] = name;
    ev["service_name"] = name;
    ev["service_id"] = svc.ID;
    ev["service_mode"] = s.mode;
    // The same figures are written under two key names each, here and for the replica counts
    // below.
    ev["mode"] = s.mode;
    ev["image"] = svc.Spec.TaskTemplate.ContainerSpec.Image;
    ev["desired_replicas"] = s.desired;
    ev["replicas_desired"] = s.desired;
    ev["running_replicas"] = s.running;
    ev["replicas_running"] = s.running;
    ev["replicas_failed"] = s.failed;
    ev["replicas_pending"] = s.pending;
    ev["replicas_rejected"] = s.rejected;
    ev["eligible_nodes_count"] = s.eligibleCount;
    ev["eligible_nodes"] = eligibleNames;
    ev["placement_constraints"] = constraints;
    // A global service runs on every eligible node: its list is cut as the eligible one is.
    ev["nodes_running"] = listedNodes(s.runningNodes, s.runningNodes.size());
    ev["failed_tasks"] = entries(s.failedTasks, true);
    ev["rejected_tasks"] = entries(s.rejectedTasks, true);
    ev["pending_tasks"] = entries(s.pendingTasks, false);
    ev["reason"] = reason;
    ev["last_error"] = s.lastError;
    // Empty when the service has no update in progress or on record.
    ev["update_status"] = svc.UpdateStatus ? svc.UpdateStatus->State : "";
    ev["networks"] = std::move(networks);
    ev["ports"] = std::move(ports);
    out.push_back(check(t, "docker_swarm_service", std::move(state), std::move(output), std::move(ev)));
  }
  return out;
}

// Either the engine's ingress flag or the name "ingress" marks it.
bool isIngressNetwork(const dockerNetwork& n) { return n.Ingress || n.Name == "ingress"; }

// Only swarm-scoped overlay networks not in ignored_networks are judged. When the ingress network
// was already reported missing or failed to inspect, ingress networks are skipped so ingress is
// not reported twice.
bool overlayNetworkChecked(const dockerNetwork& n, bool ingressReported, const config::CollectorRaw& settings) {
  if (n.Driver != "overlay" || n.Scope != "swarm" || docker::containsString(settings.ignored_networks, n.Name))
    return false;
  return !(ingressReported && isIngressNetwork(n));
}

// Builds the target set on each call; callers checking many networks should build it once with
// attachedNetworkTargets.
bool overlayNetworkInUse(const dockerNetwork& n, const std::vector<dockerService>& services) {
  const auto targets = attachedNetworkTargets(services);
  return targets.contains(n.Id) || targets.contains(n.Name);
}

// Views into the services' attachment targets, valid only while the services live.
std::unordered_set<std::string_view> attachedNetworkTargets(const std::vector<dockerService>& services) {
  std::unordered_set<std::string_view> targets;
  for (const auto& svc : services)
    for (const auto& a : serviceNetworks(svc)) targets.insert(a.Target);
  return targets;
}

std::vector<core::CheckResult> dockerSwarmOverlayChecks(const core::Context& ctx, core::Time t,
                                                        const std::vector<dockerNetwork>& networks,
                                                        const std::vector<dockerNode>& nodes,
                                                        const std::vector<dockerService>& services,
                                                        const std::vector<dockerTask>& tasks, bool ingressMissing,
                                                        bool ingressInspectFailed,
                                                        const config::CollectorRaw& settings) {
  // Cluster figures, the evidence every overlay check carries.
  int64_t total = 0, ready = 0, down = 0, managers = 0, reachable = 0;
  bool leader = false;
  for (const auto& n : nodes) {
    ++total;
    const auto state = core::to_lower(n.Status.State);
    if (state == "ready") ++ready;
    if (state == "down" || state == "disconnected") ++down;
    if (core::to_lower(n.Spec.Role) != "manager") continue;
    ++managers;
    const auto& ms = n.ManagerStatus;
    if (ms && (ms->Leader || core::equal_simple_fold(ms->Reachability, "reachable"))) ++reachable;
    if (ms && ms->Leader) leader = true;
  }
  // As in the quorum check, a strict majority plus a leader; managers without ManagerStatus only
  // add to the count. With no managers, 0 is below the 1 required, so quorum fails and counts as
  // cluster impact.
  const bool quorumOK = reachable >= managers / 2 + 1 && leader;
  const auto byService = tasksByService(tasks);
  int64_t mismatched = 0;
  {
    // The placement lives in this block only, so its index is dropped before the networks are
    // judged.
    SwarmPlacement placement(nodes, ctx);
    for (const auto& svc : services) {
      // Unlike the service checks, a stop here yields no overlay checks at all.
      if (ctx.done()) return {};
      const auto s = computeSwarmServiceReplicaStatus(tasksOf(byService, svc.ID), placement, svc);
      // Counts every service below its desired replicas, ignored services included, since
      // ignored_services is not consulted here.
      if (s.running < s.desired) ++mismatched;
    }
  }
  int64_t failedTasks = 0;
  // Failed and rejected tasks of every service count toward impact.
  for (const auto& task : tasks) {
    const auto state = core::to_lower(task.Status.State);
    if (state == "failed" || state == "rejected") ++failedTasks;
  }
  const bool clusterImpact = down > 0 || !quorumOK || mismatched > 0 || failedTasks > 0;

  // The services attached to each network name or ID, once, rather than per network.
  std::unordered_map<std::string_view, std::vector<const dockerService*>> byTarget;
  for (const auto& svc : services) {
    const auto& attached = serviceNetworks(svc);
    for (size_t i = 0; i < attached.size(); ++i) {
      // A service naming the same network twice is attached once.
      bool seen = false;
      // The earlier targets are scanned directly; attachment lists are short.
      for (size_t j = 0; j < i && !seen; ++j) seen = attached[j].Target == attached[i].Target;
      if (!seen) byTarget[attached[i].Target].push_back(&svc);
    }
  }

  // n is null only for the stand-alone ingress check, which then reports driver overlay, scope
  // swarm and ingress true.
  const auto evidence = [&](const std::string& name, const dockerNetwork* n, size_t peers, size_t svcs, size_t tsks,
                            std::string_view reason) {
    Json ev = Json::object();
    ev["resource"] = name;
    ev["network"] = name;
    ev["driver"] = n ? n->Driver : "overlay";
    ev["scope"] = n ? n->Scope : "swarm";
    ev["ingress"] = n ? isIngressNetwork(*n) : true;
    ev["peers_count"] = peers;
    ev["peers_count_val"] = peers;
    ev["ingress_missing"] = ingressMissing;
    ev["inspect_failed"] = ingressInspectFailed;
    ev["services_attached_count"] = svcs;
    ev["tasks_attached_count"] = tsks;
    ev["nodes_total"] = total;
    ev["nodes_ready"] = ready;
    ev["nodes_down"] = down;
    ev["managers_reachable"] = reachable;
    ev["quorum_ok"] = quorumOK;
    ev["services_with_replica_mismatch"] = mismatched;
    ev["tasks_failed_count"] = failedTasks;
    ev["correlation_reason"] = reason;
    return ev;
  };

  std::vector<core::CheckResult> out;
  // The stand-alone ingress check is critical and named "ingress", whether the network is missing
  // or its inspect failed.
  if (ingressMissing || ingressInspectFailed) {
    const bool missing = ingressMissing;
    auto output = missing ? "Docker Swarm ingress network ausente" : "Falha ao inspecionar Docker Swarm ingress network";
    auto reason = missing ? "Rede ingress nao encontrada no Swarm" : "Inspect individual da rede ingress falhou";
    out.push_back(check(t, "docker_swarm_overlay_network", "critical", output,
                        evidence("ingress", nullptr, 0, 0, 0, reason)));
  }
  for (const auto& n : networks) {
    if (ctx.done()) return {};
    if (!overlayNetworkChecked(n, ingressMissing || ingressInspectFailed, settings)) continue;
    const bool ingress = isIngressNetwork(n);
    // Services attached by the network's ID or by its name, each once.
    std::unordered_set<const dockerService*> attachedServices;
    std::unordered_set<std::string_view> attachedIDs;
    // A network can be named by its ID or its name; the set keeps a service found both ways from
    // being counted twice, and its tasks are then counted once per service.
    for (const auto& target : {std::string_view(n.Id), std::string_view(n.Name)}) {
      if (const auto it = byTarget.find(target); it != byTarget.end())
        for (const auto* svc : it->second)
          if (attachedServices.insert(svc).second) attachedIDs.insert(svc->ID);
    }
    const size_t svcs = attachedServices.size();
    size_t tsks = 0;
    for (const auto& id : attachedIDs)
      if (const auto it = byService.find(id); it != byService.end()) tsks += it->second.size();
    const bool attached = svcs > 0 || tsks > 0;

    std::string state = "ok";
    std::string_view reason = "Overlay network saudavel";
    // An ingress without peers is a warning when nothing uses it, critical only when the cluster
    // also shows down nodes, lost quorum, replica mismatches or failed tasks, and a warning
    // otherwise.
    if (n.Peers.empty() && ingress) {
      if (!attached) {
        state = "warning";
        reason = "Ingress network sem peers detectados, mas nenhum servico ou task esta associado a ela.";
      } else if (clusterImpact) {
        state = "critical";
        reason = "Ingress network com zero peers e evidencias de impacto encontradas no cluster (nodes offline, "
                 "replicas divergentes, quorum em risco ou tasks falhas).";
      } else {
        state = "warning";
        reason = "Ingress network sem peers detectados. Necessita validacao, mas ainda sem impacto confirmado por "
                 "outras evidencias no cluster.";
      }
    } else if (n.Peers.empty() && attached) {
      state = "warning";
      reason = "Overlay network sem peers detectados e com servicos/tasks associados.";
    }
    auto output = state == "ok" ? fmt::format("Overlay network {} com {} peers", n.Name, n.Peers.size())
                                : fmt::format("Overlay network {} com {} peers - {}", n.Name, n.Peers.size(), reason);
    out.push_back(check(t, "docker_swarm_overlay_network", std::move(state), std::move(output),
                        evidence(n.Name, &n, n.Peers.size(), svcs, tsks, reason)));
  }
  return out;
}

}  // namespace tamro::collectors
