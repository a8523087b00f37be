// The one way the agent runs an outside program: posix_spawn (no shell), argument vector, bound to a
// context and a time-out, killed when either ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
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

// Environment variables that no child sees (the agent's token): every run gets the agent's
// environment without them. TAMRO_AGENT_TOKEN and PEXIL_AGENT_TOKEN are withheld from the start;
// the entry point adds the configured token variable before anything runs.
void withhold_from_children(const std::vector<std::string>& names);

// The program is looked up in PATH when it holds no "/".
CommandResult run_command(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                          const CommandOptions& options = {});

// The one seam through which collectors and actions run programs: run_command in production, recorded
// outputs in tests. An empty one means run_command.
using CommandRunner = std::function<CommandResult(const Context&, const std::string& program,
                                                  const std::vector<std::string>& args, const CommandOptions&)>;

// A command whose standard output is read as it comes (the journal follower): standard input and
// error are /dev/null; it runs in its own process group, which is killed when the object goes.
class StreamedCommand {
 public:
  static Result<std::unique_ptr<StreamedCommand>> start(const Context& ctx, const std::string& program,
                                                        const std::vector<std::string>& args);
  ~StreamedCommand();
  StreamedCommand(const StreamedCommand&) = delete;
  StreamedCommand& operator=(const StreamedCommand&) = delete;

  // Up to n bytes of output; 0 at its end; nothing when `wait` passed first (negative: no limit).
  // Fails with the context's error once it is cancelled.
  Result<std::optional<size_t>> read(const Context& ctx, char* buf, size_t n, std::chrono::milliseconds wait);
  // Closes the output and reaps the command (killing its group first when `kill`): its exit error
  // ("exit status 1", "signal: killed"), if any. Later calls return nothing.
  std::optional<Error> wait(bool kill);
  // Closes the output and gives the command `grace` to end by itself, then asks its group to end
  // (SIGTERM) and kills it `grace` later: a command that closed its output but goes on running is
  // never waited for without end. A cancelled context kills it at once. Whatever else of its group
  // is left is killed too. Its exit error, if any; later calls return nothing.
  std::optional<Error> finish(const Context& ctx, std::chrono::milliseconds grace);

 private:
  StreamedCommand() = default;
  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace tamro::core
