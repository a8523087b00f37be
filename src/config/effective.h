// The configuration as the agent runs with it (defaults applied), written out as YAML for a person:
// what -check-config prints. Secrets never appear in it.
#pragma once

#include <string>

#include "config/config.h"

namespace tamro::config {

// Every section and key in the file's layout; server.token shows as "****" when set, and the user
// information of a URL as "[REDACTED]".
std::string effectiveYaml(const Config& cfg);

}  // namespace tamro::config
