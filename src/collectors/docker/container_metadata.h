// Container names, Swarm services and tasks from the Docker engine, for the container IDs that
// resource top finds in control groups.
#pragma once

#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "docker/container_meta.h"
#include "docker/records.h"
#include "docker/requester.h"

namespace tamro::collectors {

using docker::dockerContainerMeta;
using docker::DockerContainerMetadata;

// Empty unless `collect_docker_containers`; otherwise every container the engine lists on the
// docker entry's socket (blank: /var/run/docker.sock), asked once with a 5-second limit. An engine
// that cannot be reached gives an empty map.
DockerContainerMetadata resolveDockerContainerMetadata(const core::Context& ctx, const config::CollectorRaw& settings,
                                                       const config::CollectorRaw& dockerSettings);

// The same from any requester (GET /containers/json?all=1).
DockerContainerMetadata containerMetadata(const core::Context& ctx, docker::Requester& engine);

// Each container under its trimmed ID and, when that is longer than 11 characters, its first 12:
// its first name without one leading "/" (its ID when it has none), its Swarm service label and its
// Swarm task label (its name when that is empty).
DockerContainerMetadata containerMetadata(const std::vector<docker::dockerContainer>& containers);

}  // namespace tamro::collectors
