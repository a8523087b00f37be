/*
 * Fills the Swarm documents the agent reads as trees of small records, each with the table of keys
 * its decode reads and a decode that fills it through a RecordReader. The kKeys filters nest the
 * way the records do, so a node's filter carries those of its description, spec, status and
 * manager status, and decodeKept trims an answer to exactly that tree before decode runs. Two
 * helpers cover what the reader's own calls lack here: unsigned 64-bit integers, and nested
 * records that stay unset when their key is absent. Every decode returns the reader's status, so
 * an error taken anywhere below a record fails that record.
 */
#include "docker/swarm_records.h"

namespace tamro::docker {
namespace {

using core::Json;
using core::RecordReader;

// Only a number the parser stored as unsigned is taken: Replicas 3 gives 3, while -1 or 2.5 is
// reported as mistyped against uint64 and leaves out unchanged, as does an absent or null key.
void unsigned64(RecordReader& r, std::string_view key, uint64_t& out) {
  if (const Json* v = r.value(key)) {
    if (v->is_number_unsigned()) out = v->get<uint64_t>();
    else r.mistyped(*v, key, "uint64");
  }
}

// A nested record that may be absent: set only when the key is present and not null.
template <class T>
void nestedIfPresent(RecordReader& r, std::string_view key, std::optional<T>& out) {
  // emplace replaces any earlier value with a default record before decoding, so old and new
  // fields never mix. When decode fails, the optional stays engaged and partly filled. An absent
  // or null key leaves it empty, which keeps that case apart from a present but zero-valued
  // record.
  if (const Json* v = r.value(key)) r.take(decode(*v, out.emplace()));
}

}  // namespace

// The keys each decode below reads, and nothing else: the part of an answer that is kept.
namespace {

// Each table names the keys its decode reads. A key with a filter is a nested record or list whose
// elements are trimmed by that filter; a key without one, such as Labels or Constraints, keeps its
// value whole.
constexpr KeptKey kDockerObjectVersionKeys[] = {{"Index"}};
constexpr KeptKey kDockerPlatformKeys[] = {{"Architecture"}};
constexpr KeptKey kDockerEngineDescriptionKeys[] = {{"EngineVersion"}};
constexpr KeptKey kDockerNodeDescriptionKeys[] = {{"Hostname"}, {"Platform", &dockerPlatform::kKeys},
    {"Engine", &dockerEngineDescription::kKeys}};
// Labels has no filter, so the whole label object reaches string_map untouched.
constexpr KeptKey kDockerNodeSpecKeys[] = {{"Role"}, {"Availability"}, {"Labels"}};
constexpr KeptKey kDockerNodeStatusKeys[] = {{"State"}, {"Addr"}};
constexpr KeptKey kDockerManagerStatusKeys[] = {{"Leader"}, {"Reachability"}, {"Addr"}};
// The node filter reaches through Description to Platform and Engine, so a node answer keeps
// Hostname, Architecture and EngineVersion but none of the other description keys.
constexpr KeptKey kDockerNodeKeys[] = {{"ID"}, {"Version", &dockerObjectVersion::kKeys},
    {"Description", &dockerNodeDescription::kKeys}, {"Spec", &dockerNodeSpec::kKeys},
    {"Status", &dockerNodeStatus::kKeys}, {"ManagerStatus", &dockerManagerStatus::kKeys}, {"UpdatedAt"}};
constexpr KeptKey kDockerContainerSpecKeys[] = {{"Image"}};
constexpr KeptKey kDockerPlacementKeys[] = {{"Constraints"}};
constexpr KeptKey kDockerNetworkAttachmentConfigKeys[] = {{"Target"}};
// Networks is kept under both the task template and the service spec with the same filter, so each
// keeps only Target.
constexpr KeptKey kDockerTaskTemplateKeys[] = {{"ContainerSpec", &dockerContainerSpec::kKeys},
    {"Placement", &dockerPlacement::kKeys}, {"Networks", &dockerNetworkAttachmentConfig::kKeys}};
constexpr KeptKey kDockerReplicatedServiceKeys[] = {{"Replicas"}};
// Only the Replicated mode is kept. A mode object holding any other key arrives trimmed without
// it, and Replicated then stays unset.
constexpr KeptKey kDockerServiceModeKeys[] = {{"Replicated", &dockerReplicatedService::kKeys}};
constexpr KeptKey kDockerServiceSpecKeys[] = {{"Name"}, {"TaskTemplate", &dockerTaskTemplate::kKeys},
    {"Mode", &dockerServiceMode::kKeys}, {"Networks", &dockerNetworkAttachmentConfig::kKeys}};
constexpr KeptKey kDockerUpdateStatusKeys[] = {{"State"}};
constexpr KeptKey kDockerPortConfigKeys[] = {{"PublishedPort"}};
constexpr KeptKey kDockerEndpointKeys[] = {{"Ports", &dockerPortConfig::kKeys}};
constexpr KeptKey kDockerServiceKeys[] = {{"ID"}, {"Spec", &dockerServiceSpec::kKeys},
    {"UpdateStatus", &dockerUpdateStatus::kKeys}, {"Endpoint", &dockerEndpoint::kKeys}};
constexpr KeptKey kDockerContainerStatusKeys[] = {{"ContainerID"}};
constexpr KeptKey kDockerTaskStatusKeys[] = {{"State"}, {"Err"}, {"Message"},
    {"ContainerStatus", &dockerContainerStatus::kKeys}};
constexpr KeptKey kDockerTaskKeys[] = {{"ID"}, {"ServiceID"}, {"NodeID"}, {"DesiredState"},
    {"Status", &dockerTaskStatus::kKeys}};
constexpr KeptKey kDockerIPAMConfigKeys[] = {{"Subnet"}, {"Gateway"}};
constexpr KeptKey kDockerIPAMKeys[] = {{"Config", &dockerIPAMConfig::kKeys}};
constexpr KeptKey kDockerPeerInfoKeys[] = {{"Name"}, {"IP"}};
// Ingress and Attachable are kept as written; a non-boolean value there still fails the network,
// since trimming never changes a kept value's type.
constexpr KeptKey kDockerNetworkKeys[] = {{"Id"}, {"Name"}, {"Driver"}, {"Scope"}, {"Ingress"}, {"Attachable"},
    {"Labels"}, {"IPAM", &dockerIPAM::kKeys}, {"Peers", &dockerPeerInfo::kKeys}};

}  // namespace

// Each filter pairs its table with sizeof the record, the per-record memory decodeKept charges
// against its limit. constinit keeps the filters constant-initialised, so filters pointing at one
// another are ready before any dynamic initialisation.
constinit const KeyFilter dockerObjectVersion::kKeys{kDockerObjectVersionKeys, sizeof(dockerObjectVersion)};
constinit const KeyFilter dockerPlatform::kKeys{kDockerPlatformKeys, sizeof(dockerPlatform)};
constinit const KeyFilter dockerEngineDescription::kKeys{kDockerEngineDescriptionKeys, sizeof(dockerEngineDescription)};
constinit const KeyFilter dockerNodeDescription::kKeys{kDockerNodeDescriptionKeys, sizeof(dockerNodeDescription)};
constinit const KeyFilter dockerNodeSpec::kKeys{kDockerNodeSpecKeys, sizeof(dockerNodeSpec)};
constinit const KeyFilter dockerNodeStatus::kKeys{kDockerNodeStatusKeys, sizeof(dockerNodeStatus)};
constinit const KeyFilter dockerManagerStatus::kKeys{kDockerManagerStatusKeys, sizeof(dockerManagerStatus)};
constinit const KeyFilter dockerNode::kKeys{kDockerNodeKeys, sizeof(dockerNode)};
constinit const KeyFilter dockerContainerSpec::kKeys{kDockerContainerSpecKeys, sizeof(dockerContainerSpec)};
constinit const KeyFilter dockerPlacement::kKeys{kDockerPlacementKeys, sizeof(dockerPlacement)};
constinit const KeyFilter dockerNetworkAttachmentConfig::kKeys{kDockerNetworkAttachmentConfigKeys, sizeof(dockerNetworkAttachmentConfig)};
constinit const KeyFilter dockerTaskTemplate::kKeys{kDockerTaskTemplateKeys, sizeof(dockerTaskTemplate)};
constinit const KeyFilter dockerReplicatedService::kKeys{kDockerReplicatedServiceKeys, sizeof(dockerReplicatedService)};
constinit const KeyFilter dockerServiceMode::kKeys{kDockerServiceModeKeys, sizeof(dockerServiceMode)};
constinit const KeyFilter dockerServiceSpec::kKeys{kDockerServiceSpecKeys, sizeof(dockerServiceSpec)};
constinit const KeyFilter dockerUpdateStatus::kKeys{kDockerUpdateStatusKeys, sizeof(dockerUpdateStatus)};
constinit const KeyFilter dockerPortConfig::kKeys{kDockerPortConfigKeys, sizeof(dockerPortConfig)};
constinit const KeyFilter dockerEndpoint::kKeys{kDockerEndpointKeys, sizeof(dockerEndpoint)};
constinit const KeyFilter dockerService::kKeys{kDockerServiceKeys, sizeof(dockerService)};
constinit const KeyFilter dockerContainerStatus::kKeys{kDockerContainerStatusKeys, sizeof(dockerContainerStatus)};
constinit const KeyFilter dockerTaskStatus::kKeys{kDockerTaskStatusKeys, sizeof(dockerTaskStatus)};
constinit const KeyFilter dockerTask::kKeys{kDockerTaskKeys, sizeof(dockerTask)};
constinit const KeyFilter dockerIPAMConfig::kKeys{kDockerIPAMConfigKeys, sizeof(dockerIPAMConfig)};
constinit const KeyFilter dockerIPAM::kKeys{kDockerIPAMKeys, sizeof(dockerIPAM)};
constinit const KeyFilter dockerPeerInfo::kKeys{kDockerPeerInfoKeys, sizeof(dockerPeerInfo)};
constinit const KeyFilter dockerNetwork::kKeys{kDockerNetworkKeys, sizeof(dockerNetwork)};

// Index stays 0 when the version object is absent, since nested only decodes a key that is present
// and not null.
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

// Platform and Engine are plain nested records: an absent key leaves them default, unlike
// ManagerStatus in the node, which stays unset.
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

// ManagerStatus goes through nestedIfPresent, so a node without that object keeps it empty, while
// every other nested part falls back to a default record.
core::Status decode(const Json& j, dockerNode& out) {
  RecordReader r(j, dockerNode::kName);
  r.string("ID", out.ID);
  nested(r, "Version", out.Version);
  nested(r, "Description", out.Description);
  nested(r, "Spec", out.Spec);
  nested(r, "Status", out.Status);
  nestedIfPresent(r, "ManagerStatus", out.ManagerStatus);
  // UpdatedAt is kept as the engine's string and not parsed here.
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
  // Constraints goes through stringList: an absent or null key leaves the list as it was.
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
  // Replicas is a uint64_t, and the reader's integer is used here only for int64_t fields, so it
  // goes through unsigned64; a negative count is then an error, not a wrapped value.
  unsigned64(r, "Replicas", out.Replicas);
  return r.status();
}

core::Status decode(const Json& j, dockerServiceMode& out) {
  RecordReader r(j, dockerServiceMode::kName);
  // Replicated stays unset when the mode object lacks it, which keeps a service with no replica
  // count apart from one with zero replicas.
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
  // An absent UpdateStatus leaves it unset instead of holding an empty State.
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
  // ContainerStatus is optional in the same way, so a task without that object has no container ID
  // at all rather than an empty one.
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
  // Peers is decoded last; like IPAM, an error inside it is taken into the reader and fails the
  // whole network.
  nested(r, "Peers", out.Peers);
  return r.status();
}

}  // namespace tamro::docker
