// The systemctl commands of the systemd collectors, each bound to a time limit and the caller's
// context. Unit names are operands that may come from configuration or command output, so they are
// always passed after "--": a name such as "-.mount" is never read as an option.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "collectors/systemd/systemctl_output.h"
#include "core/context.h"
#include "core/error.h"
#include "core/process.h"

namespace tamro::collectors {

// How systemctl is found and started. Empty members mean the real thing (core::look_path,
// core::run_command); tests put recorded outputs behind them.
struct Systemctl {
  using RunFn = core::CommandRunner;
  using LookPathFn = std::function<core::Result<std::string>(const std::string& program)>;

  RunFn run;
  LookPathFn lookPath;

  // "systemctl not available: %w" when no systemctl executable is on the search path.
  core::Status available() const;
  core::CommandResult exec(const core::Context& ctx, const std::vector<std::string>& args,
                           core::Capture capture) const;
};

// Runs systemctl under a context that expires after `limit` and trims the output. The time limit
// expired: "systemctl %s timeout" (arguments joined by spaces). Any output, or a success, is returned
// whatever the exit status ("is-system-running" and "status" exit non-zero for a degraded system or
// a failed unit); a silent failure is "systemctl %s: %w".
core::Result<std::string> runSystemctl(const core::Context& ctx, std::chrono::nanoseconds limit,
                                       const std::vector<std::string>& args,
                                       core::Capture capture = core::Capture::Combined, const Systemctl& sys = {});

// The system state from "is-system-running", read from standard output only: what systemd said, never
// an error message. A non-zero exit without one of systemd's state words fails.
core::Result<std::string> systemdSystemState(const core::Context& ctx, std::chrono::nanoseconds limit,
                                             const Systemctl& sys = {});

// LoadState, ActiveState, SubState, UnitFileState, MainPID, ExecMainPID of one unit. Properties that
// were printed are returned whatever the exit status. Errors: "systemctl timeout for %s",
// "systemctl show %s: %w".
core::Result<UnitProperties> realSystemctlShow(const core::Context& ctx, std::chrono::nanoseconds limit,
                                               const std::string& name, const Systemctl& sys = {});

// The properties of several units from one "systemctl show", by name: one process instead of one
// per unit. Only a result that provably lines up with the names is returned: a successful run with
// one block per name, in order, each naming its unit in Id or Names. Anything else (a glob that
// expands, an invalid name, an error, a time-out) gives an empty map, and the caller reads the units
// one by one.
std::map<std::string, UnitProperties, std::less<>> showUnits(const core::Context& ctx, std::chrono::nanoseconds limit,
                                                             const std::vector<std::string>& names,
                                                             const Systemctl& sys = {});

// "systemctl status" of a unit, shortened for evidence (shortenUnitStatus); "" when it fails.
std::string unitStatusSummary(const core::Context& ctx, std::chrono::nanoseconds limit, const std::string& unit,
                              const Systemctl& sys = {});

// "systemctl reset-failed" (a limit of zero or less means 5 seconds). Unlike the queries, a refusal
// is a failure: a non-zero exit gives "systemctl reset-failed: %w" followed by what the command
// printed; the time limit gives "systemctl reset-failed timeout".
core::Status ResetFailed(const core::Context& ctx, std::chrono::nanoseconds limit, const Systemctl& sys = {});

}  // namespace tamro::collectors
