// The one way the agent runs an outside program: posix_spawn (no shell), argument vector, bound to a
// context and a time-out, killed when either ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tamro::core {

enum class Capture { Combined, StdoutOnly };

// Output kept per run; the rest is read and dropped so a runaway command cannot exhaust memory.
inline constexpr std::size_t kMaxCommandOutput = std::size_t{16} << 20;

struct CommandOptions {
  Capture capture = Capture::Combined;
  // Zero or negative: no time-out of its own (only the context bounds the run).
  std::chrono::nanoseconds timeout{0};
};

struct CommandResult {
  std::string output;       // combined stdout+stderr, or stdout only
  std::string error_text;   // "" on success; "exit status 3", "signal: killed", start failure text
  int exit_code = 0;        // exit status; -1 when killed by a signal (time-out and cancel included); 1 when it never started
  std::optional<Error> error;  // set exactly when exit_code != 0 or the start failed; message() == error_text
  bool ok() const { return !error; }
};

// Where PATH finds an executable named `file` (a name holding "/" is returned as it is). Errors:
// "exec: %q: executable file not found in $PATH", and a refusal of a hit relative to the working
// directory.
Result<std::string> look_path(const std::string& file);

// The program is looked up in PATH when it holds no "/".
CommandResult run_command(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                          const CommandOptions& options = {});

}  // namespace tamro::core
