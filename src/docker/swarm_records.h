// The Swarm objects as the engine's list and inspect answers carry them (GET /nodes, /services,
// /tasks, /networks, /networks/<name>): only the keys the agent reads, decoded as the engine records
// are (records.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "docker/records.h"

namespace tamro::docker {

// Plain records for the Swarm objects in the engine's node, service, task and network answers,
// each nested the way the JSON nests it. A node holds its description, spec, status and an
// optional manager status; a service holds a spec whose task template and mode hold further
// records; a task holds its status; a network holds its IPAM setup and peers. Every record carries
// a kName string and a static kKeys filter beside its fields, and compares member-wise through a
// defaulted operator==, nested records and optionals included. The decode overloads at the end
// fill one record each from a core::Json value and report failure as a core::Status.
struct dockerObjectVersion {
  static constexpr std::string_view kName = "dockerObjectVersion";
  static const KeyFilter kKeys;
  bool operator==(const dockerObjectVersion&) const = default;
  // In the Engine API an update request for a node or service names this index as its version, so
  // the index moves with every change to the object.
  int64_t Index = 0;
};

struct dockerPlatform {
  static constexpr std::string_view kName = "dockerPlatform";
  static const KeyFilter kKeys;
  bool operator==(const dockerPlatform&) const = default;
  // Only the architecture is kept from the engine's platform object; the operating system is not.
  std::string Architecture;
};

struct dockerEngineDescription {
  static constexpr std::string_view kName = "dockerEngineDescription";
  static const KeyFilter kKeys;
  bool operator==(const dockerEngineDescription&) const = default;
  std::string EngineVersion;
};

// Platform and Engine are held by value, not as optionals, so this record alone cannot tell an
// absent sub-object from one whose fields are empty.
struct dockerNodeDescription {
  static constexpr std::string_view kName = "dockerNodeDescription";
  static const KeyFilter kKeys;
  bool operator==(const dockerNodeDescription&) const = default;
  std::string Hostname;
  dockerPlatform Platform;
  dockerEngineDescription Engine;
};

struct dockerNodeSpec {
  static constexpr std::string_view kName = "dockerNodeSpec";
  static const KeyFilter kKeys;
  bool operator==(const dockerNodeSpec&) const = default;
  std::string Role;          // "manager" or "worker"
  std::string Availability;  // "active", "pause", "drain"
  core::Json Labels;         // object of strings; null when absent
};

struct dockerNodeStatus {
  static constexpr std::string_view kName = "dockerNodeStatus";
  static const KeyFilter kKeys;
  bool operator==(const dockerNodeStatus&) const = default;
  std::string State;  // "ready", "down", "disconnected", ...
  // The node's own address as the engine reports it; a manager also reports an address in
  // ManagerStatus.Addr.
  std::string Addr;
};

struct dockerManagerStatus {
  static constexpr std::string_view kName = "dockerManagerStatus";
  static const KeyFilter kKeys;
  bool operator==(const dockerManagerStatus&) const = default;
  bool Leader = false;
  std::string Reachability;  // "reachable", "unreachable", "unknown"
  std::string Addr;
};

// GET /nodes
struct dockerNode {
  // Two nodes compare equal only when every nested field matches, including ManagerStatus being
  // present on both or absent on both.
  static constexpr std::string_view kName = "dockerNode";
  static const KeyFilter kKeys;
  bool operator==(const dockerNode&) const = default;
  std::string ID;
  dockerObjectVersion Version;
  dockerNodeDescription Description;
  dockerNodeSpec Spec;
  dockerNodeStatus Status;
  std::optional<dockerManagerStatus> ManagerStatus;  // absent on workers
  // Kept as the engine's timestamp text, not parsed into a time.
  std::string UpdatedAt;
};

struct dockerContainerSpec {
  static constexpr std::string_view kName = "dockerContainerSpec";
  static const KeyFilter kKeys;
  bool operator==(const dockerContainerSpec&) const = default;
  std::string Image;
};

struct dockerPlacement {
  static constexpr std::string_view kName = "dockerPlacement";
  static const KeyFilter kKeys;
  bool operator==(const dockerPlacement&) const = default;
  // Placement expressions as the engine stores them, such as "node.role==manager"; an empty list
  // places tasks on any node.
  std::vector<std::string> Constraints;
};

struct dockerNetworkAttachmentConfig {
  static constexpr std::string_view kName = "dockerNetworkAttachmentConfig";
  static const KeyFilter kKeys;
  bool operator==(const dockerNetworkAttachmentConfig&) const = default;
  std::string Target;  // network name or ID
};

struct dockerTaskTemplate {
  static constexpr std::string_view kName = "dockerTaskTemplate";
  static const KeyFilter kKeys;
  bool operator==(const dockerTaskTemplate&) const = default;
  dockerContainerSpec ContainerSpec;
  dockerPlacement Placement;
  // A reader that wants a service's networks has to look in this list and in Spec.Networks as
  // well.
  std::vector<dockerNetworkAttachmentConfig> Networks;  // where the engine keeps a service's networks
};

struct dockerReplicatedService {
  static constexpr std::string_view kName = "dockerReplicatedService";
  static const KeyFilter kKeys;
  bool operator==(const dockerReplicatedService&) const = default;
  // The desired number of tasks; unsigned, so a negative count cannot be held.
  uint64_t Replicas = 0;
};

struct dockerServiceMode {
  static constexpr std::string_view kName = "dockerServiceMode";
  static const KeyFilter kKeys;
  bool operator==(const dockerServiceMode&) const = default;
  std::optional<dockerReplicatedService> Replicated;  // absent for a global service
};

struct dockerServiceSpec {
  static constexpr std::string_view kName = "dockerServiceSpec";
  static const KeyFilter kKeys;
  bool operator==(const dockerServiceSpec&) const = default;
  std::string Name;
  dockerTaskTemplate TaskTemplate;
  dockerServiceMode Mode;
  // Holds entries only when the engine still reports networks at this level; otherwise
  // TaskTemplate.Networks carries them.
  std::vector<dockerNetworkAttachmentConfig> Networks;  // the older place of the networks
};

struct dockerUpdateStatus {
  static constexpr std::string_view kName = "dockerUpdateStatus";
  static const KeyFilter kKeys;
  bool operator==(const dockerUpdateStatus&) const = default;
  // The engine's state word for the last rolling update, such as "updating", "completed" or
  // "paused".
  std::string State;
};

struct dockerPortConfig {
  static constexpr std::string_view kName = "dockerPortConfig";
  static const KeyFilter kKeys;
  bool operator==(const dockerPortConfig&) const = default;
  // The port on the swarm's routing mesh; 0 when the record carries none.
  int64_t PublishedPort = 0;
};

struct dockerEndpoint {
  static constexpr std::string_view kName = "dockerEndpoint";
  static const KeyFilter kKeys;
  bool operator==(const dockerEndpoint&) const = default;
  std::vector<dockerPortConfig> Ports;
};

// GET /services
struct dockerService {
  static constexpr std::string_view kName = "dockerService";
  static const KeyFilter kKeys;
  bool operator==(const dockerService&) const = default;
  std::string ID;
  dockerServiceSpec Spec;
  // Optional because the engine leaves UpdateStatus out for a service that has never been updated.
  std::optional<dockerUpdateStatus> UpdateStatus;
  dockerEndpoint Endpoint;
};

struct dockerContainerStatus {
  static constexpr std::string_view kName = "dockerContainerStatus";
  static const KeyFilter kKeys;
  bool operator==(const dockerContainerStatus&) const = default;
  // Set once the task has a container; the whole ContainerStatus is optional for tasks that have
  // none yet.
  std::string ContainerID;
};

struct dockerTaskStatus {
  static constexpr std::string_view kName = "dockerTaskStatus";
  static const KeyFilter kKeys;
  bool operator==(const dockerTaskStatus&) const = default;
  std::string State;
  std::string Err;
  std::string Message;
  // Absent while the task has no container, so ContainerID cannot be read without checking for it
  // first.
  std::optional<dockerContainerStatus> ContainerStatus;
};

// GET /tasks
struct dockerTask {
  static constexpr std::string_view kName = "dockerTask";
  static const KeyFilter kKeys;
  bool operator==(const dockerTask&) const = default;
  std::string ID;
  std::string ServiceID;
  std::string NodeID;  // empty until the task is scheduled
  // The state the orchestrator is driving the task toward; comparing it with Status.State shows
  // whether the task has caught up.
  std::string DesiredState;
  dockerTaskStatus Status;
};

struct dockerIPAMConfig {
  static constexpr std::string_view kName = "dockerIPAMConfig";
  static const KeyFilter kKeys;
  bool operator==(const dockerIPAMConfig&) const = default;
  std::string Subnet;
  std::string Gateway;
};

struct dockerIPAM {
  static constexpr std::string_view kName = "dockerIPAM";
  static const KeyFilter kKeys;
  bool operator==(const dockerIPAM&) const = default;
  // One entry per address range; the vector can be empty when the network has no IPAM config.
  std::vector<dockerIPAMConfig> Config;
};

struct dockerPeerInfo {
  static constexpr std::string_view kName = "dockerPeerInfo";
  static const KeyFilter kKeys;
  bool operator==(const dockerPeerInfo&) const = default;
  std::string Name;
  // The peer node's address on the overlay, as text.
  std::string IP;
};

// GET /networks and GET /networks/<name or ID>
struct dockerNetwork {
  static constexpr std::string_view kName = "dockerNetwork";
  static const KeyFilter kKeys;
  bool operator==(const dockerNetwork&) const = default;
  // Spelled "Id", as the engine's network objects name their key, unlike the "ID" of nodes,
  // services and tasks.
  std::string Id;
  std::string Name;
  std::string Driver;  // "overlay", "bridge", ...
  std::string Scope;   // "swarm", "local"
  // True for the swarm's routing-mesh network; Attachable tells whether standalone containers may
  // join the network.
  bool Ingress = false;
  bool Attachable = false;
  core::Json Labels;  // object of strings; null when absent
  dockerIPAM IPAM;
  std::vector<dockerPeerInfo> Peers;  // only an inspect carries them; the list answer leaves them out
};

// Overload resolution picks the decoder by the type of out, one overload for each record above.
core::Status decode(const core::Json& j, dockerObjectVersion& out);
core::Status decode(const core::Json& j, dockerPlatform& out);
core::Status decode(const core::Json& j, dockerEngineDescription& out);
core::Status decode(const core::Json& j, dockerNodeDescription& out);
core::Status decode(const core::Json& j, dockerNodeSpec& out);
core::Status decode(const core::Json& j, dockerNodeStatus& out);
core::Status decode(const core::Json& j, dockerManagerStatus& out);
core::Status decode(const core::Json& j, dockerNode& out);
core::Status decode(const core::Json& j, dockerContainerSpec& out);
core::Status decode(const core::Json& j, dockerPlacement& out);
core::Status decode(const core::Json& j, dockerNetworkAttachmentConfig& out);
core::Status decode(const core::Json& j, dockerTaskTemplate& out);
core::Status decode(const core::Json& j, dockerReplicatedService& out);
core::Status decode(const core::Json& j, dockerServiceMode& out);
core::Status decode(const core::Json& j, dockerServiceSpec& out);
core::Status decode(const core::Json& j, dockerUpdateStatus& out);
core::Status decode(const core::Json& j, dockerPortConfig& out);
core::Status decode(const core::Json& j, dockerEndpoint& out);
core::Status decode(const core::Json& j, dockerService& out);
core::Status decode(const core::Json& j, dockerContainerStatus& out);
core::Status decode(const core::Json& j, dockerTaskStatus& out);
core::Status decode(const core::Json& j, dockerTask& out);
core::Status decode(const core::Json& j, dockerIPAMConfig& out);
core::Status decode(const core::Json& j, dockerIPAM& out);
core::Status decode(const core::Json& j, dockerPeerInfo& out);
core::Status decode(const core::Json& j, dockerNetwork& out);

}  // namespace tamro::docker
