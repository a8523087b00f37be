// The journal source: follows `journalctl -o json -f` from the saved cursor and hands every entry on.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "logs/checkpoint.h"
#include "logs/sink.h"

namespace tamro::logs {

inline constexpr const char* kJournalSource = "journald";

// journalStream: the command's standard output and its end.
struct JournalStream {
  // Up to n bytes; 0 at the end; nothing when `wait` passed without output.
  std::function<core::Result<std::optional<size_t>>(const core::Context&, char*, size_t, std::chrono::milliseconds wait)>
      read;
  // Reaps the command, killing it first when asked; otherwise one that goes on running after its
  // output ended is made to end within a bound (sooner when the context ends). Its exit error, if any.
  std::function<std::optional<core::Error>(const core::Context&, bool kill)> wait;
};
using JournalCommandRunner =
    std::function<core::Result<JournalStream>(const core::Context&, const std::vector<std::string>& args)>;

// How long a follower whose output ended may take to exit, and then to obey SIGTERM, before it is killed.
inline constexpr std::chrono::milliseconds kJournalExitGrace{2000};

// `program` with the arguments, bound to the context, standard output as a pipe; a follower that
// outlives its output is ended after `exitGrace` (SIGTERM) and killed `exitGrace` later.
JournalCommandRunner journalCommandRunner(std::string program, std::chrono::milliseconds exitGrace);
// "journalctl" so.
core::Result<JournalStream> defaultJournalCommandRunner(const core::Context& ctx, const std::vector<std::string>& args);

class JournalReader {
 public:
  JournalReader(std::shared_ptr<CheckpointStore> checkpoint, LineSink sink,
                JournalCommandRunner runCommand = defaultJournalCommandRunner);

  // Until the context ends: start the follower after the saved cursor (or from now), consume it,
  // and start it again after a delay growing from 1 to 30 seconds.
  void run(const core::Context& ctx);
  // Every entry of the stream; the read error, if any (a cancelled context is none).
  core::Status consume(const core::Context& ctx, const JournalStream& stream);
  // The follower's arguments: after the last entry read when one was (a restart within this
  // process), else after the saved cursor, else from now.
  std::vector<std::string> arguments();

  // Replaced in tests to shorten the waits.
  core::SleepFn sleep;

 private:
  void handleLine(std::string_view line);
  // Moves the cursor up to the newest entry no longer held in memory; writes the checkpoint file
  // when toDisk.
  void saveCursor(bool toDisk = true);

  std::shared_ptr<CheckpointStore> checkpoint_;
  LineSink sink_;
  JournalCommandRunner runCommand_;
  const std::string* const source_ = internSource(kJournalSource);
  std::vector<RawLine> one_;  // the entry being handed on
  int64_t seq_ = 0;
  // Cursors of entries handed on whose events may still be held in memory, oldest first.
  std::deque<std::pair<int64_t, std::string>> cursors_;
  // Cursor of the newest entry handed on. The saved cursor lags behind it while entries are held in
  // memory; a restarted follower goes on from here, so that nothing is read twice.
  std::string lastRead_;
  int stored_ = 0;
  std::chrono::steady_clock::time_point nextSave_{};  // a busy journal writes the file this often
  bool unsaved_ = false;
};

}  // namespace tamro::logs
