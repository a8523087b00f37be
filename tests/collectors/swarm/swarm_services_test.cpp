/*
 * Tests the Swarm collector's logic on nodes, services, tasks and networks built in memory or
 * decoded from the recorded engine answers. Small factories build each object with only the fields
 * the placement, replica and overlay rules read. Results are compared by state, output text,
 * evidence and the JSON log events caught through the runtime log sink. The sink is process-wide:
 * each test that sets one resets it to nullptr before its locals go out of scope, so later calls
 * never write into a dead capture. The last three tests cover the capped node lists, the indexed
 * placement and a cancelled context.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/payloads.h"
#include "support/fake_engine.h"
#include "collectors/swarm/swarm.h"
#include "collectors/swarm/swarm_services.h"
#include "config/config.h"
#include "runtime/log.h"

namespace {

using namespace tamro::collectors;
using tamro::testing::swarmJson;
using tamro::config::CollectorRaw;
using tamro::core::Json;
using tamro::core::Time;

// A fixed check time, so checked_at can be compared exactly with the time passed in.
const Time kT = Time::from_unix_nano(1781410764123456789);

// Defaults give a ready, active worker without labels, so a node built with only an ID and a
// hostname is eligible for placement.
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

// A nullopt replica count leaves Mode.Replicated unset, and the tests expect such a service to be
// treated as global.
dockerService service(std::string id, std::string name, std::optional<uint64_t> replicas,
                      std::vector<std::string> constraints = {}) {
  dockerService s;
  s.ID = std::move(id);
  s.Spec.Name = std::move(name);
  if (replicas) s.Spec.Mode.Replicated = tamro::docker::dockerReplicatedService{*replicas};
  s.Spec.TaskTemplate.Placement.Constraints = std::move(constraints);
  return s;
}

// Err and Message default to empty, which the last-error tests use as the blank case.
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

// A decode failure marks the test failed through EXPECT_TRUE but does not stop it, and the caller
// gets whatever was decoded.
template <class T>
std::vector<T> recorded(const std::string& file) {
  std::vector<T> out;
  EXPECT_TRUE(decode(swarmJson(file), out));
  return out;
}

// Keeps the order of the given nodes, so comparisons check both which nodes are eligible and in
// what order.
std::vector<std::string> hostnames(const std::vector<const dockerNode*>& nodes) {
  std::vector<std::string> out;
  for (const auto* n : nodes) out.push_back(n->Description.Hostname);
  return out;
}

TEST(SwarmPlacement, Constraints) {
  // w3 is drained, so it is left out even when a service has no constraints.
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
  // Each case pairs constraints with the expected hostnames, in node order. Spaces around the
  // operator are allowed. Values compare case-folded, but keys are exact. An unknown key makes
  // "==" match no node and "!=" match every node. A constraint without an operator is ignored.
  // Several constraints must all hold.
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
  // Every case runs against the same node list, so only the constraints differ between cases.
  for (const auto& c : cases)
    EXPECT_EQ(hostnames(eligibleNodesForService(nodes, c.constraints)), c.eligible) << c.constraints[0];

  // Unicode simple case folding of values.
  const auto greek = node("g", "g", "worker", "ready", "active", {{"zone", "ΣΊΣΥΦΟΣ"}});
  // The label value is stored in upper case and the constraint value is in lower case; they match
  // only through Unicode simple case folding.
  EXPECT_TRUE(nodeMatchesConstraint("node.labels.zone==σίσυφος", greek));
}

TEST(SwarmPlacement, NodeStateEligible) {
  // State and availability compare case-insensitively: "Ready"/"Active" qualifies, while a paused
  // or down node does not.
  EXPECT_TRUE(nodeStateEligible(node("a", "a", "worker", "Ready", "Active")));
  EXPECT_FALSE(nodeStateEligible(node("a", "a", "worker", "ready", "Pause")));
  EXPECT_FALSE(nodeStateEligible(node("a", "a", "worker", "down", "active")));
}

TEST(SwarmServiceStatus, ReplicatedAndGlobal) {
  // n4 is drained and has an empty hostname, so it never counts as eligible.
  const std::vector<dockerNode> nodes = {node("n1", "a"), node("n2", "b"), node("n3", "c"),
                                         node("n4", "", "worker", "ready", "drain")};
  // Three replicas asked, two running.
  auto s = computeSwarmServiceReplicaStatus(
      {}, nodes, service("s", "web", 3));
  // With no tasks, nothing runs, so three desired replicas give critical/all_replicas_down.
  EXPECT_EQ(s.severityAndReason(), std::make_pair(std::string("critical"), std::string("all_replicas_down")));
  // Each task is an edge case: t2 writes "Running" in another case, t3 runs on the drained n4, t4
  // is new and unassigned, and t5 is shut down.
  const std::vector<dockerTask> tasks = {task("t1", "s", "n1", "running"), task("t2", "s", "n2", "Running"),
                                         task("t3", "s", "n4", "running"), task("t4", "s", "", "new"),
                                         task("t5", "s", "n3", "shutdown")};
  std::vector<const dockerTask*> ptrs;
  for (const auto& t : tasks) ptrs.push_back(&t);
  // Two running tasks out of three desired give a warning rather than critical: 2/3 gives
  // replicas_below_desired, while 0/3 gives all_replicas_down.
  auto w = computeSwarmServiceReplicaStatus({ptrs[0], ptrs[1]}, nodes, service("s", "web", 3));
  EXPECT_EQ(w.mode, "replicated");
  EXPECT_EQ(w.severityAndReason(), std::make_pair(std::string("warning"), std::string("replicas_below_desired")));

  // A desired count of zero is ok with no tasks at all; it does not count as all replicas down.
  auto zero = computeSwarmServiceReplicaStatus({}, nodes, service("s", "web", 0));
  EXPECT_EQ(zero.severityAndReason(), std::make_pair(std::string("ok"), std::string("no_desired_replicas")));

  // Global on four ready nodes, one drained: desired 3; the task on the drained node is not counted.
  auto g = computeSwarmServiceReplicaStatus(ptrs, nodes, service("s", "agent", std::nullopt));
  EXPECT_EQ(g.mode, "global");
  EXPECT_EQ(g.desired, 3u);
  EXPECT_EQ(g.running, 2u);
  EXPECT_EQ(g.runningNodes, (std::vector<std::string>{"n1", "n2"}));
  // runningNodes holds node IDs, while eligibleNodeNames holds hostnames.
  EXPECT_EQ(g.eligibleNodeNames, (std::vector<std::string>{"a", "b", "c"}));
  // A replicated service counts running tasks wherever they run.
  auto r = computeSwarmServiceReplicaStatus(ptrs, nodes, service("s", "web", 3));
  EXPECT_EQ(r.running, 3u);
  EXPECT_EQ(r.severityAndReason(), std::make_pair(std::string("ok"), std::string("replicas_ok")));
}

TEST(SwarmServiceStatus, FailedRejectedAndPendingTasks) {
  // Two failed tasks, one with a blank Err. One rejected task, whose state is capitalised. Two
  // pending tasks, since "preparing" counts as pending alongside "pending".
  const std::vector<dockerTask> tasks = {
      task("t1", "s", "n1", "failed", "task: non-zero exit (1)", "started"),
      task("t2", "s", "n1", "failed", "  ", ""),
      task("t3", "s", "n1", "Rejected", "", "no such image"),
      task("t4", "s", "", "pending", "no suitable node", "pending task scheduling"),
      task("t5", "s", "n1", "preparing"),
  };
  std::vector<const dockerTask*> ptrs;
  for (const auto& t : tasks) ptrs.push_back(&t);
  // The replicated service wants 2 on the single node n1, and none of the tasks runs.
  const auto s = computeSwarmServiceReplicaStatus(ptrs, {node("n1", "a")}, service("s", "web", 2));
  EXPECT_EQ(s.failed, 2u);
  EXPECT_EQ(s.rejected, 1u);
  EXPECT_EQ(s.pending, 2u);
  ASSERT_EQ(s.failedTasks.size(), 2u);
  EXPECT_EQ(s.failedTasks[0].error, "task: non-zero exit (1)");
  EXPECT_EQ(s.failedTasks[1].error, "");  // blank Err and Message
  EXPECT_EQ(s.rejectedTasks[0].error, "no such image");  // Message when Err is blank
  EXPECT_EQ(s.rejectedTasks[0].state, "Rejected");        // as written
  // The last error comes from the rejected t3, not from the pending t4's Err, so only failed and
  // rejected tasks feed it.
  EXPECT_EQ(s.lastError, "no such image");

  // Two failed tasks, the second without an error: the last error is the first one's.
  const auto two = computeSwarmServiceReplicaStatus({ptrs[0], ptrs[1]}, {}, service("s", "web", 1));
  // A blank error does not overwrite the last one: t2 is blank, so t1's text stays.
  EXPECT_EQ(two.lastError, "task: non-zero exit (1)");
}

// The recorded Swarm: each service's check as the real engine's answers make it.
TEST(SwarmServiceChecks, RecordedSwarm) {
  CollectorRaw settings;
  // The ignored name is padded and upper-case; with it set, the recorded data yields the four
  // checks counted below.
  settings.ignored_services = {" SW-CAP-REJECTED "};
  std::vector<Json> events;
  // Each log line is parsed as JSON and kept; the sink is cleared right after the call, because it
  // captures the local vector by reference.
  tamro::runtime::set_log_sink([&](std::string_view line) { events.push_back(Json::parse(line)); });
  const auto checks = dockerSwarmServiceChecks(kT, recorded<dockerService>("services.json"),
                                               recorded<dockerTask>("tasks.json"), recorded<dockerNode>("nodes.json"),
                                               settings);
  tamro::runtime::set_log_sink(nullptr);
  // Four service checks are expected, in the order they are indexed below.
  ASSERT_EQ(checks.size(), 4u);
  for (const auto& c : checks) {
    EXPECT_EQ(c.source, "pexil-agent");
    EXPECT_EQ(c.check_name, "docker_swarm_service");
    EXPECT_EQ(c.checked_at, kT);
    // Every service check carries the same 25 evidence keys; the dump is printed if a count
    // differs.
    EXPECT_EQ(c.evidence.size(), 25u) << c.evidence.dump();
  }
  EXPECT_EQ(checks[0].state, "ok");
  EXPECT_EQ(checks[0].output, "Servico sw-cap-global (global) operacional com 1/1 replicas em 1 node(s) elegivel(is)");
  // A service without constraints reports null here, not an empty array; compare the pinned
  // service below.
  EXPECT_EQ(checks[0].evidence["placement_constraints"], Json());

  const auto& web = checks[1];
  EXPECT_EQ(web.state, "ok");
  EXPECT_EQ(web.output, "Servico sw-cap-web (replicated) operacional com 2/2 replicas em 1 node(s) elegivel(is)");
  EXPECT_EQ(web.evidence["networks"], Json::array({"7czlk1cga3tuhoxftnxwnfesz"}));
  EXPECT_EQ(web.evidence["ports"], Json::array({18080}));
  // Lists the node ID once per running task, so two replicas on one node repeat that ID.
  EXPECT_EQ(web.evidence["nodes_running"], Json::array({"cs2dwf6t3f9j41bk4etxxgi18", "cs2dwf6t3f9j41bk4etxxgi18"}));
  EXPECT_EQ(web.evidence["eligible_nodes"], Json::array({"vm"}));
  EXPECT_EQ(web.evidence["update_status"], "");
  EXPECT_EQ(web.evidence["reason"], "replicas_ok");

  const auto& fail = checks[2];
  EXPECT_EQ(fail.state, "critical");
  EXPECT_EQ(fail.output,
            "Servico Docker Swarm com replicas divergentes: sw-cap-fail (replicated) 0/1 - all_replicas_down");
  EXPECT_EQ(fail.evidence["last_error"], "task: non-zero exit (1)");
  // Failed task entries carry four keys: error, node_id, state and task_id.
  const auto failedTasks = Json::parse(R"j([{"error":"task: non-zero exit (1)","node_id":"cs2dwf6t3f9j41bk4etxxgi18",
      "state":"failed","task_id":"d2430ygsph1bv0rpccnhxwkzq"}])j");
  EXPECT_EQ(fail.evidence["failed_tasks"], failedTasks);
  EXPECT_EQ(fail.evidence["rejected_tasks"], Json::array());

  const auto& pinned = checks[3];
  EXPECT_EQ(pinned.state, "critical");
  EXPECT_EQ(pinned.evidence["placement_constraints"], Json::array({"node.labels.zone==nowhere"}));
  EXPECT_EQ(pinned.evidence["eligible_nodes_count"], 0);
  // The pinned service's two tasks stay pending because no node carries the label it asks for.
  EXPECT_EQ(pinned.evidence["replicas_pending"], 2);
  // Pending entries carry no error key, unlike failed and rejected ones.
  EXPECT_EQ(pinned.evidence["pending_tasks"][0].size(), 3u);  // node_id, task_id, state
  EXPECT_EQ(pinned.evidence["desired_replicas"], 2);
  // The desired count appears under two keys with the same value.
  EXPECT_EQ(pinned.evidence["replicas_desired"], 2);

  // Three events per service: the eligible nodes, the replica count, then ok or mismatch.
  ASSERT_EQ(events.size(), 12u);
  for (auto& e : events) {
    // The timestamp differs between runs, so it is dropped before comparing.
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
  // Events 9 to 11 belong to the fourth service, the pinned one. Only their key sets are compared,
  // after "level" is removed, not their values.
  for (size_t i = 0; i < 3; ++i) {
    auto e = events[9 + i];
    e.erase("level");
    EXPECT_EQ(tamro::core::sorted_keys(e), tamro::core::sorted_keys(pinnedEvents[i])) << i;
  }
  // Event 2 is the first service's third event; that service passes, so it logs the ok event
  // instead of a mismatch.
  EXPECT_EQ(events[2]["message"], "swarm_service_replica_ok");
}

// Default collector settings, with nothing ignored.
CollectorRaw noSettings() { return {}; }

// An overlay network without peers, judged against the rest of the cluster.
TEST(SwarmOverlayChecks, ClassificationByImpact) {
  // In healthy, the manager has no ManagerStatus, which gives the no-leader case. managed adds a
  // reachable leader.
  const std::vector<dockerNode> healthy = {node("m1", "m1", "manager"), node("w1", "w1")};
  // oneDown has the same leader as managed, but its worker is down.
  std::vector<dockerNode> oneDown = healthy;
  oneDown[1].Status.State = "down";
  std::vector<dockerNode> managed = healthy;
  managed[0].ManagerStatus = tamro::docker::dockerManagerStatus{true, "reachable", ""};
  oneDown[0].ManagerStatus = managed[0].ManagerStatus;

  // Four networks are built. Only an overlay network with swarm scope gets a check: the bridge and
  // the local-scope overlay are there to be skipped.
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

  // A single replicated service attached by the given targets. The cases mix network names and IDs
  // ("ingress"/"ing", "app"/"app1"), so either one attaches.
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
  // With no peers, ingress is a warning on a healthy cluster and critical when a node is down or
  // there is no leader. The app network is a warning when something is attached and ok when
  // nothing is. Any peers make both ok.
  const Case cases[] = {
      {"no peers, in use, no impact", managed, attachedTo({"ingress", "app1"}), running, 0, "warning", "warning"},
      {"no peers, in use, a node down", oneDown, attachedTo({"ing", "app"}), running, 0, "critical", "warning"},
      {"no peers, in use, no leader", healthy, attachedTo({"ingress", "app"}), running, 0, "critical", "warning"},
      {"no peers, nothing attached", managed, {}, {}, 0, "warning", "ok"},
      {"peers", oneDown, attachedTo({"ingress", "app"}), running, 2, "ok", "ok"},
  };
  for (const auto& c : cases) {
    std::vector<dockerNetwork> nets = {ingress, app, bridge, local};
    // The same peer count is set on every network of the case.
    for (auto& n : nets) n.Peers.resize(c.peers);
    const auto checks = dockerSwarmOverlayChecks(tamro::core::Context::background(), kT, nets, c.nodes, c.services, c.tasks, false, false, noSettings());
    ASSERT_EQ(checks.size(), 2u) << c.name;  // the bridge and the local-scope network make none
    EXPECT_EQ(checks[0].state, c.ingressState) << c.name;
    EXPECT_EQ(checks[1].state, c.appState) << c.name;
    // Ingress evidence has 19 keys in every case.
    EXPECT_EQ(checks[0].evidence.size(), 19u);
    EXPECT_EQ(checks[0].evidence["ingress"], true);
    EXPECT_EQ(checks[1].evidence["ingress"], false);
  }

  // Texts and evidence of one case.
  std::vector<dockerNetwork> nets = {ingress, app};
  // Only the app network is attached, on the cluster with one node down.
  const auto checks =
      dockerSwarmOverlayChecks(tamro::core::Context::background(), kT, nets, oneDown, attachedTo({"app1"}), running, false, false, noSettings());
  EXPECT_EQ(checks[0].output,
            "Overlay network ingress com 0 peers - Ingress network sem peers detectados, mas nenhum servico ou task "
            "esta associado a ela.");
  EXPECT_EQ(checks[1].output,
            "Overlay network app com 0 peers - Overlay network sem peers detectados e com servicos/tasks associados.");
  const auto& ev = checks[1].evidence;
  // The task counts because it belongs to the attached service. The node and manager numbers come
  // from oneDown: two nodes, one down, and one reachable leader, which gives a quorum.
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

  // Once the network has peers, the output is only the count, without the explanation text.
  nets[1].Peers.resize(3);
  EXPECT_EQ(dockerSwarmOverlayChecks(tamro::core::Context::background(), kT, nets, oneDown, {}, {}, false, false, noSettings())[1].output,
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
  // The ignored entry is lower case and the network is "Skipped", so the network's name is matched
  // regardless of case; it gets no check.
  settings.ignored_networks = {"skipped"};
  const std::vector<dockerNetwork> nets = {ingress, app, skipped};

  // With the ingress-missing flag set, the first check is the critical "missing" one. The listed
  // ingress network gets no check of its own, and the app network's evidence also carries
  // ingress_missing.
  auto missing = dockerSwarmOverlayChecks(tamro::core::Context::background(), kT, nets, {}, {}, {}, true, false, settings);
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

  // The inspect-failed flag gives a different output and reason, with inspect_failed set in the
  // evidence.
  auto failed = dockerSwarmOverlayChecks(tamro::core::Context::background(), kT, nets, {}, {}, {}, false, true, settings);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].output, "Falha ao inspecionar Docker Swarm ingress network");
  EXPECT_EQ(failed[0].evidence["correlation_reason"], "Inspect individual da rede ingress falhou");
  EXPECT_EQ(failed[0].evidence["inspect_failed"], true);
}

// The wire bytes of a service check and a node check: every object of the evidence, the task
// entries and the node labels included, has its keys in byte order.
TEST(SwarmEvidence, KeysSortedAtEveryDepth) {
  // Mixed-case label keys: in byte order "Beta" sorts before the lower-case keys, which the
  // expected text checks.
  auto n = node("n1", "web1", "worker", "ready", "active", Json::parse(R"({"zone":"a","rack":"r1","Beta":"x"})"));
  n.Status.Addr = "127.0.0.1";
  n.UpdatedAt = "2026-01-02T03:04:05Z";
  const std::vector<dockerNode> nodes = {n};
  const std::vector<dockerTask> tasks = {task("t1", "s1", "n1", "failed", "exit 1"),
                                         task("t2", "s1", "n1", "pending"), task("t3", "s1", "n1", "rejected", "", "no")};
  auto svc = service("s1", "web", 2);
  svc.Spec.TaskTemplate.ContainerSpec.Image = "img";
  // Log lines are thrown away; only the checks are compared.
  tamro::runtime::set_log_sink([](std::string_view) {});
  auto checks = dockerSwarmNodeChecks(kT, nodes, noSettings());
  auto services = dockerSwarmServiceChecks(kT, {svc}, tasks, nodes, noSettings());
  tamro::runtime::set_log_sink(nullptr);
  checks.insert(checks.end(), services.begin(), services.end());
  tamro::backend::ChecksPayload p{"agent", checks};
  auto wire = tamro::backend::encode_checks(p);
  ASSERT_TRUE(wire) << wire.error().message();
  // Cuts one evidence object out of the encoded text: the first one for the node check, or the
  // first one after the service check's name. The cut ends at the checked_at key that follows.
  const auto at = [&](size_t i) {
    const auto start = wire->find("\"evidence\":", i == 0 ? 0 : wire->find("\"docker_swarm_service\""));
    return wire->substr(start, wire->find(",\"checked_at\"", start) - start);
  };
  EXPECT_EQ(at(0),
            R"("evidence":{"addr":"127.0.0.1","availability":"active","engine_version":"","hostname":"web1",)"
            R"("labels":{"Beta":"x","rack":"r1","zone":"a"},"manager_status":"","node_id":"n1","resource":"web1",)"
            R"("role":"worker","status_state":"ready","updated_at":"2026-01-02T03:04:05Z"})");
  // last_error is "no", from the rejected t3 that comes after the failed t1. The pending entry has
  // no error key, and placement_constraints is null with no constraints.
  EXPECT_EQ(at(1),
            R"("evidence":{"desired_replicas":2,"eligible_nodes":["web1"],"eligible_nodes_count":1,)"
            R"("failed_tasks":[{"error":"exit 1","node_id":"n1","state":"failed","task_id":"t1"}],"image":"img",)"
            R"("last_error":"no","mode":"replicated","networks":[],"nodes_running":[],)"
            R"("pending_tasks":[{"node_id":"n1","state":"pending","task_id":"t2"}],"placement_constraints":null,)"
            R"("ports":[],"reason":"all_replicas_down","rejected_tasks":[{"error":"no","node_id":"n1",)"
            R"("state":"rejected","task_id":"t3"}],"replicas_desired":2,"replicas_failed":1,"replicas_pending":1,)"
            R"("replicas_rejected":1,"replicas_running":0,"resource":"web","running_replicas":0,"service_id":"s1",)"
            R"("service_mode":"replicated","service_name":"web","update_status":""})");
}

// A cluster of many nodes and services: lists of nodes in evidence and log lines keep their first
// names, a count and a marker, so one pass stays small; the placement of every service is still
// that of the node-by-node rule.
TEST(SwarmScale, NodeListsAreCapped) {
  // The first three nodes are managers. Odd indices get zone a and even ones zone b, so zone a
  // holds exactly half (750).
  constexpr int kNodes = 1500, kServices = 1500;
  std::vector<dockerNode> nodes;
  for (int i = 0; i < kNodes; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "node-%04d", i);
    nodes.push_back(node(std::string("id") + name, name, i < 3 ? "manager" : "worker", "ready", "active",
                         {{"zone", i % 2 ? "a" : "b"}}));
  }
  std::vector<dockerService> services;
  std::vector<dockerTask> tasks;
  // Services with i%3==1 pin zone a. Those with i%3==2 pin node-0042, or the nonexistent node-9999
  // when i%10==0 (for example i=20). Those with i%5==0 are global. Every task runs on idnode-0042.
  for (int i = 0; i < kServices; ++i) {
    const auto id = "svc" + std::to_string(i);
    std::vector<std::string> constraints;
    if (i % 3 == 1) constraints = {"node.labels.zone==a"};
    if (i % 3 == 2) constraints = {"node.hostname==node-" + std::string(i % 10 ? "0042" : "9999")};
    services.push_back(service(id, "s" + std::to_string(i), i % 5 == 0 ? std::nullopt : std::optional<uint64_t>(2),
                               constraints));
    tasks.push_back(task("t" + std::to_string(i), id, "idnode-0042", "running"));
  }
  size_t logBytes = 0, logLines = 0;
  tamro::runtime::set_log_sink([&](std::string_view line) {
    logBytes += line.size();
    ++logLines;
  });
  const auto checks = dockerSwarmServiceChecks(kT, services, tasks, nodes, noSettings());
  tamro::runtime::set_log_sink(nullptr);
  ASSERT_EQ(checks.size(), size_t{kServices});
  // Three log lines per service, even at this size.
  EXPECT_EQ(logLines, size_t{3 * kServices});

  tamro::backend::ChecksPayload p{"agent", checks};
  const auto wire = tamro::backend::encode_checks(p);
  ASSERT_TRUE(wire);
  // About a kilobyte per service; the whole node list each would be over ten megabytes.
  EXPECT_LT(wire->size(), size_t{3} << 20);
  EXPECT_LT(logBytes, size_t{3} << 20);

  // Service 0 is global with no constraints: all 1500 nodes are eligible and wanted, and one task
  // runs, so it shows 1/1500.
  const auto& all = checks[0].evidence;  // global, no constraints
  EXPECT_EQ(all["eligible_nodes_count"], kNodes);
  EXPECT_EQ(all["desired_replicas"], kNodes);
  // kMaxListedNodes names plus one marker. The marker's "1480 more" is 1500 minus the 20 names
  // listed, node-0000 to node-0019.
  ASSERT_EQ(all["eligible_nodes"].size(), kMaxListedNodes + 1);
  EXPECT_EQ(all["eligible_nodes"][0], "node-0000");
  EXPECT_EQ(all["eligible_nodes"][kMaxListedNodes - 1], "node-0019");
  EXPECT_EQ(all["eligible_nodes"][kMaxListedNodes], "... 1480 more");
  EXPECT_EQ(all["running_replicas"], 1);
  EXPECT_EQ(checks[0].output, "Servico Docker Swarm com replicas divergentes: s0 (global) 1/1500 - replicas_below_desired");
  // Service 1 pins zone a: 750 nodes, the first being node-0001, and 750 - 20 = 730 more.
  const auto& zoneA = checks[1].evidence;
  EXPECT_EQ(zoneA["eligible_nodes_count"], kNodes / 2);
  EXPECT_EQ(zoneA["eligible_nodes"][0], "node-0001");
  EXPECT_EQ(zoneA["eligible_nodes"][kMaxListedNodes], "... 730 more");
  EXPECT_EQ(checks[2].evidence["eligible_nodes"], Json::array({"node-0042"}));
  EXPECT_EQ(checks[2].evidence["eligible_nodes_count"], 1);
  EXPECT_EQ(checks[20].evidence["eligible_nodes"], Json::array());  // node-9999 does not exist

  // Every service's count and first names are those of the node-by-node rule.
  for (size_t i = 0; i < services.size(); i += 7) {
    const auto& constraints = services[i].Spec.TaskTemplate.Placement.Constraints;
    const auto expected = eligibleNodesForService(nodes, constraints);
    EXPECT_EQ(checks[i].evidence["eligible_nodes_count"], expected.size()) << i;
    for (size_t k = 0; k < expected.size() && k < kMaxListedNodes; ++k)
      EXPECT_EQ(checks[i].evidence["eligible_nodes"][k], expected[k]->Description.Hostname) << i;
  }
}

// The indexed placement against the node-by-node rule, over constraints of every kind.
TEST(SwarmScale, PlacementMatchesTheRule) {
  // Two nodes share the ID w4: one is ready with an empty hostname, the other is down and named
  // "dup". g carries the case-folding label.
  std::vector<dockerNode> nodes = {
      node("m1", "mgr1", "manager", "ready", "active", {{"zone", "A"}, {"rack", "1"}}),
      node("w1", "WEB1", "worker", "ready", "active", {{"zone", "b"}}),
      node("w2", "web2", "worker", "ready", "active"),
      node("w3", "web3", "worker", "ready", "drain", {{"zone", "b"}}),
      node("w4", "", "worker", "Ready", "Active", {{"zone", "B"}, {"rack", "2"}}),
      node("w4", "dup", "worker", "down", "active", {{"zone", "b"}}),
      node("g", "g", "worker", "ready", "active", {{"zone", "ΣΊΣΥΦΟΣ"}}),
  };
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"node.role==manager"},
      {"node.role == WORKER", "node.labels.zone==b"},
      {"node.labels.zone != a"},
      {"node.labels.zone==σίσυφος"},
      {"node.labels.rack==2", "node.labels.zone!=x"},
      {"node.labels.none==1"},
      {"node.platform.os==linux"},
      {"node.platform.os!=linux", "node.role==worker"},
      {"no operator", "node.id==w4"},
      {"node.hostname==", "node.id==w4"},
      {"node.labels.zone!=x==y"},
      {"node.Role==manager"},
      {"node.id==w2", "node.id==w1"},
  };
  // The index is built once and queried for every case; got refers into it.
  SwarmPlacement placement(nodes);
  for (const auto& c : cases) {
    const auto expected = eligibleNodesForService(nodes, c);
    const auto& got = placement.eligible(c);
    std::vector<std::string> names;
    // A node with an empty hostname is named by its ID, as the index names it.
    for (const auto* n : expected) names.push_back(n->Description.Hostname.empty() ? n->ID : n->Description.Hostname);
    EXPECT_EQ(got.count, expected.size()) << ::testing::PrintToString(c);
    EXPECT_EQ(got.names, names) << ::testing::PrintToString(c);
    // eligibleID asks by ID only, so for the duplicated w4 the expected answer is whether any node
    // with that ID is eligible.
    for (const auto& n : nodes) {
      bool eligible = false;
      for (const auto* e : expected) eligible = eligible || e->ID == n.ID;
      EXPECT_EQ(placement.eligibleID(n.ID, c), eligible) << n.ID << " " << ::testing::PrintToString(c);
    }
  }
}

// A stop ends the pass: the checks made so far, none after it, and a collection cut short
// reports nothing.
TEST(SwarmScale, StopEndsThePass) {
  // One node and fifty replicated services with no tasks.
  std::vector<dockerNode> nodes = {node("n1", "a")};
  std::vector<dockerService> services;
  for (int i = 0; i < 50; ++i) services.push_back(service("s" + std::to_string(i), "web" + std::to_string(i), 1));
  auto [ctx, cancel] = tamro::core::Context::with_cancel(tamro::core::Context::background());
  size_t lines = 0;
  // Cancels on the third log line, which is the first service's last event. The pass must then
  // stop before the second service.
  tamro::runtime::set_log_sink([&, cancel = cancel](std::string_view) {
    if (++lines == 3) cancel();  // after the first service's three lines
  });
  // Takes the same context that the sink cancels; only the first service's check comes back.
  const auto checks = dockerSwarmServiceChecks(ctx, kT, services, {}, nodes, noSettings());
  tamro::runtime::set_log_sink(nullptr);
  EXPECT_EQ(checks.size(), 1u);
  EXPECT_EQ(lines, 3u);
  // With the context already cancelled, the overlay checks return nothing, even with the
  // ingress-missing flag set.
  EXPECT_TRUE(dockerSwarmOverlayChecks(ctx, kT, {}, nodes, services, {}, true, false, noSettings()).empty());

  // Recorded engine answers with every collection switched on.
  auto engine = tamro::testing::FakeEngine::recordedSwarm();
  CollectorRaw s;
  s.enabled = "true";
  s.manager_only_checks = true;
  s.collect_nodes = s.collect_services = s.collect_tasks = s.collect_networks = true;
  s.collect_overlay_networks = s.collect_manager_quorum = true;
  tamro::runtime::set_log_sink([](std::string_view) {});
  // The cancelled context yields nothing, while the same call on a live context yields checks, so
  // the empty result comes from the cancellation.
  EXPECT_TRUE(collectDockerSwarm(ctx, kT, engine, s).empty());
  EXPECT_FALSE(collectDockerSwarm(tamro::core::Context::background(), kT, engine, s).empty());
  tamro::runtime::set_log_sink(nullptr);
}

}  // namespace
