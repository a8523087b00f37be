// The real agent binary against the private test engine's one-manager Swarm (tests/docker) and a fake
// backend on 127.0.0.1: node, quorum, service and ingress checks from real engine answers. The
// services are made here (prefix "sw-it-") and removed afterwards; the Swarm itself is left alone.
// Skipped without a test engine.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "integration/agent_process.h"
#include "support/fake_backend.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
using tamro::testing::AgentConfig;
using tamro::testing::AgentProcess;
using tamro::testing::FakeBackend;
using tamro::testing::TempDir;
using OJson = nlohmann::ordered_json;

using tamro::testing::env;

class AgentSwarm : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRO_SKIP_UNLESS_PEER(tamro::testing::missingTestEngine());
    socket_ = env("TAMRO_TEST_DOCKER_SOCKET");
    const auto image = env("TAMRO_TEST_DOCKER_IMAGE");
    // By its ID the image is never looked up in a registry, neither by the CLI nor by the engine.
    const auto id = docker({"image", "inspect", "-f", "{{.Id}}", image});
    ASSERT_TRUE(id.ok()) << id.output;
    imageID_ = id.output.substr(0, id.output.find('\n'));
  }
  void TearDown() override {
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) docker({"service", "rm", *it});
    // The network is in use until the removed services' tasks are gone.
    for (int i = 0; i < 300 && !network_.empty() && !docker({"network", "rm", network_}).ok(); ++i)
      std::this_thread::sleep_for(100ms);
  }

  tamro::core::CommandResult docker(std::vector<std::string> args) {
    args.insert(args.begin(), {"-H", "unix://" + socket_});
    return tamro::core::run_command(tamro::core::Context::background(), "docker", args,
                                    {tamro::core::Capture::Combined, 60s});
  }

  void createService(const std::string& name, std::vector<std::string> options) {
    // /bin/sleep as a container's first process ignores SIGTERM: KILL ends it at once on removal.
    std::vector<std::string> args = {"service", "create", "--detach", "--no-resolve-image",
                                     "--stop-signal", "KILL", "--name", name};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {imageID_, "/bin/sleep", "3600"});
    const auto r = docker(args);
    ASSERT_TRUE(r.ok()) << r.output;
    created_.push_back(name);
  }

  // Waits (bounded) until the service has `n` running tasks.
  bool waitRunning(const std::string& name, size_t n) {
    for (int i = 0; i < 300; ++i) {
      const auto r =
          docker({"service", "ps", "--filter", "desired-state=running", "--format", "{{.CurrentState}}", name});
      size_t running = 0;
      for (size_t at = 0; (at = r.output.find("Running", at)) != std::string::npos; ++at) ++running;
      if (running >= n) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string socket_;
  std::string imageID_;
  std::vector<std::string> created_;
  std::string network_;
};

std::vector<OJson> checksNamed(const FakeBackend& backend, const std::string& name) {
  std::vector<OJson> out;
  for (const auto& r : backend.requests_to("/api/v1/ingest/checks")) {
    const auto body = r.json();  // kept alive while its checks are walked
    for (const auto& c : body["checks"])
      if (c["check_name"] == name) out.push_back(c);
  }
  return out;
}

TEST_F(AgentSwarm, ServicesQuorumAndOverlayNetworksOfTheTestSwarm) {
  const auto net = docker({"network", "create", "--driver", "overlay", "sw-it-net"});
  ASSERT_TRUE(net.ok()) << net.output;
  network_ = "sw-it-net";
  createService("sw-it-web", {"--replicas", "2", "--network", "sw-it-net"});
  createService("sw-it-pinned", {"--replicas", "2", "--constraint", "node.labels.zone==nowhere"});
  createService("sw-it-global", {"--mode", "global"});
  ASSERT_TRUE(waitRunning("sw-it-web", 2));
  ASSERT_TRUE(waitRunning("sw-it-global", 1));

  TempDir dir;
  FakeBackend backend;
  AgentConfig cfg;
  cfg.server_url = backend.url();
  cfg.dir = dir.path();
  cfg.collectors_extra = "  docker_swarm:\n"
                         "    enabled: \"true\"\n"
                         "    socket: " + socket_ + "\n"
                         "    expected_managers_min: 3\n";
  AgentProcess a;
  ASSERT_EQ(a.run({"-config", cfg.write(), "-once"}, tamro::testing::agent_environment({{"TAMRO_AGENT_TOKEN", "t"}})),
            0)
      << a.stderr_text();
  EXPECT_EQ(a.count("collect_docker_swarm_checks_failed"), 0u);

  std::map<std::string, OJson> services;
  for (auto& c : checksNamed(backend, "docker_swarm_service"))
    services[c["evidence"]["service_name"].get<std::string>()] = c;
  ASSERT_TRUE(services.contains("sw-it-web")) << a.stderr_text();
  const auto& web = services["sw-it-web"];
  EXPECT_EQ(web["state"], "ok");
  EXPECT_EQ(web["output"], "Servico sw-it-web (replicated) operacional com 2/2 replicas em 1 node(s) elegivel(is)");
  EXPECT_EQ(web["evidence"]["image"], imageID_);
  EXPECT_EQ(web["source"], "pexil-agent");

  const auto& pinned = services["sw-it-pinned"];
  EXPECT_EQ(pinned["state"], "critical");
  EXPECT_EQ(pinned["output"],
            "Servico Docker Swarm com replicas divergentes: sw-it-pinned (replicated) 0/2 - all_replicas_down");
  EXPECT_EQ(pinned["evidence"]["eligible_nodes_count"], 0);
  EXPECT_EQ(pinned["evidence"]["placement_constraints"], OJson::array({"node.labels.zone==nowhere"}));
  EXPECT_EQ(pinned["evidence"]["replicas_pending"], 2);

  const auto& global = services["sw-it-global"];
  EXPECT_EQ(global["state"], "ok");
  EXPECT_EQ(global["evidence"]["mode"], "global");
  EXPECT_EQ(global["evidence"]["desired_replicas"], 1);
  EXPECT_EQ(global["evidence"]["running_replicas"], 1);

  const auto quorum = checksNamed(backend, "docker_swarm_quorum");
  ASSERT_EQ(quorum.size(), 1u);
  EXPECT_EQ(quorum[0]["state"], "warning");  // one manager of three expected
  EXPECT_EQ(quorum[0]["output"], "Quorum Swarm: 1/1 managers reachable");
  EXPECT_EQ(quorum[0]["evidence"]["quorum_ok"], true);

  const auto nodes = checksNamed(backend, "docker_swarm_node");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["state"], "ok");
  EXPECT_EQ(nodes[0]["evidence"]["manager_status"], "leader");

  // The ingress, and a network in use whose peers only its inspect shows: both healthy.
  std::map<std::string, OJson> networks;
  for (auto& c : checksNamed(backend, "docker_swarm_overlay_network"))
    networks[c["evidence"]["network"].get<std::string>()] = c;
  for (const std::string name : {"ingress", "sw-it-net"}) {
    ASSERT_TRUE(networks.contains(name)) << name;
    EXPECT_EQ(networks[name]["state"], "ok") << networks[name].dump();
    EXPECT_GE(networks[name]["evidence"]["peers_count"].get<int>(), 1) << name;
  }
  EXPECT_EQ(networks["ingress"]["evidence"]["ingress"], true);
  EXPECT_EQ(networks["sw-it-net"]["evidence"]["services_attached_count"], 1);
  EXPECT_GE(networks["sw-it-net"]["evidence"]["tasks_attached_count"].get<int>(), 2);
}

}  // namespace
