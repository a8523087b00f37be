#include "core/context.h"
#include "core/signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tamro::core {

// One node of the context tree. A deadline is never watched by a thread: it is the earliest of the
// node's own and its ancestors' deadlines and is compared with the clock whenever someone asks.
// Lock order: a node's mutex is never held while another node's mutex is taken.
struct ContextState {
  // The background root: never done, keeps no list of children.
  bool cancelable = false;
  std::optional<Context::Clock::time_point> deadline;
  std::weak_ptr<ContextState> parent;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<Error> err;  // set once; never changes afterwards
  std::vector<std::weak_ptr<ContextState>> children;
  int event_fd = -1;

  ~ContextState() {
    if (event_fd >= 0) ::close(event_fd);
  }

  static void signal_fd(int fd) {
    if (fd < 0) return;
    const uint64_t one = 1;
    // Non-blocking eventfd: a saturated counter is still readable, so a failed write loses nothing.
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }

  // Records the first end of this node under the held lock. Returns false when it had already ended.
  bool finish_locked(Error e) {
    if (err) return false;
    // A deadline that passed unnoticed came first: it wins over a later cancel.
    if (deadline && Context::Clock::now() >= *deadline) e = Error::deadline_exceeded();
    err = std::move(e);
    return true;
  }

  // Ends this node and its whole subtree with `e` (children inherit the parent's error).
  static void finish(const std::shared_ptr<ContextState>& node, const Error& e) {
    std::vector<std::weak_ptr<ContextState>> kids;
    Error recorded;
    {
      std::lock_guard lock(node->mu);
      if (!node->finish_locked(e)) return;
      recorded = *node->err;
      kids.swap(node->children);
      signal_fd(node->event_fd);
    }
    node->cv.notify_all();
    for (auto& weak : kids) {
      if (auto child = weak.lock()) finish(child, recorded);
    }
  }

  // The error of this node, noticing a passed deadline. Caller holds the lock.
  bool check_locked() {
    if (err) return true;
    if (deadline && Context::Clock::now() >= *deadline) {
      err = Error::deadline_exceeded();
      signal_fd(event_fd);
      return true;
    }
    return false;
  }

  void remove_child(const ContextState* child) {
    std::lock_guard lock(mu);
    std::erase_if(children, [child](const std::weak_ptr<ContextState>& w) {
      auto p = w.lock();
      return !p || p.get() == child;
    });
  }
};

namespace {

std::shared_ptr<ContextState> background_state() {
  static const std::shared_ptr<ContextState> root = std::make_shared<ContextState>();
  return root;
}

// Adds `child` under `parent`; a parent that already ended passes its error on at once.
void attach(const std::shared_ptr<ContextState>& parent, const std::shared_ptr<ContextState>& child) {
  if (!parent->cancelable) return;
  std::optional<Error> parent_err;
  {
    std::lock_guard lock(parent->mu);
    if (parent->check_locked()) {
      parent_err = parent->err;
    } else {
      // Drop entries of children that are gone so a long-lived parent does not grow without bound.
      if (parent->children.size() >= 64 && parent->children.size() % 64 == 0) {
        std::erase_if(parent->children, [](const std::weak_ptr<ContextState>& w) { return w.expired(); });
      }
      parent->children.push_back(child);
    }
  }
  if (parent_err) ContextState::finish(child, *parent_err);
}

std::function<void()> cancel_function(const std::shared_ptr<ContextState>& node) {
  return [node] {
    ContextState::finish(node, Error::canceled());
    if (auto parent = node->parent.lock()) parent->remove_child(node.get());
  };
}

Context::Clock::time_point clamp_add(Context::Clock::time_point t, std::chrono::nanoseconds d) {
  using Clock = Context::Clock;
  if (d.count() <= 0) return t;
  const auto room = Clock::time_point::max() - t;
  if (d >= room) return Clock::time_point::max();
  return t + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

Context Context::background() { return Context(background_state()); }

std::pair<Context, std::function<void()>> Context::with_cancel(const Context& parent) {
  auto node = std::make_shared<ContextState>();
  node->cancelable = true;
  node->deadline = parent.state_->deadline;
  node->parent = parent.state_;
  attach(parent.state_, node);
  return {Context(node), cancel_function(node)};
}

std::pair<Context, std::function<void()>> Context::with_timeout(const Context& parent,
                                                                 std::chrono::nanoseconds timeout) {
  // A zero or negative time-out gives a context that is already past its deadline.
  const auto now = Clock::now();
  const auto deadline = timeout.count() <= 0 ? now : clamp_add(now, timeout);
  return with_deadline(parent, deadline);
}

std::pair<Context, std::function<void()>> Context::with_deadline(const Context& parent, Clock::time_point deadline) {
  auto node = std::make_shared<ContextState>();
  node->cancelable = true;
  const auto& inherited = parent.state_->deadline;
  node->deadline = inherited ? std::min(*inherited, deadline) : deadline;
  node->parent = parent.state_;
  attach(parent.state_, node);
  return {Context(node), cancel_function(node)};
}

bool Context::done() const {
  if (!state_->cancelable) return false;
  std::lock_guard lock(state_->mu);
  return state_->check_locked();
}

std::optional<Error> Context::err() const {
  if (!state_->cancelable) return std::nullopt;
  std::lock_guard lock(state_->mu);
  state_->check_locked();
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

bool Context::wait_for(std::chrono::nanoseconds d) const {
  auto& s = *state_;
  const auto now = Clock::now();
  auto until = clamp_add(now, d);
  if (s.deadline) until = std::min(until, *s.deadline);
  std::unique_lock lock(s.mu);
  if (!s.cancelable) {
    // Nothing can end the background context: just let the time pass.
    s.cv.wait_until(lock, until, [] { return false; });
    return false;
  }
  s.cv.wait_until(lock, until, [&s] { return s.err.has_value(); });
  return s.check_locked();
}

int Context::cancel_fd() const {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.event_fd < 0) {
    s.event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.event_fd >= 0 && s.err) ContextState::signal_fd(s.event_fd);
  }
  return s.event_fd;
}

namespace {
std::atomic<uint64_t> hangups{0};
}  // namespace

Context signal_context() {
  static const Context root = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto [ctx, cancel] = Context::with_cancel(Context::background());
    // The waiter inherits the blocked mask, so the signals are only ever taken by sigwait here.
    std::thread([set, cancel = std::move(cancel)] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGHUP)
          hangups.fetch_add(1);
        else
          cancel();
      }
    }).detach();
    return ctx;
  }();
  return root;
}

uint64_t hangup_count() { return hangups.load(); }

Status sleep_with_context(const Context& ctx, std::chrono::nanoseconds d) {
  if (d.count() <= 0) return {};
  if (ctx.wait_for(d)) {
    if (auto e = ctx.err()) return fail(*e);
  }
  return {};
}

}  // namespace tamro::core
