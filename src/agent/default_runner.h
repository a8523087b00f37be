// Production wiring of the Runner, and the dry-run Runner and sender behind the -test option.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "agent/runner.h"

namespace tamro::agent {

// Backend client, host collector and payload spool from the configuration, then the Runner.
core::Result<std::unique_ptr<Runner>> NewDefaultRunner(std::shared_ptr<const config::Config> cfg, const std::string& token,
                                                       const std::string& version);

// The dry run behind -test: the host collector and the backend client as in production, but the
// client's transport prints every document to `out` as one JSON line {"path": ..., "payload": ...}
// and answers every fetch with an empty document; nothing is kept anywhere: no spool, no policy cache.
core::Result<std::unique_ptr<Runner>> NewTestRunner(std::shared_ptr<const config::Config> cfg, const std::string& version,
                                                    std::FILE* out);

}  // namespace tamro::agent
