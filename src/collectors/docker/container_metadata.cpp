/*
 * Maps Docker container IDs to display metadata: the container's name, its Swarm service label and
 * its Swarm task label. The list-based containerMetadata does the mapping. The requester overload
 * fetches /containers/json?all=1 and passes the list on. resolveDockerContainerMetadata first
 * checks the setting and that the socket exists, then builds a 5-second API client. Every failure
 * along the way yields an empty map, never an error.
 */
#include "collectors/docker/container_metadata.h"

#include <sys/stat.h>

#include "core/strings.h"
#include "docker/client.h"

namespace tamro::collectors {
namespace {

std::string label(const core::Json& labels, const char* key) {
  // Labels that are absent or not an object, and label values that are not strings, all give an
  // empty string.
  if (!labels.is_object()) return {};
  const auto it = labels.find(key);
  return it != labels.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

DockerContainerMetadata containerMetadata(const std::vector<docker::dockerContainer>& containers) {
  DockerContainerMetadata out;
  for (const auto& c : containers) {
    const std::string id(core::trim_space(c.Id));
    // An ID that is blank after trimming is skipped. The name still falls back to the untrimmed
    // Id.
    if (id.empty()) continue;
    std::string name = c.Names.empty() ? c.Id : c.Names.front();
    if (name.starts_with("/")) name.erase(0, 1);
    dockerContainerMeta meta{name, label(c.Labels, "com.docker.swarm.service.name"),
                             label(c.Labels, "com.docker.swarm.task.name")};
    if (meta.Task.empty()) meta.Task = name;
    // The 12-character prefix is also stored, so cgroup lookups by short ID hit. For example, a
    // 64-character ID "abcdef0123456789..." is also stored under "abcdef012345". Two containers
    // that share a prefix overwrite each other, and the later one wins.
    if (id.size() > 11) out[id.substr(0, 12)] = meta;
    out[id] = std::move(meta);
  }
  return out;
}

DockerContainerMetadata containerMetadata(const core::Context& ctx, docker::Requester& engine) {
  std::vector<docker::dockerContainer> containers;
  if (!docker::Get(engine, ctx, "/containers/json?all=1", containers)) return {};
  return containerMetadata(containers);
}

DockerContainerMetadata resolveDockerContainerMetadata(const core::Context& ctx, const config::CollectorRaw& settings,
                                                       const config::CollectorRaw& dockerSettings) {
  if (!settings.collect_docker_containers) return {};
  const std::string socket = docker::socketPath(dockerSettings.socket);
  struct stat st{};
  if (::stat(socket.c_str(), &st) != 0) return {};
  docker::APIClient client(socket, std::chrono::seconds(5));
  return containerMetadata(ctx, client);
}

}  // namespace tamro::collectors
