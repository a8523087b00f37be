// Cancellation and deadlines shared by everything that blocks (sleeps, commands, HTTP).
// A Context is a cheap shared handle; children are cancelled with their parent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"

namespace tamro::core {

struct ContextState;  // defined in context.cpp

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root that is never cancelled.
  static Context background();
  // Child cancelled by the returned function, by its parent, or (with_timeout / with_deadline) at the
  // deadline. Calling the cancel function more than once is harmless.
  static std::pair<Context, std::function<void()>> with_cancel(const Context& parent);
  static std::pair<Context, std::function<void()>> with_timeout(const Context& parent, std::chrono::nanoseconds timeout);
  static std::pair<Context, std::function<void()>> with_deadline(const Context& parent, Clock::time_point deadline);

  bool done() const;
  // Error::canceled(), Error::deadline_exceeded(), or nullopt while the context is live.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks up to `d` or until the context is done; returns true when done.
  bool wait_for(std::chrono::nanoseconds d) const;
  // A file descriptor that becomes readable (POLLIN) once the context is cancelled, for poll()
  // loops (process runner). The deadline is not signalled through it: pollers use deadline().
  int cancel_fd() const;

 private:
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;
};

// Root context cancelled by SIGINT or SIGTERM. Call once, from the main thread, before other threads
// start (it blocks these signals, and SIGHUP (core/signals.h), in the calling thread and its future
// children).
Context signal_context();

// Waits for `d` or the context's end; a duration of zero or less succeeds at once, even when the
// context is already done. Cancellation returns the context's error.
Status sleep_with_context(const Context& ctx, std::chrono::nanoseconds d);

// The seam for a pause (sleep_with_context in production; tests count or cut pauses).
using SleepFn = std::function<Status(const Context&, std::chrono::nanoseconds)>;

}  // namespace tamro::core
