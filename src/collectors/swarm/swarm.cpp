/*
 * Collects Docker Swarm state through an engine requester and turns it into check results.
 * collectDockerSwarm reads /info first, then lists nodes, services, tasks and networks as the
 * settings ask, merges the individual inspect of the ingress network into the network list, and
 * inspects overlay networks in use that list no peers. The lists then feed the node, quorum,
 * service and overlay check builders. The first failed list becomes one cluster check and the
 * families built from it are left out. Every check passes through check(), which sorts evidence
 * keys at every depth.
 */
#include "collectors/swarm/swarm.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "collectors/swarm/swarm_services.h"
#include "core/case_fold.h"
#include "core/strings.h"
#include "docker/client.h"
#include "docker/records.h"
#include "docker/text.h"

namespace tamro::collectors {
namespace {

using core::Json;
using docker::dockerNode;

constexpr const char* kSource = "pexil-agent";
// Inspects of overlay networks per pass at most, so that an engine listing very many networks cannot
// stretch the pass; beyond it a network is judged by the list alone.
constexpr int kMaxNetworkInspects = 64;

// Evidence objects are written with their keys in byte order at every depth (node labels included).
core::CheckResult check(core::Time t, std::string name, std::string state, std::string output, Json evidence) {
  // The top level is sorted as the check is written out; what it holds is sorted here.
  for (auto& member : evidence) core::sort_keys_deep(member);
  return {kSource, std::move(name), std::move(state), std::move(output), std::move(evidence), t};
}

// Every outcome about the cluster as a whole, a failure or a skip, shares the
// "docker_swarm_cluster" name.
core::CheckResult clusterCheck(core::Time t, std::string state, std::string output, Json evidence) {
  return check(t, "docker_swarm_cluster", std::move(state), std::move(output), std::move(evidence));
}

// Critical, with evidence holding only the resource and the error text; used for a failed /info
// and for the first failed node, service or task list.
core::CheckResult clusterFailure(core::Time t, const core::Error& err) {
  return clusterCheck(t, "critical", "Falha ao consultar Docker Swarm",
                      Json{{"resource", "docker_swarm"}, {"error", err.message()}});
}

// A worker has no ManagerStatus and gives an empty string. Leadership wins over reachability;
// otherwise the reachability is lowercased, so "Unreachable" becomes "unreachable", which the node
// check then counts as a lost manager.
std::string managerStatusText(const dockerNode& n) {
  if (!n.ManagerStatus) return "";
  if (n.ManagerStatus->Leader) return "leader";
  return core::to_lower(n.ManagerStatus->Reachability);
}

// An engine object ID as it may stand in a request path: the engine's IDs are letters and digits.
bool plainID(std::string_view id) {
  // The ID is pasted into "/networks/<id>", so anything other than ASCII letters and digits is
  // refused: "abc/def" or "abc?x" could change which path is requested. Empty IDs and IDs over 128
  // characters are refused too.
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// One list request. A failure leaves the list empty and is kept as the list's error.
template <class T>
void fetch(const core::Context& ctx, docker::Requester& engine, std::string_view path, bool wanted,
           std::vector<T>& list, std::optional<core::Error>& failure) {
  // A list that is not wanted stays empty with no failure recorded, so callers tell "not asked
  // for" from "failed" by the optional alone.
  if (!wanted) return;
  if (auto st = docker::Get(engine, ctx, path, list); !st) {
    // Whatever Get wrote before failing is dropped, so a check never reads a partial list as the
    // real cluster.
    list.clear();
    failure = st.error();
  }
}

void append(std::vector<core::CheckResult>& to, std::vector<core::CheckResult> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// Hosts named in ignored_nodes get no check. State and availability are lowercased before
// comparison, so "Down" and "DRAIN" are recognised the same as their lowercase forms.
std::vector<core::CheckResult> dockerSwarmNodeChecks(core::Time t, const std::vector<dockerNode>& nodes,
                                                     const config::CollectorRaw& settings) {
  std::vector<core::CheckResult> out;
  for (const auto& n : nodes) {
    const auto& host = n.Description.Hostname;
    if (docker::containsString(settings.ignored_nodes, host)) continue;
    const auto managerStatus = managerStatusText(n);
    const auto state = core::to_lower(n.Status.State);
    const auto availability = core::to_lower(n.Spec.Availability);
    // The engine words a lost manager "unreachable"; "unavailable" is kept for any that says so.
    const bool managerLost = core::equal_simple_fold(managerStatus, "unavailable") || managerStatus == "unreachable";
    // Order decides: down or disconnected is critical even when drained; only then do drain, pause
    // or a lost manager give a warning. Example: a ready, active manager whose reachability is
    // "Unreachable" gets a warning.
    const char* verdict = state == "down" || state == "disconnected"                       ? "critical"
                          : availability == "drain" || availability == "pause" || managerLost ? "warning"
                                                                                            : "ok";
    Json ev = Json::object();
    ev["resource"] = host;
    ev["node_id"] = n.ID;
    ev["hostname"] = host;
    ev["role"] = n.Spec.Role;
    ev["status_state"] = state;
    ev["availability"] = availability;
    ev["manager_status"] = managerStatus;
    ev["addr"] = n.Status.Addr;
    ev["engine_version"] = n.Description.Engine.EngineVersion;
    ev["labels"] = n.Spec.Labels;
    ev["updated_at"] = n.UpdatedAt;
    // The output text shows state and availability as the engine wrote them; the evidence holds
    // the lowercased forms.
    out.push_back(check(t, "docker_swarm_node", verdict,
                        fmt::format("Node Swarm {} em {}/{}", host, n.Status.State, n.Spec.Availability), std::move(ev)));
  }
  return out;
}

// Only nodes whose role is "manager", in any case, are counted. A manager with no ManagerStatus
// counts as unavailable, the leader counts as reachable, and any reachability other than
// "reachable" counts as unavailable.
core::CheckResult dockerSwarmQuorumCheck(core::Time t, const std::vector<dockerNode>& nodes,
                                         const config::CollectorRaw& settings) {
  int64_t total = 0, reachable = 0, unavailable = 0;
  std::optional<std::string> leader;
  for (const auto& n : nodes) {
    if (core::to_lower(n.Spec.Role) != "manager") continue;
    ++total;
    if (!n.ManagerStatus) {
      ++unavailable;
    } else if (n.ManagerStatus->Leader) {
      ++reachable;
      leader = n.Description.Hostname;
    } else if (core::equal_simple_fold(n.ManagerStatus->Reachability, "reachable")) {
      ++reachable;
    } else {
      ++unavailable;
    }
  }
  // Strict majority: 3 managers need 2 and 4 need 3. With no managers at all, 0 reachable is below
  // the 1 required, so the check is critical.
  const int64_t required = total / 2 + 1;
  // Enough reachable managers without a leader still fails the quorum.
  const bool quorumOK = reachable >= required && leader.has_value();
  // Critical first; a held quorum is only downgraded to warning by an unavailable manager or by
  // fewer managers than expected_managers_min.
  const char* state = !quorumOK                                                  ? "critical"
                      : unavailable > 0 || total < settings.expected_managers_min ? "warning"
                                                                                 : "ok";
  Json ev = Json::object();
  ev["resource"] = "swarm_managers";
  ev["total_managers"] = total;
  ev["managers_reachable"] = reachable;
  ev["managers_unavailable"] = unavailable;
  // An empty string when no manager reports leadership.
  ev["leader"] = leader.value_or("");
  ev["quorum_required"] = required;
  ev["quorum_ok"] = quorumOK;
  ev["expected_managers_min"] = settings.expected_managers_min;
  return check(t, "docker_swarm_quorum", state, fmt::format("Quorum Swarm: {}/{} managers reachable", reachable, total),
               std::move(ev));
}

std::vector<core::CheckResult> collectDockerSwarm(const core::Context& ctx, core::Time t, docker::Requester& engine,
                                                  const config::CollectorRaw& s) {
  docker::dockerInfo info;
  if (auto st = docker::Get(engine, ctx, "/info", info); !st) {
    // A failure caused by a stop produces no check, so shutting down never reads as a critical
    // cluster.
    if (ctx.done()) return {};
    return {clusterFailure(t, st.error())};
  }
  const auto& swarm = info.Swarm;
  // On a node without control access the lists cannot be read, so one "skipped" check is returned
  // and no list is requested.
  if (s.manager_only_checks && !swarm.ControlAvailable) {
    return {clusterCheck(t, "skipped", "Host nao e manager Swarm; checks de cluster ignorados",
                         Json{{"resource", "docker_swarm"},
                              {"swarm_local_node_state", swarm.LocalNodeState},
                              {"swarm_control_available", swarm.ControlAvailable},
                              {"node_id", swarm.NodeID},
                              {"node_addr", swarm.NodeAddr}})};
  }

  std::vector<docker::dockerNode> nodes;
  std::vector<docker::dockerService> services;
  std::vector<docker::dockerTask> tasks;
  std::vector<docker::dockerNetwork> networks;
  // A failed network list only loses the listed networks: its error is not reported.
  std::optional<core::Error> nodesFailed, servicesFailed, tasksFailed, networksFailed;
  const bool overlay = s.collect_overlay_networks;
  // Nodes are also fetched for the quorum and for the cluster figures the overlay checks carry;
  // tasks are needed by the service checks as well as by the overlay ones.
  fetch(ctx, engine, "/nodes", s.collect_nodes || s.collect_manager_quorum || overlay, nodes, nodesFailed);
  fetch(ctx, engine, "/services", s.collect_services || overlay, services, servicesFailed);
  fetch(ctx, engine, "/tasks", s.collect_tasks || s.collect_services || overlay, tasks, tasksFailed);

  bool ingressMissing = false, ingressInspectFailed = false;
  if (s.collect_networks || overlay) {
    fetch(ctx, engine, "/networks", true, networks, networksFailed);
    docker::dockerNetwork ingress;
    // The ingress network is inspected on its own because its list entry carries no peers.
    if (auto st = docker::Get(engine, ctx, "/networks/ingress", ingress); !st) {
      const auto text = core::to_lower(st.error().message());
      // The error text, lowercased, is searched for "404", "not found" or "no such network"; any
      // of these marks the network as missing, and any other failure marks its inspect as failed,
      // which yields a different critical check.
      ingressMissing = text.find("404") != std::string::npos || text.find("not found") != std::string::npos ||
                       text.find("no such network") != std::string::npos;
      ingressInspectFailed = !ingressMissing;
    } else {
      // The inspected ingress replaces the list entry with the same name or ID, or is appended
      // when the list lacks it, as happens after a failed list.
      auto it = std::ranges::find_if(networks,
                                     [&](const auto& n) { return n.Name == "ingress" || n.Id == ingress.Id; });
      if (it != networks.end()) *it = std::move(ingress);
      else networks.push_back(std::move(ingress));
    }
  }

  // The list answer never carries an overlay network's peers; only its inspect does. A network in
  // use that shows none is inspected before it is judged, so a healthy one is not reported.
  const bool listsOK = !nodesFailed && !servicesFailed && !tasksFailed;
  // Overlay checks are built only when every list succeeded, so inspects are spent only then.
  if (overlay && listsOK) {
    int inspects = 0;
    const auto targets = attachedNetworkTargets(services);
    for (auto& n : networks) {
      // Skipped: networks that already list peers, ingress (inspected above), IDs unfit for a
      // path, networks the overlay checks would not judge, and networks no service attaches to by
      // ID or name.
      if (!n.Peers.empty() || isIngressNetwork(n) || !plainID(n.Id) ||
          !overlayNetworkChecked(n, ingressMissing || ingressInspectFailed, s) ||
          !(targets.contains(n.Id) || targets.contains(n.Name)))
        continue;
      // The counter rises before the test, so the first 64 candidates are inspected and the 65th
      // ends the loop.
      if (++inspects > kMaxNetworkInspects) break;
      docker::dockerNetwork inspected;
      // Peers are taken only from a successful inspect that returns the same ID; otherwise the
      // network keeps its empty peer list and is judged as listed.
      if (docker::Get(engine, ctx, "/networks/" + n.Id, inspected) && inspected.Id == n.Id)
        n.Peers = std::move(inspected.Peers);
    }
  }

  std::vector<core::CheckResult> out;
  // One cluster failure at most, chosen in the order nodes, services, tasks, even when several
  // lists failed.
  if (const auto& failed = nodesFailed ? nodesFailed : servicesFailed ? servicesFailed : tasksFailed)
    out.push_back(clusterFailure(t, *failed));
  // Node and quorum checks need only the node list; service and overlay checks need all three
  // lists.
  if (s.collect_nodes && !nodesFailed) append(out, dockerSwarmNodeChecks(t, nodes, s));
  if (s.collect_manager_quorum && !nodesFailed) out.push_back(dockerSwarmQuorumCheck(t, nodes, s));
  if (s.collect_services && listsOK) append(out, dockerSwarmServiceChecks(ctx, t, services, tasks, nodes, s));
  if (overlay && listsOK)
    append(out, dockerSwarmOverlayChecks(ctx, t, networks, nodes, services, tasks, ingressMissing, ingressInspectFailed, s));
  // A pass cut short by a stop reports nothing: its failed requests and unfinished families would
  // read as faults of the cluster.
  if (ctx.done()) return {};
  return out;
}

core::Result<std::vector<core::CheckResult>> CollectDockerSwarm(const core::Context& ctx, core::Time t,
                                                                const config::CollectorRaw& settings) {
  // Any other value, including "True" or "1", yields an empty list of checks.
  if (settings.enabled != "true") return std::vector<core::CheckResult>{};
  // The client is local to this call and goes away when the collection returns.
  docker::APIClient engine(docker::socketPath(settings.socket), docker::requestTimeout(settings.timeout_seconds));
  return collectDockerSwarm(ctx, t, engine, settings);
}

}  // namespace tamro::collectors
