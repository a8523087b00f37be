// What the Docker engine tells about the containers on this host, by container ID: what resource top
// (the host collector) names its containers by, and what the Docker collector's lookup fills in.
#pragma once

#include <string>
#include <unordered_map>

namespace tamro::docker {

// What the Docker engine tells about one container.
struct dockerContainerMeta {
  std::string Name;
  std::string Service;
  std::string Task;
};
// Container ID (full, and its 12-character short form) to metadata.
using DockerContainerMetadata = std::unordered_map<std::string, dockerContainerMeta>;

}  // namespace tamro::docker
