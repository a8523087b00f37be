#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collectors/swarm/fake_engine.h"
#include "collectors/swarm/swarm_services.h"
#include "config/config.h"
#include "host/log.h"

namespace {

using namespace tamro::collectors;
using tamro::collectors::testing::swarmJson;
using tamro::config::CollectorRaw;
using tamro::core::Json;
using tamro::core::Time;

const Time kT = Time::from_unix_nano(1781410764123456789);

dockerNode node(std::string id, std::string host, std::string role = "worker", std::string state = "ready",
                std::string availability = "active", Json labels = Json::object()) {
  dockerNode n;
  n.ID = std::move(id);
  n.Description.Hostname = std::move(host);
  n.Spec.Role = std::move(role);
  n.Status.State = std::move(state);
  n.Spec.Availability = std::move(availability);
  n.Spec.Labels = std::move(labels);
  return n;
}

dockerService service(std::string id, std::string name, std::optional<uint64_t> replicas,
                      std::vector<std::string> constraints = {}) {
  dockerService s;
  s.ID = std::move(id);
  s.Spec.Name = std::move(name);
  if (replicas) s.Spec.Mode.Replicated = tamro::docker::dockerReplicatedService{*replicas};
  s.Spec.TaskTemplate.Placement.Constraints = std::move(constraints);
  return s;
}

dockerTask task(std::string id, std::string service, std::string node, std::string state, std::string err = "",
                std::string message = "") {
  dockerTask t;
  t.ID = std::move(id);
  t.ServiceID = std::move(service);
  t.NodeID = std::move(node);
  t.Status.State = std::move(state);
  t.Status.Err = std::move(err);
  t.Status.Message = std::move(message);
  return t;
}

template <class T>
std::vector<T> recorded(const std::string& file) {
  std::vector<T> out;
  EXPECT_TRUE(decode(swarmJson(file), out));
  return out;
}

std::vector<std::string> hostnames(const std::vector<const dockerNode*>& nodes) {
  std::vector<std::string> out;
  for (const auto* n : nodes) out.push_back(n->Description.Hostname);
  return out;
}

TEST(SwarmPlacement, Constraints) {
  const std::vector<dockerNode> nodes = {
      node("m1", "mgr1", "manager", "ready", "active", {{"zone", "A"}}),
      node("w1", "WEB1", "worker", "ready", "active", {{"zone", "b"}}),
      node("w2", "web2", "worker", "ready", "active"),
      node("w3", "web3", "worker", "ready", "drain", {{"zone", "b"}}),  // not state-eligible
  };
  struct Case {
    std::vector<std::string> constraints;
    std::vector<std::string> eligible;
  };
  const Case cases[] = {
      {{}, {"mgr1", "WEB1", "web2"}},
      {{"node.role==manager"}, {"mgr1"}},
      {{"node.role != manager"}, {"WEB1", "web2"}},
      {{"node.labels.zone != a"}, {"WEB1", "web2"}},  // case folded; nodes without the label kept
      {{"node.labels.zone==B"}, {"WEB1"}},
      {{"node.platform.os==linux"}, {}},  // unknown key
      {{"node.platform.os!=linux"}, {"mgr1", "WEB1", "web2"}},
      {{"anything goes"}, {"mgr1", "WEB1", "web2"}},  // no operator
      {{"node.hostname == web1"}, {"WEB1"}},
      {{"node.id==w2"}, {"web2"}},
      {{"node.Role==manager"}, {}},  // keys are exact
      {{"node.labels.zone!=x==y"}, {"mgr1", "WEB1", "web2"}},  // "!=" wins; value "x==y"
      {{"node.role==worker", "node.labels.zone==b"}, {"WEB1"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hostnames(eligibleNodesForService(nodes, c.constraints)), c.eligible) << c.constraints[0];

  // Unicode simple case folding of values.
  const auto greek = node("g", "g", "worker", "ready", "active", {{"zone", "ΣΊΣΥΦΟΣ"}});
  EXPECT_TRUE(nodeMatchesConstraint("node.labels.zone==σίσυφος", greek));
}

TEST(SwarmPlacement, NodeStateEligible) {
  EXPECT_TRUE(nodeStateEligible(node("a", "a", "worker", "Ready", "Active")));
  EXPECT_FALSE(nodeStateEligible(node("a", "a", "worker", "ready", "Pause")));
  EXPECT_FALSE(nodeStateEligible(node("a", "a", "worker", "down", "active")));
}

TEST(SwarmServiceStatus, ReplicatedAndGlobal) {
  const std::vector<dockerNode> nodes = {node("n1", "a"), node("n2", "b"), node("n3", "c"),
                                         node("n4", "", "worker", "ready", "drain")};
  // Three replicas asked, two running.
  auto s = computeSwarmServiceReplicaStatus(
      {}, nodes, service("s", "web", 3));
  EXPECT_EQ(s.severityAndReason(), std::make_pair(std::string("critical"), std::string("all_replicas_down")));
  const std::vector<dockerTask> tasks = {task("t1", "s", "n1", "running"), task("t2", "s", "n2", "Running"),
                                         task("t3", "s", "n4", "running"), task("t4", "s", "", "new"),
                                         task("t5", "s", "n3", "shutdown")};
  std::vector<const dockerTask*> ptrs;
  for (const auto& t : tasks) ptrs.push_back(&t);
  auto w = computeSwarmServiceReplicaStatus({ptrs[0], ptrs[1]}, nodes, service("s", "web", 3));
  EXPECT_EQ(w.mode, "replicated");
  EXPECT_EQ(w.severityAndReason(), std::make_pair(std::string("warning"), std::string("replicas_below_desired")));

  auto zero = computeSwarmServiceReplicaStatus({}, nodes, service("s", "web", 0));
  EXPECT_EQ(zero.severityAndReason(), std::make_pair(std::string("ok"), std::string("no_desired_replicas")));

  // Global on four ready nodes, one drained: desired 3; the task on the drained node is not counted.
  auto g = computeSwarmServiceReplicaStatus(ptrs, nodes, service("s", "agent", std::nullopt));
  EXPECT_EQ(g.mode, "global");
  EXPECT_EQ(g.desired, 3u);
  EXPECT_EQ(g.running, 2u);
  EXPECT_EQ(g.runningNodes, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(g.eligibleNodeNames, (std::vector<std::string>{"a", "b", "c"}));
  // A replicated service counts running tasks wherever they run.
  auto r = computeSwarmServiceReplicaStatus(ptrs, nodes, service("s", "web", 3));
  EXPECT_EQ(r.running, 3u);
  EXPECT_EQ(r.severityAndReason(), std::make_pair(std::string("ok"), std::string("replicas_ok")));
}

TEST(SwarmServiceStatus, FailedRejectedAndPendingTasks) {
  const std::vector<dockerTask> tasks = {
      task("t1", "s", "n1", "failed", "task: non-zero exit (1)", "started"),
      task("t2", "s", "n1", "failed", "  ", ""),
      task("t3", "s", "n1", "Rejected", "", "no such image"),
      task("t4", "s", "", "pending", "no suitable node", "pending task scheduling"),
      task("t5", "s", "n1", "preparing"),
  };
  std::vector<const dockerTask*> ptrs;
  for (const auto& t : tasks) ptrs.push_back(&t);
  const auto s = computeSwarmServiceReplicaStatus(ptrs, {node("n1", "a")}, service("s", "web", 2));
  EXPECT_EQ(s.failed, 2u);
  EXPECT_EQ(s.rejected, 1u);
  EXPECT_EQ(s.pending, 2u);
  ASSERT_EQ(s.failedTasks.size(), 2u);
  EXPECT_EQ(s.failedTasks[0].error, "task: non-zero exit (1)");
  EXPECT_EQ(s.failedTasks[1].error, "");  // blank Err and Message
  EXPECT_EQ(s.rejectedTasks[0].error, "no such image");  // Message when Err is blank
  EXPECT_EQ(s.rejectedTasks[0].state, "Rejected");        // as written
  EXPECT_EQ(s.lastError, "no such image");

  // Two failed tasks, the second without an error: the last error is the first one's.
  const auto two = computeSwarmServiceReplicaStatus({ptrs[0], ptrs[1]}, {}, service("s", "web", 1));
  EXPECT_EQ(two.lastError, "task: non-zero exit (1)");
}

// The recorded Swarm: each service's check as the real engine's answers make it.
TEST(SwarmServiceChecks, RecordedSwarm) {
  CollectorRaw settings;
  settings.ignored_services = {" SW-CAP-REJECTED "};
  std::vector<Json> events;
  tamro::host::set_log_sink([&](std::string_view line) { events.push_back(Json::parse(line)); });
  const auto checks = dockerSwarmServiceChecks(kT, recorded<dockerService>("services.json"),
                                               recorded<dockerTask>("tasks.json"), recorded<dockerNode>("nodes.json"),
                                               settings);
  tamro::host::set_log_sink(nullptr);
  ASSERT_EQ(checks.size(), 4u);
  for (const auto& c : checks) {
    EXPECT_EQ(c.source, "pexil-agent");
    EXPECT_EQ(c.check_name, "docker_swarm_service");
    EXPECT_EQ(c.checked_at, kT);
    EXPECT_EQ(c.evidence.size(), 25u) << c.evidence.dump();
  }
  EXPECT_EQ(checks[0].state, "ok");
  EXPECT_EQ(checks[0].output, "Servico sw-cap-global (global) operacional com 1/1 replicas em 1 node(s) elegivel(is)");
  EXPECT_EQ(checks[0].evidence["placement_constraints"], Json());

  const auto& web = checks[1];
  EXPECT_EQ(web.state, "ok");
  EXPECT_EQ(web.output, "Servico sw-cap-web (replicated) operacional com 2/2 replicas em 1 node(s) elegivel(is)");
  EXPECT_EQ(web.evidence["networks"], Json::array({"7czlk1cga3tuhoxftnxwnfesz"}));
  EXPECT_EQ(web.evidence["ports"], Json::array({18080}));
  EXPECT_EQ(web.evidence["nodes_running"], Json::array({"cs2dwf6t3f9j41bk4etxxgi18", "cs2dwf6t3f9j41bk4etxxgi18"}));
  EXPECT_EQ(web.evidence["eligible_nodes"], Json::array({"vm"}));
  EXPECT_EQ(web.evidence["update_status"], "");
  EXPECT_EQ(web.evidence["reason"], "replicas_ok");

  const auto& fail = checks[2];
  EXPECT_EQ(fail.state, "critical");
  EXPECT_EQ(fail.output,
            "Servico Docker Swarm com replicas divergentes: sw-cap-fail (replicated) 0/1 - all_replicas_down");
  EXPECT_EQ(fail.evidence["last_error"], "task: non-zero exit (1)");
  const auto failedTasks = Json::parse(R"j([{"node_id":"cs2dwf6t3f9j41bk4etxxgi18",
      "task_id":"d2430ygsph1bv0rpccnhxwkzq","state":"failed","error":"task: non-zero exit (1)"}])j");
  EXPECT_EQ(fail.evidence["failed_tasks"], failedTasks);
  EXPECT_EQ(fail.evidence["rejected_tasks"], Json::array());

  const auto& pinned = checks[3];
  EXPECT_EQ(pinned.state, "critical");
  EXPECT_EQ(pinned.evidence["placement_constraints"], Json::array({"node.labels.zone==nowhere"}));
  EXPECT_EQ(pinned.evidence["eligible_nodes_count"], 0);
  EXPECT_EQ(pinned.evidence["replicas_pending"], 2);
  EXPECT_EQ(pinned.evidence["pending_tasks"][0].size(), 3u);  // node_id, task_id, state
  EXPECT_EQ(pinned.evidence["desired_replicas"], 2);
  EXPECT_EQ(pinned.evidence["replicas_desired"], 2);

  // Three events per service: the eligible nodes, the replica count, then ok or mismatch.
  ASSERT_EQ(events.size(), 12u);
  for (auto& e : events) {
    e.erase("timestamp");
    EXPECT_EQ(e["level"], "INFO");
  }
  const auto pinnedEvents = Json::parse(R"([
      {"message":"swarm_service_eligible_nodes_calculated","service_name":"sw-cap-pinned","service_mode":"replicated",
       "placement_constraints":["node.labels.zone==nowhere"],"eligible_nodes_count":0,"eligible_nodes":[]},
      {"message":"swarm_service_replica_check","service_name":"sw-cap-pinned","service_mode":"replicated",
       "desired_replicas":2,"running_replicas":0,"failed_tasks":0,"rejected_tasks":0,"pending_tasks":2,
       "reason":"all_replicas_down"},
      {"message":"swarm_service_replica_mismatch","service_name":"sw-cap-pinned","service_mode":"replicated",
       "desired_replicas":2,"running_replicas":0,"reason":"all_replicas_down","eligible_nodes_count":0,
       "placement_constraints":["node.labels.zone==nowhere"],"failed_tasks":0,"rejected_tasks":0,"pending_tasks":2}])");
  for (size_t i = 0; i < 3; ++i) {
    auto e = events[9 + i];
    e.erase("level");
    EXPECT_EQ(tamro::core::sorted_keys(e), tamro::core::sorted_keys(pinnedEvents[i])) << i;
  }
  EXPECT_EQ(events[2]["message"], "swarm_service_replica_ok");
}

CollectorRaw noSettings() { return {}; }

// An overlay network without peers, judged against the rest of the cluster.
TEST(SwarmOverlayChecks, ClassificationByImpact) {
  const std::vector<dockerNode> healthy = {node("m1", "m1", "manager"), node("w1", "w1")};
  std::vector<dockerNode> oneDown = healthy;
  oneDown[1].Status.State = "down";
  std::vector<dockerNode> managed = healthy;
  managed[0].ManagerStatus = tamro::docker::dockerManagerStatus{true, "reachable", ""};
  oneDown[0].ManagerStatus = managed[0].ManagerStatus;

  dockerNetwork ingress;
  ingress.Id = "ing";
  ingress.Name = "ingress";
  ingress.Driver = "overlay";
  ingress.Scope = "swarm";
  ingress.Ingress = true;
  dockerNetwork app = ingress;
  app.Id = "app1";
  app.Name = "app";
  app.Ingress = false;
  dockerNetwork bridge = app;
  bridge.Name = "docker_gwbridge";
  bridge.Driver = "bridge";
  bridge.Scope = "local";
  dockerNetwork local = app;
  local.Name = "overlay-local";
  local.Scope = "local";

  auto attachedTo = [](std::vector<std::string> targets) {
    auto s = service("s1", "web", 1);
    for (auto& t : targets) s.Spec.TaskTemplate.Networks.push_back({t});
    return std::vector<dockerService>{s};
  };
  const std::vector<dockerTask> running = {task("t1", "s1", "w1", "running")};

  struct Case {
    const char* name;
    std::vector<dockerNode> nodes;
    std::vector<dockerService> services;
    std::vector<dockerTask> tasks;
    size_t peers;
    std::string ingressState, appState;
  };
  const Case cases[] = {
      {"no peers, in use, no impact", managed, attachedTo({"ingress", "app1"}), running, 0, "warning", "warning"},
      {"no peers, in use, a node down", oneDown, attachedTo({"ing", "app"}), running, 0, "critical", "warning"},
      {"no peers, in use, no leader", healthy, attachedTo({"ingress", "app"}), running, 0, "critical", "warning"},
      {"no peers, nothing attached", managed, {}, {}, 0, "warning", "ok"},
      {"peers", oneDown, attachedTo({"ingress", "app"}), running, 2, "ok", "ok"},
  };
  for (const auto& c : cases) {
    std::vector<dockerNetwork> nets = {ingress, app, bridge, local};
    for (auto& n : nets) n.Peers.resize(c.peers);
    const auto checks = dockerSwarmOverlayChecks(kT, nets, c.nodes, c.services, c.tasks, false, false, noSettings());
    ASSERT_EQ(checks.size(), 2u) << c.name;  // the bridge and the local-scope network make none
    EXPECT_EQ(checks[0].state, c.ingressState) << c.name;
    EXPECT_EQ(checks[1].state, c.appState) << c.name;
    EXPECT_EQ(checks[0].evidence.size(), 19u);
    EXPECT_EQ(checks[0].evidence["ingress"], true);
    EXPECT_EQ(checks[1].evidence["ingress"], false);
  }

  // Texts and evidence of one case.
  std::vector<dockerNetwork> nets = {ingress, app};
  const auto checks =
      dockerSwarmOverlayChecks(kT, nets, oneDown, attachedTo({"app1"}), running, false, false, noSettings());
  EXPECT_EQ(checks[0].output,
            "Overlay network ingress com 0 peers - Ingress network sem peers detectados, mas nenhum servico ou task "
            "esta associado a ela.");
  EXPECT_EQ(checks[1].output,
            "Overlay network app com 0 peers - Overlay network sem peers detectados e com servicos/tasks associados.");
  const auto& ev = checks[1].evidence;
  EXPECT_EQ(ev["services_attached_count"], 1);
  EXPECT_EQ(ev["tasks_attached_count"], 1);
  EXPECT_EQ(ev["nodes_total"], 2);
  EXPECT_EQ(ev["nodes_ready"], 1);
  EXPECT_EQ(ev["nodes_down"], 1);
  EXPECT_EQ(ev["managers_reachable"], 1);
  EXPECT_EQ(ev["quorum_ok"], true);
  EXPECT_EQ(ev["services_with_replica_mismatch"], 0);
  EXPECT_EQ(ev["tasks_failed_count"], 0);
  EXPECT_EQ(ev["peers_count_val"], 0);

  nets[1].Peers.resize(3);
  EXPECT_EQ(dockerSwarmOverlayChecks(kT, nets, oneDown, {}, {}, false, false, noSettings())[1].output,
            "Overlay network app com 3 peers");
}

TEST(SwarmOverlayChecks, MissingOrUninspectableIngress) {
  dockerNetwork ingress;
  ingress.Name = "ingress";
  ingress.Driver = "overlay";
  ingress.Scope = "swarm";
  dockerNetwork app = ingress;
  app.Name = "app";
  dockerNetwork skipped = ingress;
  skipped.Name = "Skipped";
  CollectorRaw settings;
  settings.ignored_networks = {"skipped"};
  const std::vector<dockerNetwork> nets = {ingress, app, skipped};

  auto missing = dockerSwarmOverlayChecks(kT, nets, {}, {}, {}, true, false, settings);
  ASSERT_EQ(missing.size(), 2u);  // no second check for the listed ingress; the ignored network none
  EXPECT_EQ(missing[0].state, "critical");
  EXPECT_EQ(missing[0].output, "Docker Swarm ingress network ausente");
  EXPECT_EQ(missing[0].evidence["correlation_reason"], "Rede ingress nao encontrada no Swarm");
  EXPECT_EQ(missing[0].evidence["ingress_missing"], true);
  EXPECT_EQ(missing[0].evidence["inspect_failed"], false);
  EXPECT_EQ(missing[0].evidence["resource"], "ingress");
  EXPECT_EQ(missing[0].evidence.size(), 19u);
  EXPECT_EQ(missing[1].evidence["network"], "app");
  EXPECT_EQ(missing[1].evidence["ingress_missing"], true);

  auto failed = dockerSwarmOverlayChecks(kT, nets, {}, {}, {}, false, true, settings);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].output, "Falha ao inspecionar Docker Swarm ingress network");
  EXPECT_EQ(failed[0].evidence["correlation_reason"], "Inspect individual da rede ingress falhou");
  EXPECT_EQ(failed[0].evidence["inspect_failed"], true);
}

}  // namespace
