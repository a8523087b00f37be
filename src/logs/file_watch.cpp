/*
 * Shares one inotify descriptor among every tailer. Listeners ask for a directory-name watch and
 * an open-file watch through add and remove, which map each kernel watch descriptor to every Watch
 * sharing it. A reader thread polls the descriptor, turns each event into flags on the owning
 * listeners' pending Events, and wakes them. Listeners block in wait until flags, a deadline or
 * cancellation arrive. mu_ guards the map, the listener list, every pending_ and cancelled_, so it
 * is held both while dispatching and while waiting.
 */
#include "logs/file_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tamro::logs {
namespace {

// One mask for every watch: a second add of the same inode replaces the mask, so all must agree.
constexpr uint32_t kMask = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;

}  // namespace

// When inotify cannot be set up, no reader thread starts, and initErrno_ keeps the cause so that
// every later add fails with it.
FileWatcher::FileWatcher(const core::Context& ctx) : ctx_(ctx) {
  fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_) {
    initErrno_ = errno;
    return;
  }
  stopFd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  reader_ = std::thread([this] { read(); });
}

FileWatcher::~FileWatcher() {
  // Joinable only when the constructor started the reader; the eventfd write wakes its poll so the
  // join can return.
  if (reader_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_.get(), &one, sizeof one);
    reader_.join();
  }
}

// The watcher keeps a raw pointer until the listener's destructor erases it, so a listener must
// not outlive its watcher.
std::unique_ptr<FileWatcher::Listener> FileWatcher::listener() {
  std::unique_ptr<Listener> l(new Listener(*this));
  std::lock_guard lock(mu_);
  listeners_.push_back(l.get());
  return l;
}

FileWatcher::Listener::~Listener() {
  w_.remove(path_);
  w_.remove(file_);
  std::lock_guard lock(w_.mu_);
  std::erase(w_.listeners_, this);
}

core::Status FileWatcher::add(Listener::Watch& w, const std::string& target, const std::string& dir, std::string name) {
  std::lock_guard lock(mu_);
  if (!fd_) return core::fail(core::os_error("inotify_init", dir, initErrno_));
  // Added under the lock, so that a removal of the last watch of the same directory cannot come
  // between the kernel's answer and its record here.
  const int wd = ::inotify_add_watch(fd_.get(), target.c_str(), kMask);
  if (wd < 0) return core::fail(core::os_error("inotify_add_watch", dir.empty() ? target : dir, errno));
  w.wd = wd;
  w.dir = dir;
  w.name = std::move(name);
  // The kernel returns the same wd for the same inode, so listeners in one directory share one
  // entry and one kernel watch.
  watches_[wd].push_back(&w);
  return {};
}

void FileWatcher::remove(Listener::Watch& w) {
  std::lock_guard lock(mu_);
  if (w.wd < 0) return;
  if (auto it = watches_.find(w.wd); it != watches_.end()) {
    std::erase(it->second, &w);
    // The kernel watch is dropped only when its last sharer leaves; wd -1 makes a repeated remove
    // do nothing.
    if (it->second.empty()) {
      ::inotify_rm_watch(fd_.get(), w.wd);
      watches_.erase(it);
    }
  }
  w.wd = -1;
}

core::Status FileWatcher::Listener::watchPath(const std::string& dir, const std::string& name) {
  {
    std::lock_guard lock(w_.mu_);
    if (path_.wd >= 0 && path_.dir == dir && path_.name == name) return {};
  }
  w_.remove(path_);
  path_.owner = this;
  return w_.add(path_, dir, dir, name);
}

core::Status FileWatcher::Listener::watchFile(int fd) {
  w_.remove(file_);
  file_.owner = this;
  // The link names the open file itself, wherever it was moved.
  return w_.add(file_, "/proc/self/fd/" + std::to_string(fd), "", "");
}

void FileWatcher::Listener::unwatchFile() {
  w_.remove(file_);
  std::lock_guard lock(w_.mu_);
  pending_.file = false;
}

FileWatcher::Events FileWatcher::Listener::wait(const core::Context& ctx, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(w_.mu_);
  for (;;) {
    // The loop absorbs spurious wake-ups; std::exchange hands over the flags and clears them under
    // the same lock.
    if (w_.cancelled_ || ctx.done()) return Events{.cancelled = true};
    if (pending_.any()) return std::exchange(pending_, Events{});
    if (std::chrono::steady_clock::now() >= until) return Events{};
    cv_.wait_until(lock, until);
  }
}

void FileWatcher::dispatch(int wd, uint32_t mask, std::string_view name) {
  // Lost events could concern anyone, so every listener is told to look at everything.
  if (mask & IN_Q_OVERFLOW) {
    for (auto* l : listeners_) {
      l->pending_.overflow = true;
      l->cv_.notify_one();
    }
    return;
  }
  auto it = watches_.find(wd);
  if (it == watches_.end()) return;
  for (auto* w : it->second) {
    // A named watch skips other names in its directory, but IN_IGNORED always passes because it
    // ends the watch for every sharer.
    if (!w->name.empty() && w->name != name && !(mask & IN_IGNORED)) continue;
    Events& p = w->owner->pending_;
    if (w == &w->owner->file_) p.file = true;
    else p.path = true;
    if (mask & (IN_CREATE | IN_MOVED_TO)) p.created = true;
    // The directory (or file) is gone and its watch with it: the owner looks again, and its next
    // watch is a new one.
    if (mask & IN_IGNORED) {
      p.overflow = true;
      w->wd = -1;
    }
    w->owner->cv_.notify_one();
  }
  // Each sharer already holds wd -1, so its later remove returns early instead of looking for the
  // erased entry.
  if (mask & IN_IGNORED) watches_.erase(it);
}

void FileWatcher::read() {
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    pollfd pfds[3] = {{fd_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}, {ctx_.cancel_fd(), POLLIN, 0}};
    const int ready = ::poll(pfds, 3, -1);
    if (ready < 0 && errno != EINTR) return;
    // A stop from the destructor leaves cancelled_ unset; only the context's end makes waits
    // report cancelled.
    if (pfds[1].revents) return;
    if (pfds[2].revents || ctx_.done()) {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      for (auto* l : listeners_) l->cv_.notify_one();
      return;
    }
    if (!pfds[0].revents) continue;
    // The descriptor is non-blocking, so this drains it until read fails with EAGAIN before
    // polling again.
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      for (ssize_t i = 0; i < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + i);
        dispatch(ev->wd, ev->mask, ev->len ? std::string_view(ev->name) : std::string_view());
        // Each record is a fixed header plus len bytes of padded name, so the next one starts that
        // far on.
        i += ssize_t(sizeof(inotify_event) + ev->len);
      }
    }
  }
}

}  // namespace tamro::logs
