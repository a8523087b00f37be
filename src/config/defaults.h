// Normalisation and defaults: every default value of the configuration is written here and
// nowhere else. A default fills a value the file left out or left unusable (empty, zero or
// negative); a boolean default of true applies only when its key is absent, since a written
// false must stay false.
#pragma once

#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "config/yaml_tree.h"

namespace tamro::config {

// Defaults that a reader of a setting falls back to as well: a record that did not come through Load
// (a collector entry missing from the file stays all-zero, a Runner built by hand) must still work.
// Written once here, used by the defaults below and by those readers.
inline constexpr int64_t kDefaultIntervalSeconds = 30;
inline constexpr int64_t kDefaultServerTimeoutSeconds = 10;
inline constexpr int64_t kDefaultPolicyRefreshSeconds = 60;
inline constexpr int64_t kDefaultScanIntervalSeconds = 300;
inline constexpr int64_t kDefaultFlushIntervalSeconds = 1;
inline constexpr int64_t kDefaultResourceTopSampleSeconds = 2;
inline constexpr int64_t kDefaultResourceTopN = 10;
inline constexpr std::string_view kDefaultDockerSocket = "/var/run/docker.sock";
inline constexpr int64_t kDefaultDockerTimeoutSeconds = 10;
inline constexpr int64_t kDefaultResetFailedCooldownSeconds = 3600;
inline constexpr int64_t kDefaultSystemdCommandsTimeoutSeconds = 5;

// Reconciles the keys the file may write in two places (server.url and agent.server_url,
// the token variable, the spool directory, tags, the agent name). Runs before any default.
void normalize(Config& cfg);

// Identity, collector entries, discovery, remediation and logs, in that order. An entry missing
// from `collectors` gets no defaults and stays all-zero. p answers which keys the file writes.
void applySectionDefaults(Config& cfg, const Presence& p);

// agent, spool, server and remote_policy: filled once the server URL has been checked.
void applyTopLevelDefaults(Config& cfg);

}  // namespace tamro::config
