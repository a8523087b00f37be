// The Swarm objects as the engine's list and inspect answers carry them (GET /nodes, /services,
// /tasks, /networks, /networks/<name>): only the keys the agent reads. Decoding ignores unknown keys,
// leaves missing or null keys at zero, and fails on a key of the wrong type.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tamro::docker {

using LabelMap = std::map<std::string, std::string, std::less<>>;

struct dockerObjectVersion {
  int64_t Index = 0;
};

struct dockerNodeDescription {
  std::string Hostname;
  std::string PlatformArchitecture;  // Platform.Architecture
  std::string EngineVersion;         // Engine.EngineVersion
};

struct dockerNodeSpec {
  std::string Role;          // "manager" or "worker"
  std::string Availability;  // "active", "pause", "drain"
  std::optional<LabelMap> Labels;
};

struct dockerNodeStatus {
  std::string State;  // "ready", "down", "disconnected", ...
  std::string Addr;
};

struct dockerManagerStatus {
  bool Leader = false;
  std::string Reachability;  // "reachable", "unreachable", "unknown"
  std::string Addr;
};

struct dockerNode {
  std::string ID;
  dockerObjectVersion Version;
  dockerNodeDescription Description;
  dockerNodeSpec Spec;
  dockerNodeStatus Status;
  std::optional<dockerManagerStatus> ManagerStatus;  // absent on workers
  std::string UpdatedAt;
};

struct dockerNetworkAttachment {
  std::string Target;  // network name or ID
};

struct dockerServiceSpec {
  std::string Name;
  std::string Image;                                       // TaskTemplate.ContainerSpec.Image
  std::optional<std::vector<std::string>> Constraints;     // TaskTemplate.Placement.Constraints
  std::optional<std::vector<dockerNetworkAttachment>> TaskNetworks;  // TaskTemplate.Networks
  std::optional<uint64_t> Replicas;  // Mode.Replicated.Replicas; absent for a global service
  std::vector<dockerNetworkAttachment> Networks;  // Spec.Networks, the older place of the networks
};

struct dockerService {
  std::string ID;
  dockerServiceSpec Spec;
  std::optional<std::string> UpdateState;  // UpdateStatus.State; absent when there is no UpdateStatus
  std::vector<int64_t> PublishedPorts;     // Endpoint.Ports[].PublishedPort
};

struct dockerTaskStatus {
  std::string State;
  std::string Err;
  std::string Message;
  std::optional<std::string> ContainerID;  // ContainerStatus.ContainerID
};

struct dockerTask {
  std::string ID;
  std::string ServiceID;
  std::string NodeID;  // may be empty (not yet scheduled)
  std::string DesiredState;
  dockerTaskStatus Status;
};

struct dockerIPAMConfig {
  std::string Subnet;
  std::string Gateway;
};

struct dockerNetwork {
  std::string Id;
  std::string Name;
  std::string Driver;  // "overlay", "bridge", ...
  std::string Scope;   // "swarm", "local"
  bool Ingress = false;
  bool Attachable = false;
  std::optional<LabelMap> Labels;
  std::vector<dockerIPAMConfig> IPAMConfig;  // IPAM.Config
  size_t Peers = 0;  // number of entries of Peers; the list answer leaves them out, the inspect carries them
};

core::Status decode(const core::Json& j, dockerNode& out);
core::Status decode(const core::Json& j, dockerService& out);
core::Status decode(const core::Json& j, dockerTask& out);
core::Status decode(const core::Json& j, dockerNetwork& out);
// A list answer: null leaves it empty; anything but an array is an error.
core::Status decode(const core::Json& j, std::vector<dockerNode>& out);
core::Status decode(const core::Json& j, std::vector<dockerService>& out);
core::Status decode(const core::Json& j, std::vector<dockerTask>& out);
core::Status decode(const core::Json& j, std::vector<dockerNetwork>& out);

}  // namespace tamro::docker
