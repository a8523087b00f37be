// Normalisation and defaults: every default value of the configuration is written here and
// nowhere else. A default fills a value the file left out or left unusable (empty, zero or
// negative); a boolean default of true applies only when its key is absent, since a written
// false must stay false.
#pragma once

#include "config/config.h"
#include "config/yaml_tree.h"

namespace tamro::config {

// Reconciles the keys the file may write in two places (server.url and agent.server_url,
// the token variable, the spool directory, tags, the agent name). Runs before any default.
void normalize(Config& cfg);

// Identity, collector entries, discovery, remediation and logs, in that order. An entry missing
// from `collectors` gets no defaults and stays all-zero. p answers which keys the file writes.
void applySectionDefaults(Config& cfg, const Presence& p);

// agent, spool, server and remote_policy: filled once the server URL has been checked.
void applyTopLevelDefaults(Config& cfg);

}  // namespace tamro::config
