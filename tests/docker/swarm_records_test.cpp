/*
 * Checks how recorded swarm answers (nodes, networks, services and tasks) decode into their
 * records, with the documents loaded through swarmJson from the fake engine's data. A template
 * helper decodes a whole list file into a vector. Two tests walk the recordings field by field,
 * and a third runs tables of malformed input through decode. A wrong type anywhere fails the whole
 * answer with a message naming the record, key and expected type, while null or missing keys leave
 * zero values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_engine.h"
#include "docker/swarm_records.h"

namespace {

using namespace tamro::docker;
using tamro::testing::swarmJson;
using tamro::core::Json;

// Decodes a list answer and reports a decode error through the failing expectation. The vector
// comes back even then, so the caller's size assertion stops the test.
template <class T>
std::vector<T> decoded(const std::string& file) {
  std::vector<T> out;
  auto st = decode(swarmJson(file), out);
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

TEST(SwarmRecords, RecordedNodesAndNetworks) {
  const auto nodes = decoded<dockerNode>("nodes.json");
  ASSERT_EQ(nodes.size(), 1u);
  const auto& n = nodes[0];
  EXPECT_EQ(n.ID, "cs2dwf6t3f9j41bk4etxxgi18");
  EXPECT_EQ(n.Version.Index, 18);
  EXPECT_EQ(n.Description.Hostname, "vm");
  EXPECT_EQ(n.Description.Platform.Architecture, "x86_64");
  EXPECT_EQ(n.Description.Engine.EngineVersion, "20.10.24+dfsg1");
  EXPECT_EQ(n.Spec.Role, "manager");
  EXPECT_EQ(n.Spec.Availability, "active");
  // The recording has an empty label object, which stays an empty object and not null, unlike the
  // network labels below.
  EXPECT_EQ(n.Spec.Labels, Json::object());
  EXPECT_EQ(n.Status.State, "ready");
  EXPECT_EQ(n.Status.Addr, "127.0.0.1");
  // ManagerStatus is optional, and it is filled here because the recorded node is a manager.
  ASSERT_TRUE(n.ManagerStatus);
  EXPECT_TRUE(n.ManagerStatus->Leader);
  EXPECT_EQ(n.ManagerStatus->Reachability, "reachable");
  EXPECT_EQ(n.UpdatedAt, "2026-12-14T16:46:12.671446239Z");

  const auto nets = decoded<dockerNetwork>("networks.json");
  ASSERT_EQ(nets.size(), 5u);
  EXPECT_EQ(nets[0].Name, "sw-cap-net");
  EXPECT_EQ(nets[0].Driver, "overlay");
  EXPECT_EQ(nets[0].Scope, "swarm");
  EXPECT_FALSE(nets[0].Ingress);
  EXPECT_TRUE(nets[0].Labels.is_null());
  ASSERT_EQ(nets[0].IPAM.Config.size(), 1u);
  EXPECT_EQ(nets[0].IPAM.Config[0].Subnet, "10.0.1.0/24");
  EXPECT_TRUE(nets[0].Peers.empty());  // the list answer carries no peers
  EXPECT_TRUE(nets[1].Ingress);
  EXPECT_EQ(nets[2].Scope, "local");

  dockerNetwork ingress;
  // The single-network answer decodes into one record instead of a list, and only it carries
  // Peers.
  ASSERT_TRUE(decode(swarmJson("networks_ingress.json"), ingress));
  EXPECT_EQ(ingress.Id, "xhxwh9qk13x6jmm0v1rfge86l");
  ASSERT_EQ(ingress.Peers.size(), 1u);
  EXPECT_EQ(ingress.Peers[0].IP, "127.0.0.1");
}

TEST(SwarmRecords, RecordedServicesAndTasks) {
  const auto services = decoded<dockerService>("services.json");
  ASSERT_EQ(services.size(), 5u);
  const auto& global = services[0];
  EXPECT_EQ(global.Spec.Name, "sw-cap-global");
  // Replicated is optional and stays empty for this service.
  EXPECT_FALSE(global.Spec.Mode.Replicated);
  EXPECT_TRUE(global.Spec.TaskTemplate.Placement.Constraints.empty());  // "Placement": {}
  // UpdateStatus is also optional and absent from this recording.
  EXPECT_FALSE(global.UpdateStatus);
  EXPECT_TRUE(global.Endpoint.Ports.empty());
  const auto& web = services[1];
  EXPECT_EQ(web.Spec.TaskTemplate.ContainerSpec.Image,
            "sha256:a16f0f6f69fb666a11cc1bd0cdc384d070e85bc44796cf46881a287f0a3c37e0");
  ASSERT_TRUE(web.Spec.Mode.Replicated);
  // Replicas is unsigned, hence the 2u.
  EXPECT_EQ(web.Spec.Mode.Replicated->Replicas, 2u);
  // The engine moved a service's networks into its task template; Spec.Networks stays empty.
  ASSERT_EQ(web.Spec.TaskTemplate.Networks.size(), 1u);
  EXPECT_EQ(web.Spec.TaskTemplate.Networks[0].Target, "7czlk1cga3tuhoxftnxwnfesz");
  EXPECT_TRUE(web.Spec.Networks.empty());
  ASSERT_EQ(web.Endpoint.Ports.size(), 1u);
  EXPECT_EQ(web.Endpoint.Ports[0].PublishedPort, 18080);
  const auto& pinned = services[3];
  // Placement constraints are kept verbatim as strings.
  EXPECT_EQ(pinned.Spec.TaskTemplate.Placement.Constraints, std::vector<std::string>{"node.labels.zone==nowhere"});

  const auto tasks = decoded<dockerTask>("tasks.json");
  ASSERT_EQ(tasks.size(), 7u);
  EXPECT_EQ(tasks[0].Status.State, "failed");
  EXPECT_EQ(tasks[0].Status.Err, "task: non-zero exit (1)");
  EXPECT_EQ(tasks[0].Status.Message, "started");
  EXPECT_EQ(tasks[0].DesiredState, "shutdown");
  ASSERT_TRUE(tasks[0].Status.ContainerStatus);
  // ContainerStatus carries the full 64-character container ID.
  EXPECT_EQ(tasks[0].Status.ContainerStatus->ContainerID.size(), 64u);
  EXPECT_EQ(tasks[2].Status.State, "pending");
  // A pending task has no node yet: NodeID is empty and ContainerStatus is absent.
  EXPECT_EQ(tasks[2].NodeID, "");
  EXPECT_FALSE(tasks[2].Status.ContainerStatus);
}

// Outside input: a key of the wrong type anywhere fails the whole answer, naming the record and key;
// null and absent keys leave zero values.
TEST(SwarmRecords, WrongTypesAreErrors) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // "" when decoding succeeds
  };
  // A null list decodes as an empty vector, and nulls on any key, including the optional
  // ManagerStatus, leave zero values. An element that is not an object names only the record,
  // while a wrong key names the record, the key and the type.
  const Case nodes[] = {
      {"null list", "null", ""},
      {"nulls everywhere", R"([{"ID":null,"Spec":null,"ManagerStatus":null,"Status":{"State":null}}])", ""},
      {"not a list", R"({"ID":"x"})", "json: cannot unmarshal object into []dockerNode"},
      {"node not an object", R"([1])", "json: cannot unmarshal number into dockerNode"},
      {"number ID", R"([{"ID":5}])", "json: cannot unmarshal number 5 into dockerNode.ID of type string"},
      {"string leader", R"([{"ManagerStatus":{"Leader":"true"}}])",
       "json: cannot unmarshal string into dockerManagerStatus.Leader of type bool"},
      {"label not a string", R"([{"Spec":{"Labels":{"zone":1}}}])",
       "json: cannot unmarshal number 1 into dockerNodeSpec.Labels of type string"},
      {"hostname object", R"([{"Description":{"Hostname":{}}}])",
       "json: cannot unmarshal object into dockerNodeDescription.Hostname of type string"},
  };
  for (const auto& c : nodes) {
    std::vector<dockerNode> out;
    // Every document in the table is valid JSON, so the parse result is dereferenced without a
    // check.
    auto st = decode(*tamro::core::parse_json(c.json), out);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
  // A null label value is a label with an empty value.
  std::vector<dockerNode> labelled;
  ASSERT_TRUE(decode(*tamro::core::parse_json(R"([{"Spec":{"Labels":{"zone":null,"rack":"r1"}}}])"), labelled));
  // A null label value becomes an empty string, while a number label value fails.
  EXPECT_EQ(labelled[0].Spec.Labels, (Json{{"zone", ""}, {"rack", "r1"}}));

  // Every service case must fail. The expected type comes from the key (uint64, int64), and for
  // list elements it is the element's type (string).
  const Case services[] = {
      {"negative replicas", R"([{"Spec":{"Mode":{"Replicated":{"Replicas":-1}}}}])",
       "json: cannot unmarshal number -1 into dockerReplicatedService.Replicas of type uint64"},
      {"constraints not strings", R"([{"Spec":{"TaskTemplate":{"Placement":{"Constraints":[1]}}}}])",
       "json: cannot unmarshal number 1 into dockerPlacement.Constraints of type string"},
      {"port as text", R"([{"Endpoint":{"Ports":[{"PublishedPort":"80"}]}}])",
       "json: cannot unmarshal string into dockerPortConfig.PublishedPort of type int64"},
      {"networks not a list", R"([{"Spec":{"TaskTemplate":{"Networks":{}}}}])",
       "json: cannot unmarshal object into []dockerNetworkAttachmentConfig"},
  };
  for (const auto& c : services) {
    std::vector<dockerService> out;
    auto st = decode(*tamro::core::parse_json(c.json), out);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
  }
  std::vector<dockerNetwork> nets;
  // Peers sent as an object instead of an array fails with a message naming the list type.
  auto st = decode(*tamro::core::parse_json(R"([{"Peers":{"a":1}}])"), nets);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal object into []dockerPeerInfo");
  std::vector<dockerTask> tasks;
  // A bool State fails in the same way, naming dockerTaskStatus.State.
  st = decode(*tamro::core::parse_json(R"([{"Status":{"State":true}}])"), tasks);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal bool into dockerTaskStatus.State of type string");
}

}  // namespace
