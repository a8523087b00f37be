// SIGHUP: signal_context (core/context.h) blocks it with SIGINT and SIGTERM, but it does not end the
// root context: each one is counted, a request to reload the configuration between cycles.
#pragma once

#include <cstdint>

namespace tamro::core {

// How many SIGHUPs the root context's signal thread has taken so far.
uint64_t hangup_count();

}  // namespace tamro::core
