/*
 * Drives the Docker Swarm collector against a fake engine that replays recorded swarm answers, can
 * be told to fail or replace single request paths, and records in order the paths it is asked.
 * Each collector test builds such an engine, calls collectDockerSwarm with the settings below, and
 * compares a compact summary of the checks, the asked paths, and selected outputs and evidence.
 * The quorum and node tests call the two check builders directly on hand-built nodes, with no
 * engine at all. The expected vectors pin the order of checks: any cluster failure first, then
 * nodes, quorum, services and overlay networks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_engine.h"
#include "collectors/swarm/swarm.h"
#include "config/config.h"

namespace {

using namespace tamro::collectors;
using tamro::testing::FakeEngine;
using tamro::testing::swarmJson;
using tamro::config::CollectorRaw;
using tamro::core::CheckResult;
using tamro::core::Context;
using tamro::core::Json;
using tamro::core::Time;
using tamro::docker::dockerManagerStatus;
using tamro::docker::dockerNode;

// Shared context and a fixed timestamp passed to every call, so results do not depend on the
// clock.
const Context kCtx = Context::background();
const Time kT = Time::from_unix_nano(1781410764123456789);

// The "docker_swarm" entry as the configuration fills it when the file names only `enabled`.
CollectorRaw settings() {
  CollectorRaw s;
  s.enabled = "true";
  s.socket = "/var/run/docker.sock";
  s.manager_only_checks = true;
  s.collect_nodes = s.collect_services = s.collect_tasks = true;
  s.collect_networks = s.collect_overlay_networks = s.collect_manager_quorum = true;
  // With the single manager of the recorded swarm, this minimum is what turns the recorded quorum
  // into a warning.
  s.expected_managers_min = 3;
  return s;
}

// Reduces each check to "name state resource" so a whole run compares as one vector; a check
// without a resource field ends in a space and an empty part.
std::vector<std::string> summary(const std::vector<CheckResult>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) out.push_back(c.check_name + " " + c.state + " " + c.evidence.value("resource", ""));
  return out;
}

// ID of sw-cap-net in the recorded network list; the collector inspects that network at /networks/
// followed by this ID.
const std::string kSwarmNetID = "7czlk1cga3tuhoxftnxwnfesz";

// The inspect of sw-cap-net: the list entry with the peers only the inspect carries.
Json inspectedAppNetwork() {
  // The first listed network is sw-cap-net in the recording; one peer is added so the inspect
  // answer differs from the list entry.
  Json n = swarmJson("networks.json")[0];
  n["Peers"] = Json::parse(R"([{"Name":"dcc40a01d09d","IP":"127.0.0.1"}])");
  return n;
}

// Full run over the recorded swarm with every collect switch on and the app network's inspect
// answered with one peer.
TEST(SwarmCollector, RecordedSwarm) {
  FakeEngine engine = FakeEngine::recordedSwarm();
  engine.answer("/networks/" + kSwarmNetID, inspectedAppNetwork());
  const auto checks = collectDockerSwarm(kCtx, kT, engine, settings());
  // Five services give five checks, two ok and three critical; the ingress check comes last
  // although ingress is inspected first.
  EXPECT_EQ(summary(checks), (std::vector<std::string>{
                                 "docker_swarm_node ok vm",
                                 "docker_swarm_quorum warning swarm_managers",  // 1 manager, 3 expected
                                 "docker_swarm_service ok sw-cap-global",
                                 "docker_swarm_service ok sw-cap-web",
                                 "docker_swarm_service critical sw-cap-fail",
                                 "docker_swarm_service critical sw-cap-pinned",
                                 "docker_swarm_service critical sw-cap-rejected",
                                 "docker_swarm_overlay_network ok sw-cap-net",
                                 "docker_swarm_overlay_network ok ingress",
                             }));
  // Fetch order: cluster info, the three lists, the network list, then the ingress inspect before
  // the app network's inspect.
  EXPECT_EQ(engine.asked, (std::vector<std::string>{"/info", "/nodes", "/services", "/tasks", "/networks",
                                                       "/networks/ingress", "/networks/" + kSwarmNetID}));
  const auto& node = checks[0];
  // The output joins hostname with status state and availability as "state/availability".
  EXPECT_EQ(node.output, "Node Swarm vm em ready/active");
  const auto nodeEvidence = Json::parse(R"({"resource":"vm","node_id":"cs2dwf6t3f9j41bk4etxxgi18","hostname":"vm",
      "role":"manager","status_state":"ready","availability":"active","manager_status":"leader","addr":"127.0.0.1",
      "engine_version":"20.10.24+dfsg1","labels":{},"updated_at":"2026-12-14T16:46:12.671446239Z"})");
  // The recorded node's labels come through as an empty object, and the leader shows as
  // manager_status "leader".
  EXPECT_EQ(node.evidence, nodeEvidence);
  const auto& quorum = checks[1];
  // Reachable managers over total managers; quorum_required 1 is the majority of one manager.
  EXPECT_EQ(quorum.output, "Quorum Swarm: 1/1 managers reachable");
  const auto quorumEvidence = Json::parse(R"({"resource":"swarm_managers","total_managers":1,"managers_reachable":1,
      "managers_unavailable":0,"leader":"vm","quorum_required":1,"quorum_ok":true,"expected_managers_min":3})");
  EXPECT_EQ(quorum.evidence, quorumEvidence);
  EXPECT_EQ(checks[7].output, "Overlay network sw-cap-net com 1 peers");
  EXPECT_EQ(checks[8].output, "Overlay network ingress com 1 peers");  // the inspect's peers
  // The last overlay check also carries cluster-wide counts: three services off their replica
  // count, matching the three critical service checks, and two failed tasks.
  EXPECT_EQ(checks[8].evidence["services_with_replica_mismatch"], 3);
  EXPECT_EQ(checks[8].evidence["tasks_failed_count"], 2);
  EXPECT_EQ(checks[8].evidence["ingress_missing"], false);
}

// A network in use that its inspect cannot show peers for stays judged by the list.
TEST(SwarmCollector, OverlayInspectFailureKeepsTheListView) {
  FakeEngine engine = FakeEngine::recordedSwarm();
  // Only the app network's inspect fails; the list and the ingress inspect still answer.
  engine.fail("/networks/" + kSwarmNetID, "context deadline exceeded");
  const auto checks = collectDockerSwarm(kCtx, kT, engine, settings());
  // Index 7 is still sw-cap-net, now a warning instead of ok, because without the inspect its
  // peers come from the list alone.
  EXPECT_EQ(summary(checks)[7], "docker_swarm_overlay_network warning sw-cap-net");

  // An ID that is not a plain engine ID never goes into a request path.
  FakeEngine hostile = FakeEngine::recordedSwarm();
  Json nets = swarmJson("networks.json");
  // An ID holding path separators and a query string.
  nets[0]["Id"] = "../../containers/x/kill?signal=9";
  hostile.answer("/networks", nets);
  Json services = swarmJson("services.json");
  // Points the second service at sw-cap-net by name, so the network stays in use and would be
  // inspected if its ID were accepted.
  services[1]["Spec"]["TaskTemplate"]["Networks"][0]["Target"] = "sw-cap-net";
  hostile.answer("/services", services);
  collectDockerSwarm(kCtx, kT, hostile, settings());
  // Six paths: /info, the three lists, /networks and /networks/ingress; the malformed ID adds no
  // seventh request.
  EXPECT_EQ(hostile.asked.size(), 6u);
}

TEST(SwarmCollector, InfoFailureAndWorkerNode) {
  FakeEngine down;
  // The failed request's error text becomes the evidence verbatim.
  down.fail("/info", "Get \"http://docker/info\": dial unix /run/x.sock: connect: connection refused");
  auto checks = collectDockerSwarm(kCtx, kT, down, settings());
  // Without /info nothing else is fetched or checked: one critical cluster check.
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].check_name, "docker_swarm_cluster");
  EXPECT_EQ(checks[0].state, "critical");
  EXPECT_EQ(checks[0].output, "Falha ao consultar Docker Swarm");
  EXPECT_EQ(checks[0].evidence, (Json{{"resource", "docker_swarm"},
                                      {"error", "Get \"http://docker/info\": dial unix /run/x.sock: connect: "
                                                "connection refused"}}));

  FakeEngine worker = FakeEngine::recordedSwarm();
  Json info = swarmJson("info.json");
  // ControlAvailable false marks a host that is not a manager.
  info["Swarm"]["ControlAvailable"] = false;
  worker.answer("/info", info);
  checks = collectDockerSwarm(kCtx, kT, worker, settings());
  ASSERT_EQ(checks.size(), 1u);
  // A non-manager host yields one skipped check whose evidence copies the local swarm fields of
  // /info.
  EXPECT_EQ(checks[0].state, "skipped");
  EXPECT_EQ(checks[0].output, "Host nao e manager Swarm; checks de cluster ignorados");
  const auto skippedEvidence = Json::parse(R"({"resource":"docker_swarm","swarm_local_node_state":"active",
      "swarm_control_available":false,"node_id":"cs2dwf6t3f9j41bk4etxxgi18","node_addr":"127.0.0.1"})");
  EXPECT_EQ(checks[0].evidence, skippedEvidence);
  // No list is fetched on a non-manager host.
  EXPECT_EQ(worker.asked, std::vector<std::string>{"/info"});
}

TEST(SwarmCollector, IngressMissingOrNotInspectable) {
  struct Case {
    std::string error;
    bool missing;
  };
  // Two ways of reporting an absent network count as missing; any other failure, a server error or
  // a timeout, counts as a failed inspect.
  const Case cases[] = {
      {"docker get /networks/ingress returned 404 Not Found: {\"message\":\"network ingress not found\"}", true},
      {"Error: No such network: ingress", true},
      {"docker get /networks/ingress returned 500 Internal Server Error: {\"message\":\"boom\"}", false},
      {"context deadline exceeded", false},
  };
  for (const auto& c : cases) {
    FakeEngine engine = FakeEngine::recordedSwarm();
    engine.fail("/networks/ingress", c.error);
    const auto checks = collectDockerSwarm(kCtx, kT, engine, settings());
    std::vector<const CheckResult*> overlay;
    for (const auto& ch : checks)
      if (ch.check_name == "docker_swarm_overlay_network") overlay.push_back(&ch);
    ASSERT_EQ(overlay.size(), 2u) << c.error;  // the ingress failure first, then sw-cap-net; no listed ingress
    EXPECT_EQ(overlay[0]->state, "critical");
    EXPECT_EQ(overlay[0]->output, c.missing ? "Docker Swarm ingress network ausente"
                                            : "Falha ao inspecionar Docker Swarm ingress network")
        << c.error;
    // The two flags exclude each other: every case sets exactly one of them.
    EXPECT_EQ(overlay[0]->evidence["ingress_missing"], c.missing);
    EXPECT_EQ(overlay[0]->evidence["inspect_failed"], !c.missing);
    // sw-cap-net is still judged after the ingress failure.
    EXPECT_EQ(overlay[1]->evidence["network"], "sw-cap-net");
  }
}

// A failed node, service or task list is one cluster failure, never an empty cluster: the checks made
// from that list are left out, the others stay.
TEST(SwarmCollector, FailedListIsNotAnEmptyCluster) {
  const std::string refused = "Get \"http://docker/x\": dial unix /run/x.sock: connect: connection refused";
  struct Case {
    std::vector<std::string> failing;
    std::vector<std::string> kept;  // check names after the failure check
  };
  // A failed /nodes leaves nothing after the failure check, while a failed /services or /tasks
  // keeps the node and quorum checks; with all three failing, only one failure check is made.
  const Case cases[] = {
      {{"/nodes"}, {}},
      {{"/services"}, {"docker_swarm_node", "docker_swarm_quorum"}},
      {{"/tasks"}, {"docker_swarm_node", "docker_swarm_quorum"}},
      {{"/nodes", "/services", "/tasks"}, {}},
  };
  for (const auto& c : cases) {
    FakeEngine engine = FakeEngine::recordedSwarm();
    for (const auto& p : c.failing) engine.fail(p, p + ": " + refused);
    const auto checks = collectDockerSwarm(kCtx, kT, engine, settings());
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks[0].check_name, "docker_swarm_cluster");
    EXPECT_EQ(checks[0].state, "critical");
    EXPECT_EQ(checks[0].output, "Falha ao consultar Docker Swarm");
    // The single failure check carries the error of the first failing path in fetch order.
    EXPECT_EQ(checks[0].evidence["error"], c.failing[0] + ": " + refused);
    std::vector<std::string> rest;
    for (size_t i = 1; i < checks.size(); ++i) rest.push_back(checks[i].check_name);
    EXPECT_EQ(rest, c.kept) << c.failing[0];
  }

  // A list answer of the wrong shape is a failed list too.
  FakeEngine engine = FakeEngine::recordedSwarm();
  // State must be a string, so a number makes the whole task list undecodable.
  engine.answer("/tasks", Json::parse(R"([{"Status":{"State":7}}])"));
  const auto checks = collectDockerSwarm(kCtx, kT, engine, settings());
  // The decoder's message is reported as it is.
  EXPECT_EQ(checks[0].evidence["error"], "json: cannot unmarshal number 7 into dockerTaskStatus.State of type string");
  // The failure check plus the node and quorum checks, as for a failed /tasks.
  EXPECT_EQ(checks.size(), 3u);

  // A failed network list only loses the listed networks; the inspected ingress is still judged.
  FakeEngine nets = FakeEngine::recordedSwarm();
  // The whole network list fails.
  nets.fail("/networks", refused);
  // The ingress inspect still yields the last check, and it is ok.
  EXPECT_EQ(summary(collectDockerSwarm(kCtx, kT, nets, settings())).back(), "docker_swarm_overlay_network ok ingress");
}

// A ready, active manager with hostname host and ID host-id; leader and reachability fill its
// manager status, whose third field stays empty.
dockerNode manager(std::string host, bool leader, std::string reachability) {
  dockerNode n;
  n.ID = host + "-id";
  n.Description.Hostname = std::move(host);
  n.Spec.Role = "manager";
  n.Spec.Availability = "active";
  n.Status.State = "ready";
  n.ManagerStatus = dockerManagerStatus{leader, std::move(reachability), ""};
  return n;
}

TEST(SwarmQuorum, Managers) {
  // A manager whose manager status is absent altogether rather than empty.
  dockerNode noStatus = manager("m4", false, "");
  noStatus.ManagerStatus.reset();
  struct Case {
    const char* name;
    std::vector<dockerNode> nodes;
    int64_t expectedMin;
    std::string state, output;
    int64_t required;
  };
  // quorum_required is a majority of all managers: 3 gives 2, 2 gives 2, 1 gives 1, and none still
  // gives 1. Reachability is compared without case ("Reachable" counts). Lost quorum, no leader or
  // no managers is critical; an unreachable or statusless manager, or fewer managers than
  // expected, is a warning.
  const Case cases[] = {
      {"one unreachable of three", {manager("m1", true, "reachable"), manager("m2", false, "reachable"),
                                    manager("m3", false, "unreachable")}, 3, "warning",
       "Quorum Swarm: 2/3 managers reachable", 2},
      {"two unreachable of three", {manager("m1", true, "reachable"), manager("m2", false, "unreachable"),
                                    manager("m3", false, "unreachable")}, 3, "critical",
       "Quorum Swarm: 1/3 managers reachable", 2},
      {"no leader flagged", {manager("m1", false, "reachable"), manager("m2", false, "Reachable")}, 1, "critical",
       "Quorum Swarm: 2/2 managers reachable", 2},
      {"one manager, three expected", {manager("m1", true, "reachable")}, 3, "warning",
       "Quorum Swarm: 1/1 managers reachable", 1},
      {"three sound managers", {manager("m1", true, "reachable"), manager("m2", false, "reachable"),
                                manager("m3", false, "reachable")}, 3, "ok", "Quorum Swarm: 3/3 managers reachable", 2},
      {"manager without status", {manager("m1", true, "reachable"), manager("m2", false, "reachable"), noStatus}, 1,
       "warning", "Quorum Swarm: 2/3 managers reachable", 2},
      {"no managers", {}, 3, "critical", "Quorum Swarm: 0/0 managers reachable", 1},
  };
  for (const auto& c : cases) {
    auto s = settings();
    s.expected_managers_min = c.expectedMin;
    // Called directly with the node list, without any engine.
    const auto check = dockerSwarmQuorumCheck(kT, c.nodes, s);
    EXPECT_EQ(check.check_name, "docker_swarm_quorum");
    EXPECT_EQ(check.state, c.state) << c.name;
    EXPECT_EQ(check.output, c.output) << c.name;
    EXPECT_EQ(check.evidence["quorum_required"], c.required) << c.name;
  }
}

TEST(SwarmNodes, States) {
  // Builds a worker with no ID and no manager status.
  auto worker = [](std::string host, std::string state, std::string availability) {
    dockerNode n;
    n.Description.Hostname = std::move(host);
    n.Spec.Role = "worker";
    n.Status.State = std::move(state);
    n.Spec.Availability = std::move(availability);
    return n;
  };
  const std::vector<dockerNode> nodes = {
      worker("w1", "ready", "Drain"),
      worker("w2", "down", "drain"),
      worker("w3", "Disconnected", "active"),
      worker("w4", "ready", "pause"),
      manager("m2", false, "unreachable"),  // the engine's word for a lost manager
      manager("m3", false, "Unavailable"),
      manager("m4", false, "unknown"),
      worker("Ignored-Node", "down", "active"),
  };
  auto s = settings();
  // Matching ignores surrounding spaces and case, so this entry drops Ignored-Node from the node
  // checks.
  s.ignored_nodes = {"  ignored-node "};
  const auto checks = dockerSwarmNodeChecks(kT, nodes, s);
  // Eight nodes, one of them ignored.
  ASSERT_EQ(checks.size(), 7u);
  // Down or disconnected is critical, drain or pause availability is a warning, an unreachable or
  // unavailable manager is a warning, and an unknown reachability passes as ok; state words match
  // in any case.
  const std::vector<std::string> states = {"warning", "critical", "critical", "warning", "warning", "warning", "ok"};
  for (size_t i = 0; i < states.size(); ++i) EXPECT_EQ(checks[i].state, states[i]) << checks[i].output;
  // The output keeps the engine's spelling while the evidence lowercases it.
  EXPECT_EQ(checks[0].output, "Node Swarm w1 em ready/Drain");
  EXPECT_EQ(checks[0].evidence["availability"], "drain");
  EXPECT_EQ(checks[0].evidence["manager_status"], "");
  // A node without labels gives null labels, unlike the empty object of the recorded node.
  EXPECT_EQ(checks[0].evidence["labels"], Json());
  EXPECT_EQ(checks[2].evidence["status_state"], "disconnected");
  EXPECT_EQ(checks[4].evidence["manager_status"], "unreachable");
  EXPECT_EQ(checks[5].evidence["manager_status"], "unavailable");
  // The ignored node still counts in the quorum.
  EXPECT_EQ(dockerSwarmQuorumCheck(kT, nodes, s).evidence["total_managers"], 3);
}

TEST(SwarmCollector, SwitchesChooseFetchesAndChecks) {
  auto s = settings();
  // Only the quorum switch stays on.
  s.collect_nodes = s.collect_services = s.collect_tasks = s.collect_overlay_networks = false;
  s.collect_networks = false;
  FakeEngine engine = FakeEngine::recordedSwarm();
  EXPECT_EQ(summary(collectDockerSwarm(kCtx, kT, engine, s)),
            std::vector<std::string>{"docker_swarm_quorum warning swarm_managers"});
  // The quorum needs the node list, so /nodes is fetched although no node checks are made.
  EXPECT_EQ(engine.asked, (std::vector<std::string>{"/info", "/nodes"}));

  s.collect_manager_quorum = false;
  s.collect_tasks = s.collect_networks = true;  // fetches only, no checks of their own
  FakeEngine fetchOnly = FakeEngine::recordedSwarm();
  EXPECT_TRUE(collectDockerSwarm(kCtx, kT, fetchOnly, s).empty());
  // The ingress inspect follows the network list even with overlay checks off.
  EXPECT_EQ(fetchOnly.asked, (std::vector<std::string>{"/info", "/tasks", "/networks", "/networks/ingress"}));

  auto off = settings();
  // The entry point that takes no engine succeeds with no checks when enabled is "auto".
  off.enabled = "auto";
  auto r = CollectDockerSwarm(kCtx, kT, off);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

}  // namespace
