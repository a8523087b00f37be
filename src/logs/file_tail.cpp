#include "logs/file_tail.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "host/log.h"
#include "logs/journal.h"

namespace tamro::logs {
namespace {

constexpr size_t kReadChunk = 256 * 1024;

class Inotify {
 public:
  Inotify() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~Inotify() {
    if (fd_ >= 0) ::close(fd_);
  }
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;

  core::Status watch(const std::string& dir, uint32_t mask) {
    if (fd_ < 0) return core::fail(core::os_error("inotify_init", dir, errno));
    if (::inotify_add_watch(fd_, dir.c_str(), mask) < 0) return core::fail(core::os_error("inotify_add_watch", dir, errno));
    return {};
  }

  enum class Wait { Event, Timeout, Cancelled, Failed };
  // Waits up to `d` for notifications; calls f(mask, name) for each.
  Wait wait(const core::Context& ctx, std::chrono::milliseconds d, const std::function<void(uint32_t, std::string_view)>& f) {
    pollfd pfds[2] = {{fd_, POLLIN, 0}, {ctx.cancel_fd(), POLLIN, 0}};
    const int ready = ::poll(pfds, pfds[1].fd >= 0 ? 2 : 1, int(d.count()));
    if (ctx.done()) return Wait::Cancelled;
    if (ready < 0) return errno == EINTR ? Wait::Timeout : Wait::Failed;
    if (ready == 0 || pfds[0].revents == 0) return Wait::Timeout;
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + i);
        f(ev->mask, ev->len ? std::string_view(ev->name) : std::string_view());
        i += ssize_t(sizeof(inotify_event) + ev->len);
      }
    }
    return Wait::Event;
  }

 private:
  int fd_;
};

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

FileTailer::FileTailer(std::string path, std::shared_ptr<CheckpointStore> checkpoint, LineSink sink)
    : sleep(sleepWithContext),
      path_(std::move(path)),
      source_(internSource("file:" + path_)),
      dir_(core::parent_dir(path_)),
      base_(baseName(path_)),
      checkpoint_(std::move(checkpoint)),
      sink_(std::move(sink)) {}

FileTailer::~FileTailer() { closeFile(); }

core::Status FileTailer::openAndCatchUp(bool appeared) {
  struct stat sb {};
  if (::stat(path_.c_str(), &sb) != 0) return core::fail(core::os_error("stat", path_, errno));
  // Non-blocking, so that a FIFO at the path cannot hang the tailer.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::fail(core::os_error("open", path_, errno));
  struct stat fsb {};
  if (::fstat(fd, &fsb) != 0 || !S_ISREG(fsb.st_mode)) {
    ::close(fd);
    return core::fail("open " + path_ + ": not a regular file");
  }
  int64_t start = appeared ? 0 : int64_t(fsb.st_size);
  if (auto cp = checkpoint_->fileCheckpoint(path_)) {
    start = cp->Inode == uint64_t(fsb.st_ino) && cp->Offset <= int64_t(fsb.st_size) ? cp->Offset : 0;
  }
  if (::lseek(fd, start, SEEK_SET) < 0) {
    const int err = errno;
    ::close(fd);
    return core::fail(core::os_error("seek", path_, err));
  }
  closeFile();
  fd_ = fd;
  offset_ = start;
  inode_ = uint64_t(fsb.st_ino);
  partial_.clear();
  checkpoint_->SetFileCheckpoint(path_, inode_, offset_);
  return {};
}

void FileTailer::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool FileTailer::waitForCreate(const core::Context& ctx) {
  Inotify in;
  if (!in.watch(dir_, IN_CREATE | IN_MOVED_TO)) return sleep(ctx, std::chrono::seconds(5));
  for (;;) {
    bool created = false;
    auto w = in.wait(ctx, std::chrono::seconds(5), [&](uint32_t, std::string_view name) { created |= name == base_; });
    if (w == Inotify::Wait::Cancelled) return false;
    if (w == Inotify::Wait::Failed) return sleep(ctx, std::chrono::seconds(5));
    struct stat sb {};
    if (created || (w == Inotify::Wait::Timeout && ::stat(path_.c_str(), &sb) == 0)) return true;
  }
}

void FileTailer::handOn(std::string_view text, int64_t start) {
  // copytruncate can leave a run of NUL bytes where the writer's old offset was: not log text.
  const size_t first = text.find_first_not_of('\0');
  if (first == std::string_view::npos && !text.empty()) return;
  text.remove_prefix(first == std::string_view::npos ? 0 : first);
  RawLine& raw = pending_.emplace_back();
  raw.SourceName = "file";
  raw.FilePath = path_;
  raw.Message.assign(text);
  raw.ReadAt = readAt_;
  raw.origin = {source_, start};
  // In groups: one hold of the collector's lock for many lines, but never many lines in memory.
  if (pending_.size() >= 256) deliver();
}

void FileTailer::deliver() {
  if (pending_.empty()) return;
  sink_.handle(pending_);
  pending_.clear();
}

void FileTailer::handOnPartial() {
  if (partial_.empty()) return;
  handOn(partial_, offset_);
  deliver();
  offset_ += int64_t(partial_.size());
  partial_.clear();
}

void FileTailer::handOnPieces(std::string_view& text, size_t keep) {
  while (partial_.size() + text.size() > keep) {
    const size_t take = kMaxLinePiece - partial_.size();
    partial_.append(text.substr(0, take));
    text.remove_prefix(take);
    handOnPartial();
  }
}

void FileTailer::consume(std::string_view data) {
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      if (partial_.empty()) partialAt_ = readAt_;
      // A line without end is handed on in pieces, so memory stays bounded.
      handOnPieces(data, kMaxLinePiece - 1);
      partial_.append(data);
      break;
    }
    std::string_view line = data.substr(0, nl);
    // Also the end of a long line read together with its newline.
    handOnPieces(line, kMaxLinePiece);
    const int64_t start = offset_;
    const int64_t length = int64_t(partial_.size() + line.size() + 1);
    if (!partial_.empty()) {
      partial_.append(line);
      line = partial_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    handOn(line, start);
    offset_ += length;
    partial_.clear();
    data.remove_prefix(nl + 1);
  }
  deliver();
}

bool FileTailer::drain() {
  if (fd_ < 0) return true;
  struct stat sb {};
  const bool found = ::stat(path_.c_str(), &sb) == 0;
  const bool replaced = !found || uint64_t(sb.st_ino) != inode_;
  if (!replaced && int64_t(sb.st_size) < offset_ + int64_t(partial_.size())) {
    // Truncated in place (copytruncate, or truncation to zero): what is there now is new.
    handOnPartial();
    ::lseek(fd_, 0, SEEK_SET);
    offset_ = 0;
  }
  // Also when the path names another file now: the old one is read to its end before it is let go.
  static thread_local std::string buf;
  buf.resize(kReadChunk);
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    readAt_ = Time::now();
    consume(std::string_view(buf.data(), size_t(n)));
  }
  if (replaced) handOnPartial();
  return replaced;
}

void FileTailer::recordCheckpoint() {
  if (fd_ < 0) return;
  if (!partial_.empty() && Time::now() - partialAt_ >= kPartialLineWait) {
    readAt_ = Time::now();
    handOnPartial();
  }
  int64_t safe = offset_;
  if (sink_.heldFrom) {
    if (auto held = sink_.heldFrom(*source_); held && *held < safe) safe = *held;
  }
  checkpoint_->SetFileCheckpoint(path_, inode_, safe);
  (void)checkpoint_->Save();
}

core::Status FileTailer::watch(const core::Context& ctx) {
  Inotify in;
  if (auto st = in.watch(dir_, IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB); !st)
    return st;
  // What was written before the watch began (since the checkpoint, or while the tailer was away)
  // is read now rather than at some later write.
  if (drain()) return {};
  auto nextTick = std::chrono::steady_clock::now() + kCheckpointInterval;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - std::chrono::steady_clock::now());
    bool touched = false, overflow = false;
    auto w = in.wait(ctx, std::max(left, std::chrono::milliseconds(0)), [&](uint32_t mask, std::string_view name) {
      touched |= name == base_;
      overflow |= (mask & IN_Q_OVERFLOW) != 0;
    });
    if (w == Inotify::Wait::Cancelled) return {};
    if (w == Inotify::Wait::Failed) return core::fail(core::os_error("inotify", dir_, errno));
    if ((touched || overflow) && drain()) return {};
    if (std::chrono::steady_clock::now() >= nextTick) {
      // Also a safety net for writes the kernel did not report (an overflowed queue, a network
      // file system): one stat and one empty read.
      if (drain()) return {};
      recordCheckpoint();
      nextTick = std::chrono::steady_clock::now() + kCheckpointInterval;
    }
  }
}

void FileTailer::run(const core::Context& ctx) {
  bool appeared = false;
  auto delay = std::chrono::nanoseconds(std::chrono::seconds(1));
  while (!ctx.done()) {
    if (auto st = openAndCatchUp(appeared); !st) {
      struct stat sb {};
      if (::stat(path_.c_str(), &sb) != 0 && errno == ENOENT) {
        if (!waitForCreate(ctx)) return;
        appeared = true;
        continue;
      }
      host::Error("file_tailer_open_failed", st.error(), Json{{"path", path_}});
      if (!sleep(ctx, delay)) return;
      delay = std::min<std::chrono::nanoseconds>(delay * 2, std::chrono::seconds(30));
      continue;
    }
    delay = std::chrono::seconds(1);
    if (auto st = watch(ctx); !st) host::Error("file_tailer_watch_failed", st.error(), Json{{"path", path_}});
    // Also at a stop, so that the next start does not send the last lines again.
    recordCheckpoint();
    if (ctx.done()) return;
    closeFile();
    // After a rotation the new file is one the tailer did not know at start: read from its start.
    appeared = true;
    if (!sleep(ctx, std::chrono::seconds(1))) return;
  }
}

}  // namespace tamro::logs
