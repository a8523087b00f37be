// Where the root filesystem's space went: one "disk_storage_breakdown" check whose state follows the
// usage of "/" and whose evidence breaks it down into Docker's layers, build cache and reclaimable
// images and volumes, the systemd journal and a few directories.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/json.h"
#include "core/process.h"
#include "core/records.h"
#include "core/time.h"
#include "docker/requester.h"

namespace tamro::collectors {

using core::CommandRunner;

// Replaceable parts of the breakdown; empty members use the real host.
struct DiskStorageOptions {
  std::function<core::Result<double>(const std::string& path)> usagePercent;  // filesystemUsagePercent
  CommandRunner runCommand;                                                    // core::run_command
  // The engine to ask for its disk usage, given the socket path (a client on it).
  std::function<std::unique_ptr<docker::Requester>(const std::string& socket)> engine;
};

// Nothing unless `enabled` is exactly "true"; otherwise exactly one check. Every part of the
// breakdown is best effort: what cannot be measured is left out of the evidence. When the usage of
// "/" itself cannot be read the check is "warning" with the error in its output.
std::vector<core::CheckResult> CollectDiskStorageBreakdown(const core::Context& ctx, core::Time t,
                                                           const config::CollectorRaw& settings,
                                                           const DiskStorageOptions& options = {});

// Adds the docker_* keys from GET /system/df; nothing when the request fails.
void collectDockerBreakdown(const core::Context& ctx, core::Json& evidence, docker::Requester& engine);

// "journalctl --disk-usage" (10-second limit), parsed.
core::Result<int64_t> journaldDiskUsageBytes(const core::Context& ctx, const CommandRunner& run = {});
// "... take up 1.5G in the file system." → 1610612736. Error when the text says no size.
core::Result<int64_t> parseJournaldDiskUsage(std::string_view text);

// One object per path: path, exists, and size_bytes/size_human when "du" measured it.
core::Json directorySizes(const core::Context& ctx, const std::vector<std::string>& paths, const CommandRunner& run = {});
// "du -sx -B1 -- PATH" (one filesystem, 10-second limit): the first field of its output.
core::Result<int64_t> directorySize(const core::Context& ctx, const std::string& path, const CommandRunner& run = {});

}  // namespace tamro::collectors
