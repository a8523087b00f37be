// The guard through which the virtualization collectors start processes: only allow-listed, read-only
// commands (readonly_command.cpp holds the whole table), without a shell, under a time-out that ends
// the command and everything it started.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/process.h"

namespace tamro::collectors {

// Texts of the two errors callers tell apart; isNotAllowed / isTimedOut recognise them inside a
// wrapping error.
inline constexpr const char* kErrNotAllowed = "readonly command not allowed";
inline constexpr const char* kErrTimedOut = "readonly command timed out";
core::Error errNotAllowed();
core::Error errTimedOut();
bool isNotAllowed(const core::Error& e);
bool isTimedOut(const core::Error& e);

struct ReadonlyResult {
  std::string output;  // standard output only
  std::optional<core::Error> error;
  // The command ran and ended with an exit status of its own (0 or not): it answered.
  bool exited = false;
  bool ok() const { return !error; }
};

// Refuses (errNotAllowed, nothing started) an executable outside the table or given with a path, a
// first argument outside its list, and any argument naming or flagging a state-changing verb;
// otherwise runs it found on PATH under a context derived from ctx with `timeout` (5 s when not
// positive). A run cut by that context's deadline (its own or inherited) is errTimedOut, with what
// it printed. `run` is the seam for tests; empty means core::run_command.
ReadonlyResult runReadonlyCommand(const core::Context& ctx, std::chrono::nanoseconds timeout, const std::string& name,
                                  const std::vector<std::string>& args, const core::CommandRunner& run = {});

// Only the allow-list and verb test: errNotAllowed wrapped as runReadonlyCommand reports it.
std::optional<core::Error> checkReadonlyCommand(const std::string& name, const std::vector<std::string>& args);

}  // namespace tamro::collectors
