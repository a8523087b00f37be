// What -status prints: what the agent keeps on disk, for a person. It only reads (a daemon may be
// running beside it) and never follows a link.
#pragma once

#include <string>

#include "config/config.h"
#include "core/time.h"

namespace tamro::agent {

// The payload spool, the log spool and its checkpoints, the systemd state file and the cached
// policy, one block each; a place that does not exist (yet) says so.
std::string statusText(const config::Config& cfg, core::Time now);

}  // namespace tamro::agent
