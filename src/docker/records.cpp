/*
 * Binds each Docker record type to the list of keys its decode reads, and fills records from
 * answers already trimmed to those keys. Each KeyFilter pairs a table with the record's size,
 * which decodeKept counts against its memory limit. A key whose value is itself a record points at
 * that record's filter, so one filter at the root describes the whole kept tree of an answer. The
 * decode functions then read the same keys through a RecordReader and return its status. A key
 * read here but left out of its table is dropped before decoding, and its field stays at zero.
 */
#include "docker/records.h"

#include <optional>

namespace tamro::docker {

// The keys each decode below reads, and nothing else: the part of an answer that is kept.
namespace {

constexpr KeptKey kDockerVersionKeys[] = {{"Version"}, {"ApiVersion"}, {"Arch"}, {"Os"}, {"KernelVersion"}};
constexpr KeptKey kDockerSwarmInfoKeys[] = {{"LocalNodeState"}, {"ControlAvailable"}, {"NodeID"}, {"NodeAddr"}};
constexpr KeptKey kDockerInfoKeys[] = {{"ServerVersion"}, {"Driver"}, {"LoggingDriver"}, {"CgroupDriver"},
    {"DockerRootDir"}, {"Architecture"}, {"OperatingSystem"}, {"Swarm", &dockerSwarmInfo::kKeys}};
// Keys without a nested filter keep their whole value; that is what lets RepoTags, Names and the
// Labels maps survive trimming as lists and objects.
constexpr KeptKey kDockerImageKeys[] = {{"Id"}, {"RepoTags"}, {"Size"}, {"Created"}, {"Containers"}, {"SharedSize"},
    {"VirtualSize"}};
constexpr KeptKey kDockerVolumeUsageKeys[] = {{"RefCount"}, {"Size"}};
constexpr KeptKey kDockerVolumeKeys[] = {{"Name"}, {"Driver"}, {"Mountpoint"}, {"Labels"}, {"CreatedAt"},
    {"UsageData", &dockerVolumeUsage::kKeys}};
constexpr KeptKey kDockerMountKeys[] = {{"Type"}, {"Name"}, {"Source"}};
constexpr KeptKey kDockerContainerKeys[] = {{"Id"}, {"Names"}, {"Image"}, {"State"}, {"Status"}, {"Labels"},
    {"Mounts", &dockerMount::kKeys}};
constexpr KeptKey kDockerBuildCacheKeys[] = {{"Size"}};
// Containers of the df document reuse the filter of the container list, so both answers keep the
// same keys, Mounts included.
constexpr KeptKey kDockerDFKeys[] = {{"LayersSize"}, {"Images", &dockerImage::kKeys},
    {"Volumes", &dockerVolume::kKeys}, {"Containers", &dockerContainer::kKeys},
    {"BuildCache", &dockerBuildCache::kKeys}, {"BuilderSize"}};

}  // namespace

// constinit makes these filters constant-initialised, so the tables above that point at them, and
// any code running during static initialisation, see them filled whatever the order of translation
// units.
constinit const KeyFilter dockerVersion::kKeys{kDockerVersionKeys, sizeof(dockerVersion)};
constinit const KeyFilter dockerSwarmInfo::kKeys{kDockerSwarmInfoKeys, sizeof(dockerSwarmInfo)};
constinit const KeyFilter dockerInfo::kKeys{kDockerInfoKeys, sizeof(dockerInfo)};
constinit const KeyFilter dockerImage::kKeys{kDockerImageKeys, sizeof(dockerImage)};
constinit const KeyFilter dockerVolumeUsage::kKeys{kDockerVolumeUsageKeys, sizeof(dockerVolumeUsage)};
constinit const KeyFilter dockerVolume::kKeys{kDockerVolumeKeys, sizeof(dockerVolume)};
constinit const KeyFilter dockerMount::kKeys{kDockerMountKeys, sizeof(dockerMount)};
constinit const KeyFilter dockerContainer::kKeys{kDockerContainerKeys, sizeof(dockerContainer)};
constinit const KeyFilter dockerBuildCache::kKeys{kDockerBuildCacheKeys, sizeof(dockerBuildCache)};
constinit const KeyFilter dockerDF::kKeys{kDockerDFKeys, sizeof(dockerDF)};

// The list is read into an optional first: when strings leaves it empty (absent or null), out is
// left as it was instead of being cleared. The reader is returned so the call can sit in a chain
// like the reader's own.
core::RecordReader& stringList(core::RecordReader& r, std::string_view key, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> list;
  r.strings(key, list);
  if (list) out = std::move(*list);
  return r;
}

core::Status decode(const core::Json& j, dockerVersion& out) {
  core::RecordReader r(j, dockerVersion::kName);
  r.string("Version", out.Version)
      .string("ApiVersion", out.ApiVersion)
      .string("Arch", out.Arch)
      .string("Os", out.Os)
      .string("KernelVersion", out.KernelVersion);
  return r.status();
}

core::Status decode(const core::Json& j, dockerSwarmInfo& out) {
  core::RecordReader r(j, dockerSwarmInfo::kName);
  r.string("LocalNodeState", out.LocalNodeState)
      .boolean("ControlAvailable", out.ControlAvailable)
      .string("NodeID", out.NodeID)
      .string("NodeAddr", out.NodeAddr);
  return r.status();
}

core::Status decode(const core::Json& j, dockerInfo& out) {
  core::RecordReader r(j, dockerInfo::kName);
  r.string("ServerVersion", out.ServerVersion)
      .string("Driver", out.Driver)
      .string("LoggingDriver", out.LoggingDriver)
      .string("CgroupDriver", out.CgroupDriver)
      .string("DockerRootDir", out.DockerRootDir)
      .string("Architecture", out.Architecture)
      .string("OperatingSystem", out.OperatingSystem);
  // Swarm is decoded after the strings, and any error it reports is taken into the same reader, so
  // a bad Swarm object fails the whole dockerInfo.
  nested(r, "Swarm", out.Swarm);
  return r.status();
}

core::Status decode(const core::Json& j, dockerImage& out) {
  core::RecordReader r(j, dockerImage::kName);
  r.string("Id", out.Id);
  stringList(r, "RepoTags", out.RepoTags);
  r.integer("Size", out.Size)
      .integer("Created", out.Created)
      .integer("Containers", out.Containers)
      .integer("SharedSize", out.SharedSize)
      .integer("VirtualSize", out.VirtualSize);
  return r.status();
}

core::Status decode(const core::Json& j, dockerVolumeUsage& out) {
  core::RecordReader r(j, dockerVolumeUsage::kName);
  r.integer("RefCount", out.RefCount).integer("Size", out.Size);
  return r.status();
}

core::Status decode(const core::Json& j, dockerVolume& out) {
  core::RecordReader r(j, dockerVolume::kName);
  r.string("Name", out.Name)
      .string("Driver", out.Driver)
      .string("Mountpoint", out.Mountpoint)
      .string_map("Labels", out.Labels)
      .string("CreatedAt", out.CreatedAt);
  nested(r, "UsageData", out.UsageData);
  return r.status();
}

core::Status decode(const core::Json& j, dockerMount& out) {
  core::RecordReader r(j, dockerMount::kName);
  r.string("Type", out.Type).string("Name", out.Name).string("Source", out.Source);
  return r.status();
}

core::Status decode(const core::Json& j, dockerContainer& out) {
  core::RecordReader r(j, dockerContainer::kName);
  r.string("Id", out.Id);
  stringList(r, "Names", out.Names);
  r.string("Image", out.Image).string("State", out.State).string("Status", out.Status).string_map("Labels", out.Labels);
  // Each mount keeps only Type, Name and Source, since the mount filter names nothing else.
  nested(r, "Mounts", out.Mounts);
  return r.status();
}

core::Status decode(const core::Json& j, dockerBuildCache& out) {
  core::RecordReader r(j, dockerBuildCache::kName);
  r.integer("Size", out.Size);
  return r.status();
}

core::Status decode(const core::Json& j, dockerDF& out) {
  core::RecordReader r(j, dockerDF::kName);
  r.integer("LayersSize", out.LayersSize);
  // Each list goes through the vector decode, which clears it first and stops at the first element
  // that fails, leaving the elements after it default.
  nested(r, "Images", out.Images);
  nested(r, "Volumes", out.Volumes);
  nested(r, "Containers", out.Containers);
  nested(r, "BuildCache", out.BuildCache);
  r.integer("BuilderSize", out.BuilderSize);
  return r.status();
}

}  // namespace tamro::docker
