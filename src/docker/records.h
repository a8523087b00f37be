// The Docker Engine's documents as the agent reads them: only the keys it uses, decoded leniently
// (unknown keys ignored, missing or null keys left at zero) but strictly typed (a key of another
// type is a decoding error, the record possibly partly filled).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/record_reader.h"
#include "docker/answer.h"

namespace tamro::docker {

// GET /version
struct dockerVersion {
  static constexpr std::string_view kName = "dockerVersion";
  static const KeyFilter kKeys;
  bool operator==(const dockerVersion&) const = default;
  std::string Version;
  std::string ApiVersion;
  std::string Arch;
  std::string Os;
  std::string KernelVersion;
};

// The Swarm object of GET /info.
struct dockerSwarmInfo {
  static constexpr std::string_view kName = "dockerSwarmInfo";
  static const KeyFilter kKeys;
  bool operator==(const dockerSwarmInfo&) const = default;
  std::string LocalNodeState;
  bool ControlAvailable = false;  // this node is a Swarm manager
  std::string NodeID;
  std::string NodeAddr;
};

// GET /info
struct dockerInfo {
  static constexpr std::string_view kName = "dockerInfo";
  static const KeyFilter kKeys;
  bool operator==(const dockerInfo&) const = default;
  std::string ServerVersion;
  std::string Driver;
  std::string LoggingDriver;
  std::string CgroupDriver;
  std::string DockerRootDir;
  std::string Architecture;
  std::string OperatingSystem;
  dockerSwarmInfo Swarm;
};

struct dockerImage {
  static constexpr std::string_view kName = "dockerImage";
  static const KeyFilter kKeys;
  bool operator==(const dockerImage&) const = default;
  std::string Id;
  std::vector<std::string> RepoTags;  // "<none>:<none>" for an untagged image
  int64_t Size = 0;
  int64_t Created = 0;  // Unix seconds
  int64_t Containers = 0;
  int64_t SharedSize = 0;
  int64_t VirtualSize = 0;
};

struct dockerVolumeUsage {
  static constexpr std::string_view kName = "dockerVolumeUsage";
  static const KeyFilter kKeys;
  bool operator==(const dockerVolumeUsage&) const = default;
  int64_t RefCount = 0;
  int64_t Size = 0;
};

struct dockerVolume {
  static constexpr std::string_view kName = "dockerVolume";
  static const KeyFilter kKeys;
  bool operator==(const dockerVolume&) const = default;
  std::string Name;
  std::string Driver;
  std::string Mountpoint;
  core::Json Labels;  // object of strings; null when absent
  std::string CreatedAt;
  dockerVolumeUsage UsageData;
};

struct dockerMount {
  static constexpr std::string_view kName = "dockerMount";
  static const KeyFilter kKeys;
  bool operator==(const dockerMount&) const = default;
  std::string Type;  // "volume", "bind", ...
  std::string Name;  // the volume's name
  std::string Source;
};

// Entries of GET /containers/json?all=1 and of the df document's Containers.
struct dockerContainer {
  static constexpr std::string_view kName = "dockerContainer";
  static const KeyFilter kKeys;
  bool operator==(const dockerContainer&) const = default;
  std::string Id;
  std::vector<std::string> Names;  // each with a leading "/"
  std::string Image;
  std::string State;
  std::string Status;
  core::Json Labels;  // object of strings; null when absent
  std::vector<dockerMount> Mounts;
};

struct dockerBuildCache {
  static constexpr std::string_view kName = "dockerBuildCache";
  static const KeyFilter kKeys;
  bool operator==(const dockerBuildCache&) const = default;
  int64_t Size = 0;
};

// GET /system/df
struct dockerDF {
  static constexpr std::string_view kName = "dockerDF";
  static const KeyFilter kKeys;
  bool operator==(const dockerDF&) const = default;
  int64_t LayersSize = 0;
  std::vector<dockerImage> Images;
  std::vector<dockerVolume> Volumes;
  std::vector<dockerContainer> Containers;
  std::vector<dockerBuildCache> BuildCache;
  int64_t BuilderSize = 0;
};

core::Status decode(const core::Json& j, dockerVersion& out);
core::Status decode(const core::Json& j, dockerSwarmInfo& out);
core::Status decode(const core::Json& j, dockerInfo& out);
core::Status decode(const core::Json& j, dockerImage& out);
core::Status decode(const core::Json& j, dockerVolumeUsage& out);
core::Status decode(const core::Json& j, dockerVolume& out);
core::Status decode(const core::Json& j, dockerMount& out);
core::Status decode(const core::Json& j, dockerContainer& out);
core::Status decode(const core::Json& j, dockerBuildCache& out);
core::Status decode(const core::Json& j, dockerDF& out);

// A list of records (T names itself in T::kName): null leaves it empty, anything but an array is a
// decoding error, and so is the first element that does not decode.
template <class T>
core::Status decode(const core::Json& j, std::vector<T>& out) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array())
    return core::fail("json: cannot unmarshal " + std::string(core::json_type(j)) + " into []" + std::string(T::kName));
  out.resize(j.size());
  for (size_t i = 0; i < j.size(); ++i)
    if (auto st = decode(j[i], out[i]); !st) return st;
  return {};
}

// Decodes the value under `key` (when present and not null) into a nested record or list, keeping
// the first error in the reader.
template <class T>
core::RecordReader& nested(core::RecordReader& r, std::string_view key, T& out) {
  if (const core::Json* v = r.value(key)) r.take(decode(*v, out));
  return r;
}

// a + b for sums of the engine's sizes, saturated so that a hostile document cannot overflow them.
inline int64_t addSizes(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// A list of strings; null or absent leaves it empty.
core::RecordReader& stringList(core::RecordReader& r, std::string_view key, std::vector<std::string>& out);

}  // namespace tamro::docker
