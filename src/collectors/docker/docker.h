// The Docker collector: whether the local engine answers on its socket, the engine's identity, and
// the disk its images and volumes take with what could be reclaimed. Check results only.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/records.h"
#include "core/time.h"
#include "docker/records.h"
#include "docker/requester.h"

namespace tamro::collectors {

// Nothing unless `enabled` is exactly "true"; otherwise collectDocker on a client for the `socket`
// setting (blank: /var/run/docker.sock) with `timeout_seconds` (10 s when not positive). Never fails:
// an engine that cannot be reached is a check of its own.
std::vector<core::CheckResult> CollectDocker(const core::Context& ctx, core::Time t, const config::CollectorRaw& settings);

// The collection on any requester: "docker_engine", then the image and volume checks that the
// settings ask for. When the disk-usage document cannot be fetched, the image and volume checks are
// left out of the cycle (zero sizes would clear real alerts) and the engine check carries the error.
std::vector<core::CheckResult> collectDocker(const core::Context& ctx, core::Time t, docker::Requester& engine,
                                             const config::CollectorRaw& settings);

// "docker_images_usage" and, when unused_images.enabled, "docker_unused_images".
std::vector<core::CheckResult> dockerImageChecks(core::Time t, const std::vector<docker::dockerImage>& images,
                                                 double hostDiskUsagePercent, const config::CollectorRaw& settings);
// The same, with the wall-clock time the age cut-off counts from.
std::vector<core::CheckResult> dockerImageChecks(core::Time t, const std::vector<docker::dockerImage>& images,
                                                 double hostDiskUsagePercent, const config::CollectorRaw& settings,
                                                 core::Time now);

// "docker_volumes_usage" and, when unused_volumes.enabled, "docker_unused_volumes".
std::vector<core::CheckResult> dockerVolumeChecks(core::Time t, const std::vector<docker::dockerVolume>& volumes,
                                                  const std::vector<docker::dockerContainer>& containers,
                                                  double hostDiskUsagePercent, const config::CollectorRaw& settings);

// No tags at all, or some tag "<none>:<none>".
bool isDanglingImage(const docker::dockerImage& image);
// The first tag neither empty nor "<none>:<none>"; else the first tag; else the image ID.
std::string firstImageTag(const docker::dockerImage& image);

}  // namespace tamro::collectors
