// One inotify instance for every followed file of the process. An instance per file would cost one
// of the user's few instances each (128 by default, shared with systemd, udev and every other
// program of the same user): past that, files would silently never be followed and those programs
// would fail. A reader thread dispatches the events to the tailers that asked for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/fd.h"
#include "core/context.h"
#include "core/error.h"

namespace tamro::logs {

class FileWatcher {
 public:
  // Watches end (their waits return cancelled) when `ctx` ends.
  explicit FileWatcher(const core::Context& ctx);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // What a wait reports.
  struct Events {
    bool path = false;     // the watched name changed (written, created, moved, removed)
    bool created = false;  // the watched name was created or moved there
    bool file = false;     // the watched open file was written
    bool overflow = false; // events were lost: look at everything
    bool cancelled = false;
    bool any() const { return path || created || file || overflow; }
  };

  // One tailer's watches: a name in a directory, and an open file (a rotated file still drained).
  class Listener {
   public:
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // Follows changes of `name` in `dir` (the directory's watch is shared by every listener in it).
    core::Status watchPath(const std::string& dir, const std::string& name);
    // Follows writes to the open file `fd`, whatever its name now.
    core::Status watchFile(int fd);
    void unwatchFile();
    // Until something happened, `until`, or the end of the watcher's context or `ctx`.
    Events wait(const core::Context& ctx, std::chrono::steady_clock::time_point until);

   private:
    friend class FileWatcher;
    struct Watch {
      Listener* owner = nullptr;
      int wd = -1;       // -1: not watching
      std::string dir;   // what was asked (a file watch: empty)
      std::string name;  // empty: every event of the watch
    };
    explicit Listener(FileWatcher& w) : w_(w) {}
    FileWatcher& w_;
    Watch path_, file_;
    Events pending_;  // guarded by the watcher's lock
    std::condition_variable cv_;
  };

  std::unique_ptr<Listener> listener();

  // The process's inotify descriptor (-1 when inotify could not be set up).
  int fd() const { return fd_.get(); }

 private:
  core::Status add(Listener::Watch& w, const std::string& target, const std::string& dir, std::string name);
  void remove(Listener::Watch& w);
  void read();
  void dispatch(int wd, uint32_t mask, std::string_view name);

  core::Context ctx_;
  core::UniqueFd fd_;
  int initErrno_ = 0;
  core::UniqueFd stopFd_;
  std::mutex mu_;
  bool cancelled_ = false;
  // Per watch descriptor, the watches that share it (one directory holding several files).
  std::unordered_map<int, std::vector<Listener::Watch*>> watches_;
  std::vector<Listener*> listeners_;
  std::thread reader_;
};

}  // namespace tamro::logs
