#include "docker/swarm_records.h"

namespace tamro::docker {
namespace {

using core::Json;
using core::RecordReader;

void unsigned64(RecordReader& r, std::string_view key, uint64_t& out) {
  if (const Json* v = r.value(key)) {
    if (v->is_number_unsigned()) out = v->get<uint64_t>();
    else r.mistyped(*v, key, "uint64");
  }
}

// A nested record that may be absent: set only when the key is present and not null.
template <class T>
void nestedIfPresent(RecordReader& r, std::string_view key, std::optional<T>& out) {
  if (const Json* v = r.value(key)) r.take(decode(*v, out.emplace()));
}

}  // namespace

core::Status decode(const Json& j, dockerObjectVersion& out) {
  RecordReader r(j, dockerObjectVersion::kName);
  r.integer("Index", out.Index);
  return r.status();
}

core::Status decode(const Json& j, dockerPlatform& out) {
  RecordReader r(j, dockerPlatform::kName);
  r.string("Architecture", out.Architecture);
  return r.status();
}

core::Status decode(const Json& j, dockerEngineDescription& out) {
  RecordReader r(j, dockerEngineDescription::kName);
  r.string("EngineVersion", out.EngineVersion);
  return r.status();
}

core::Status decode(const Json& j, dockerNodeDescription& out) {
  RecordReader r(j, dockerNodeDescription::kName);
  r.string("Hostname", out.Hostname);
  nested(r, "Platform", out.Platform);
  nested(r, "Engine", out.Engine);
  return r.status();
}

core::Status decode(const Json& j, dockerNodeSpec& out) {
  RecordReader r(j, dockerNodeSpec::kName);
  r.string("Role", out.Role).string("Availability", out.Availability).string_map("Labels", out.Labels);
  return r.status();
}

core::Status decode(const Json& j, dockerNodeStatus& out) {
  RecordReader r(j, dockerNodeStatus::kName);
  r.string("State", out.State).string("Addr", out.Addr);
  return r.status();
}

core::Status decode(const Json& j, dockerManagerStatus& out) {
  RecordReader r(j, dockerManagerStatus::kName);
  r.boolean("Leader", out.Leader).string("Reachability", out.Reachability).string("Addr", out.Addr);
  return r.status();
}

core::Status decode(const Json& j, dockerNode& out) {
  RecordReader r(j, dockerNode::kName);
  r.string("ID", out.ID);
  nested(r, "Version", out.Version);
  nested(r, "Description", out.Description);
  nested(r, "Spec", out.Spec);
  nested(r, "Status", out.Status);
  nestedIfPresent(r, "ManagerStatus", out.ManagerStatus);
  r.string("UpdatedAt", out.UpdatedAt);
  return r.status();
}

core::Status decode(const Json& j, dockerContainerSpec& out) {
  RecordReader r(j, dockerContainerSpec::kName);
  r.string("Image", out.Image);
  return r.status();
}

core::Status decode(const Json& j, dockerPlacement& out) {
  RecordReader r(j, dockerPlacement::kName);
  stringList(r, "Constraints", out.Constraints);
  return r.status();
}

core::Status decode(const Json& j, dockerNetworkAttachmentConfig& out) {
  RecordReader r(j, dockerNetworkAttachmentConfig::kName);
  r.string("Target", out.Target);
  return r.status();
}

core::Status decode(const Json& j, dockerTaskTemplate& out) {
  RecordReader r(j, dockerTaskTemplate::kName);
  nested(r, "ContainerSpec", out.ContainerSpec);
  nested(r, "Placement", out.Placement);
  nested(r, "Networks", out.Networks);
  return r.status();
}

core::Status decode(const Json& j, dockerReplicatedService& out) {
  RecordReader r(j, dockerReplicatedService::kName);
  unsigned64(r, "Replicas", out.Replicas);
  return r.status();
}

core::Status decode(const Json& j, dockerServiceMode& out) {
  RecordReader r(j, dockerServiceMode::kName);
  nestedIfPresent(r, "Replicated", out.Replicated);
  return r.status();
}

core::Status decode(const Json& j, dockerServiceSpec& out) {
  RecordReader r(j, dockerServiceSpec::kName);
  r.string("Name", out.Name);
  nested(r, "TaskTemplate", out.TaskTemplate);
  nested(r, "Mode", out.Mode);
  nested(r, "Networks", out.Networks);
  return r.status();
}

core::Status decode(const Json& j, dockerUpdateStatus& out) {
  RecordReader r(j, dockerUpdateStatus::kName);
  r.string("State", out.State);
  return r.status();
}

core::Status decode(const Json& j, dockerPortConfig& out) {
  RecordReader r(j, dockerPortConfig::kName);
  r.integer("PublishedPort", out.PublishedPort);
  return r.status();
}

core::Status decode(const Json& j, dockerEndpoint& out) {
  RecordReader r(j, dockerEndpoint::kName);
  nested(r, "Ports", out.Ports);
  return r.status();
}

core::Status decode(const Json& j, dockerService& out) {
  RecordReader r(j, dockerService::kName);
  r.string("ID", out.ID);
  nested(r, "Spec", out.Spec);
  nestedIfPresent(r, "UpdateStatus", out.UpdateStatus);
  nested(r, "Endpoint", out.Endpoint);
  return r.status();
}

core::Status decode(const Json& j, dockerContainerStatus& out) {
  RecordReader r(j, dockerContainerStatus::kName);
  r.string("ContainerID", out.ContainerID);
  return r.status();
}

core::Status decode(const Json& j, dockerTaskStatus& out) {
  RecordReader r(j, dockerTaskStatus::kName);
  r.string("State", out.State).string("Err", out.Err).string("Message", out.Message);
  nestedIfPresent(r, "ContainerStatus", out.ContainerStatus);
  return r.status();
}

core::Status decode(const Json& j, dockerTask& out) {
  RecordReader r(j, dockerTask::kName);
  r.string("ID", out.ID).string("ServiceID", out.ServiceID).string("NodeID", out.NodeID);
  r.string("DesiredState", out.DesiredState);
  nested(r, "Status", out.Status);
  return r.status();
}

core::Status decode(const Json& j, dockerIPAMConfig& out) {
  RecordReader r(j, dockerIPAMConfig::kName);
  r.string("Subnet", out.Subnet).string("Gateway", out.Gateway);
  return r.status();
}

core::Status decode(const Json& j, dockerIPAM& out) {
  RecordReader r(j, dockerIPAM::kName);
  nested(r, "Config", out.Config);
  return r.status();
}

core::Status decode(const Json& j, dockerPeerInfo& out) {
  RecordReader r(j, dockerPeerInfo::kName);
  r.string("Name", out.Name).string("IP", out.IP);
  return r.status();
}

core::Status decode(const Json& j, dockerNetwork& out) {
  RecordReader r(j, dockerNetwork::kName);
  r.string("Id", out.Id).string("Name", out.Name).string("Driver", out.Driver).string("Scope", out.Scope);
  r.boolean("Ingress", out.Ingress).boolean("Attachable", out.Attachable).string_map("Labels", out.Labels);
  nested(r, "IPAM", out.IPAM);
  nested(r, "Peers", out.Peers);
  return r.status();
}

}  // namespace tamro::docker
