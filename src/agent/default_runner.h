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

// The dry run behind -test: the host collector as in production, every document printed to `out`,
// and nothing kept anywhere: no backend client, no spool, no policy cache.
core::Result<std::unique_ptr<Runner>> NewTestRunner(std::shared_ptr<const config::Config> cfg, const std::string& version,
                                                    std::FILE* out);

// A Sender that makes no request: every document is written to `out` as one JSON line
// {"path": ..., "payload": ...}; fetches answer empty documents.
std::shared_ptr<backend::Sender> newPrintingSender(std::FILE* out);

}  // namespace tamro::agent
