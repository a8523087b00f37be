// The agent state file: when the automatic systemd reset-failed last ran, kept across restarts so
// that its cooldown survives them. It lies next to the payload spool.
#pragma once

#include <map>
#include <string>

#include "core/error.h"
#include "core/time.h"

namespace tamro::runtime {

struct State {
  core::Time last_reset_failed_at;
  std::map<std::string, core::Time> last_action_at;
  std::map<std::string, std::string> last_offender_by_action;
};

// A missing file is an empty State. Errors: "read state %s: %w", "parse state %s: %w" (the caller
// then goes on with an empty State).
core::Result<State> Load(const std::string& path);

// Creates the directory (0700) and replaces the file (0600) atomically: a crash leaves the old or the
// new state, never a truncated one. Errors: "create state dir for %s: %w", "marshal state: %w",
// "write state %s: %w".
core::Status Save(const std::string& path, core::Time last_reset_failed_at,
                  const std::map<std::string, core::Time>& last_action_at,
                  const std::map<std::string, std::string>& last_offender_by_action);

// "systemd_health_state.json" in the parent directory of the spool directory.
std::string StatePath(const std::string& spool_path);

}  // namespace tamro::runtime
