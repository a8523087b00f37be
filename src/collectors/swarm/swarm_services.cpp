#include "collectors/swarm/swarm_services.h"

#include <fmt/format.h>

#include <map>
#include <unordered_set>

#include "core/case_fold.h"
#include "core/strings.h"
#include "docker/text.h"
#include "host/log.h"

namespace tamro::collectors {
namespace {

using core::Json;

constexpr const char* kSource = "pexil-agent";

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

const std::vector<const dockerTask*>& tasksOf(const std::map<std::string_view, std::vector<const dockerTask*>>& by,
                                              const std::string& serviceID) {
  static const std::vector<const dockerTask*> none;
  const auto it = by.find(serviceID);
  return it == by.end() ? none : it->second;
}

}  // namespace

bool nodeStateEligible(const dockerNode& node) {
  const auto avail = core::to_lower(node.Spec.Availability);
  return core::to_lower(node.Status.State) == "ready" && avail != "drain" && avail != "pause";
}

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

const std::vector<docker::dockerNetworkAttachmentConfig>& serviceNetworks(const dockerService& service) {
  const auto& tmpl = service.Spec.TaskTemplate.Networks;
  return tmpl.empty() ? service.Spec.Networks : tmpl;
}

std::pair<std::string, std::string> swarmServiceReplicaStatus::severityAndReason() const {
  if (desired >= 1 && running == 0) return {"critical", "all_replicas_down"};
  if (running < desired) return {"warning", "replicas_below_desired"};
  if (desired != 0) return {"ok", "replicas_ok"};
  return {"ok", "no_desired_replicas"};
}

swarmServiceReplicaStatus computeSwarmServiceReplicaStatus(const std::vector<const dockerTask*>& tasks,
                                                           const std::vector<dockerNode>& nodes,
                                                           const dockerService& service) {
  swarmServiceReplicaStatus s;
  s.constraints = service.Spec.TaskTemplate.Placement.Constraints;
  s.eligibleNodes = eligibleNodesForService(nodes, s.constraints);
  std::unordered_set<std::string_view> eligibleIDs;
  for (const auto* n : s.eligibleNodes) {
    eligibleIDs.insert(n->ID);
    s.eligibleNodeNames.push_back(core::trim_space(n->Description.Hostname).empty() ? n->ID : n->Description.Hostname);
  }
  const auto& replicated = service.Spec.Mode.Replicated;
  const bool global = !replicated;
  s.mode = global ? "global" : "replicated";
  s.desired = global ? s.eligibleNodes.size() : replicated->Replicas;

  for (const auto* t : tasks) {
    const auto state = core::to_lower(t->Status.State);
    if (state == "running") {
      if (global && !eligibleIDs.contains(t->NodeID)) continue;
      ++s.running;
      if (!t->NodeID.empty()) s.runningNodes.push_back(t->NodeID);
    } else if (state == "failed" || state == "rejected") {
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
  const auto byService = tasksByService(tasks);
  std::vector<core::CheckResult> out;
  for (const auto& svc : services) {
    const auto& name = svc.Spec.Name;
    if (docker::containsString(settings.ignored_services, name)) continue;
    const auto s = computeSwarmServiceReplicaStatus(tasksOf(byService, svc.ID), nodes, svc);
    auto [state, reason] = s.severityAndReason();
    const Json constraints = s.constraints.empty() ? Json() : Json(s.constraints);

    host::Info("swarm_service_eligible_nodes_calculated",
               {{"service_name", name}, {"service_mode", s.mode}, {"placement_constraints", constraints},
                {"eligible_nodes_count", s.eligibleNodes.size()}, {"eligible_nodes", Json(s.eligibleNodeNames)}});
    host::Info("swarm_service_replica_check",
               {{"service_name", name}, {"service_mode", s.mode}, {"desired_replicas", s.desired},
                {"running_replicas", s.running}, {"failed_tasks", s.failed}, {"rejected_tasks", s.rejected},
                {"pending_tasks", s.pending}, {"reason", reason}});
    std::string output;
    if (state == "ok") {
      output = fmt::format("Servico {} ({}) operacional com {}/{} replicas em {} node(s) elegivel(is)", name, s.mode,
                           s.running, s.desired, s.eligibleNodes.size());
      host::Info("swarm_service_replica_ok", {{"service_name", name}, {"service_mode", s.mode},
                                              {"desired_replicas", s.desired}, {"running_replicas", s.running}});
    } else {
      output = fmt::format("Servico Docker Swarm com replicas divergentes: {} ({}) {}/{} - {}", name, s.mode,
                           s.running, s.desired, reason);
      host::Info("swarm_service_replica_mismatch",
                 {{"service_name", name}, {"service_mode", s.mode}, {"desired_replicas", s.desired},
                  {"running_replicas", s.running}, {"reason", reason}, {"eligible_nodes_count", s.eligibleNodes.size()},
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
    ev["mode"] = s.mode;
    ev["image"] = svc.Spec.TaskTemplate.ContainerSpec.Image;
    ev["desired_replicas"] = s.desired;
    ev["replicas_desired"] = s.desired;
    ev["running_replicas"] = s.running;
    ev["replicas_running"] = s.running;
    ev["replicas_failed"] = s.failed;
    ev["replicas_pending"] = s.pending;
    ev["replicas_rejected"] = s.rejected;
    ev["eligible_nodes_count"] = s.eligibleNodes.size();
    ev["eligible_nodes"] = Json(s.eligibleNodeNames);
    ev["placement_constraints"] = constraints;
    ev["nodes_running"] = Json(s.runningNodes);
    ev["failed_tasks"] = entries(s.failedTasks, true);
    ev["rejected_tasks"] = entries(s.rejectedTasks, true);
    ev["pending_tasks"] = entries(s.pendingTasks, false);
    ev["reason"] = reason;
    ev["last_error"] = s.lastError;
    ev["update_status"] = svc.UpdateStatus ? svc.UpdateStatus->State : "";
    ev["networks"] = std::move(networks);
    ev["ports"] = std::move(ports);
    out.push_back({kSource, "docker_swarm_service", std::move(state), std::move(output), std::move(ev), t});
  }
  return out;
}

bool isIngressNetwork(const dockerNetwork& n) { return n.Ingress || n.Name == "ingress"; }

bool overlayNetworkChecked(const dockerNetwork& n, bool ingressReported, const config::CollectorRaw& settings) {
  if (n.Driver != "overlay" || n.Scope != "swarm" || docker::containsString(settings.ignored_networks, n.Name))
    return false;
  return !(ingressReported && isIngressNetwork(n));
}

namespace {

size_t servicesAttached(const dockerNetwork& n, const std::vector<dockerService>& services,
                        std::unordered_set<std::string_view>* ids = nullptr) {
  size_t count = 0;
  for (const auto& svc : services) {
    for (const auto& a : serviceNetworks(svc)) {
      if (a.Target == n.Id || a.Target == n.Name) {
        ++count;
        if (ids) ids->insert(svc.ID);
        break;
      }
    }
  }
  return count;
}

}  // namespace

bool overlayNetworkInUse(const dockerNetwork& n, const std::vector<dockerService>& services) {
  return servicesAttached(n, services) > 0;
}

std::vector<core::CheckResult> dockerSwarmOverlayChecks(core::Time t, const std::vector<dockerNetwork>& networks,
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
  const bool quorumOK = reachable >= managers / 2 + 1 && leader;
  const auto byService = tasksByService(tasks);
  int64_t mismatched = 0;
  for (const auto& svc : services) {
    const auto s = computeSwarmServiceReplicaStatus(tasksOf(byService, svc.ID), nodes, svc);
    if (s.running < s.desired) ++mismatched;
  }
  int64_t failedTasks = 0;
  for (const auto& task : tasks) {
    const auto state = core::to_lower(task.Status.State);
    if (state == "failed" || state == "rejected") ++failedTasks;
  }
  const bool clusterImpact = down > 0 || !quorumOK || mismatched > 0 || failedTasks > 0;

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
  if (ingressMissing || ingressInspectFailed) {
    const bool missing = ingressMissing;
    auto output = missing ? "Docker Swarm ingress network ausente" : "Falha ao inspecionar Docker Swarm ingress network";
    auto reason = missing ? "Rede ingress nao encontrada no Swarm" : "Inspect individual da rede ingress falhou";
    out.push_back({kSource, "docker_swarm_overlay_network", "critical", output,
                   evidence("ingress", nullptr, 0, 0, 0, reason), t});
  }
  for (const auto& n : networks) {
    if (!overlayNetworkChecked(n, ingressMissing || ingressInspectFailed, settings)) continue;
    const bool ingress = isIngressNetwork(n);
    std::unordered_set<std::string_view> attachedIDs;
    const size_t svcs = servicesAttached(n, services, &attachedIDs);
    size_t tsks = 0;
    if (svcs > 0)
      for (const auto& task : tasks)
        if (attachedIDs.contains(task.ServiceID)) ++tsks;
    const bool attached = svcs > 0 || tsks > 0;

    std::string state = "ok";
    std::string_view reason = "Overlay network saudavel";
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
    out.push_back({kSource, "docker_swarm_overlay_network", std::move(state), std::move(output),
                   evidence(n.Name, &n, n.Peers.size(), svcs, tsks, reason), t});
  }
  return out;
}

}  // namespace tamro::collectors
