#include "docker/records.h"

#include <optional>

namespace tamro::docker {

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
  nested(r, "Images", out.Images);
  nested(r, "Volumes", out.Volumes);
  nested(r, "Containers", out.Containers);
  nested(r, "BuildCache", out.BuildCache);
  r.integer("BuilderSize", out.BuilderSize);
  return r.status();
}

}  // namespace tamro::docker
