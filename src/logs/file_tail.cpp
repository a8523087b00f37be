#include "logs/file_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/fd.h"
#include "core/files.h"
#include "core/json.h"
#include "runtime/log.h"
#include "logs/journal.h"

namespace tamro::logs {
namespace {

constexpr size_t kReadChunk = 256 * 1024;
// As many links as the kernel itself follows in one lookup.
constexpr int kMaxLinks = 40;

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Pushes the components of `path` so that the first is on top.
void pushComponents(std::vector<std::string>& stack, std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    const size_t slash = std::min(path.find('/', i), path.size());
    if (slash > i) parts.emplace_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  stack.insert(stack.end(), parts.rbegin(), parts.rend());
}

// Opens `path` for reading, one component at a time, following a symbolic link only when root or
// this process's user owns it. The agent runs as root and the directories it follows often belong to
// the application: a link planted there (to /etc/shadow, say) must not make it ship what only root
// may read. Each link is examined through its own descriptor, so that it cannot be swapped between
// the check and the read of its target. `err` is the errno of a failed lookup (0 for a refusal).
core::Result<int> openTrusted(const std::string& path, int& err) {
  err = 0;
  auto fail = [&](std::string_view op, int e) {
    err = e;
    return core::fail(core::os_error(op, path, e));
  };
  core::UniqueFd dir(::open(!path.empty() && path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail("open", errno);
  std::vector<std::string> todo;
  pushComponents(todo, path);
  if (todo.empty()) return fail("open", EISDIR);
  int links = 0;
  for (;;) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (todo.empty()) {
      // The last component: a link here is opened only by the branch below, never by open itself.
      const int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
      if (fd >= 0) return fd;
      if (errno != ELOOP) return fail("open", errno);
    }
    core::UniqueFd fd(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail("open", errno);
    struct stat sb {};
    if (::fstat(fd.get(), &sb) != 0) return fail("stat", errno);
    if (!S_ISLNK(sb.st_mode)) {
      if (todo.empty()) {  // replaced by a file since the open above: look again from here
        if (++links > kMaxLinks) return fail("open", ELOOP);
        todo.push_back(name);
        continue;
      }
      dir = std::move(fd);
      continue;
    }
    if (sb.st_uid != 0 && sb.st_uid != ::geteuid())
      return core::fail("open " + path + ": symbolic link " + core::quote(name) + " is owned by uid " +
                        std::to_string(sb.st_uid) + ", not followed");
    char target[4096];
    const ssize_t n = ++links > kMaxLinks ? (errno = ELOOP, -1) : ::readlinkat(fd.get(), "", target, sizeof target);
    if (n < 0 || size_t(n) >= sizeof target) return fail("readlink", n < 0 ? errno : ENAMETOOLONG);
    const std::string_view t(target, size_t(n));
    if (!t.empty() && t[0] == '/') {
      dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!dir) return fail("open", errno);
    }
    pushComponents(todo, t);
    if (todo.empty()) todo.emplace_back(".");
  }
}

}  // namespace

void FileTailer::OpenFile::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

FileTailer::FileTailer(std::string path, std::shared_ptr<CheckpointStore> checkpoint, LineSink sink,
                       std::shared_ptr<FileWatcher> watcher)
    : sleep(core::sleep_with_context),
      path_(std::move(path)),
      dir_(core::parent_dir(path_)),
      base_(baseName(path_)),
      checkpoint_(std::move(checkpoint)),
      sink_(std::move(sink)),
      watcher_(std::move(watcher)) {
  cur_.source = internSource("file:" + path_);
  // Its own source: the rotated file's positions are not the path's, and its lines are not grouped
  // with the new file's.
  rotated_.source = internSource("file:" + path_ + " (rotated)");
}

FileTailer::~FileTailer() {
  listener_.reset();
  cur_.close();
  rotated_.close();
}

core::Status FileTailer::openAndCatchUp(bool appeared) {
  // Non-blocking, so that a FIFO at the path cannot hang the tailer.
  auto opened = openTrusted(path_, openErrno_);
  if (!opened) return core::fail(opened.error());
  core::UniqueFd fd(*opened);
  struct stat fsb {};
  if (::fstat(fd.get(), &fsb) != 0 || !S_ISREG(fsb.st_mode)) return core::fail("open " + path_ + ": not a regular file");
  int64_t start = appeared ? 0 : int64_t(fsb.st_size);
  if (auto cp = checkpoint_->fileCheckpoint(path_)) {
    start = cp->Inode == uint64_t(fsb.st_ino) && cp->Offset <= int64_t(fsb.st_size) ? cp->Offset : 0;
  }
  if (::lseek(fd.get(), start, SEEK_SET) < 0) return core::fail(core::os_error("seek", path_, errno));
  closeFile();
  cur_.fd = fd.release();
  cur_.offset = start;
  cur_.inode = uint64_t(fsb.st_ino);
  cur_.partial.clear();
  checkpoint_->SetFileCheckpoint(path_, cur_.inode, cur_.offset);
  return {};
}

void FileTailer::closeFile() { cur_.close(); }

FileWatcher::Listener& FileTailer::listener(const core::Context& ctx) {
  if (!listener_) {
    if (!watcher_) watcher_ = std::make_shared<FileWatcher>(ctx);
    listener_ = watcher_->listener();
  }
  return *listener_;
}

std::chrono::steady_clock::time_point FileTailer::waitUntil(std::chrono::steady_clock::time_point until) const {
  return draining() ? std::min(until, rotatedActiveAt_ + kRotatedQuietPeriod) : until;
}

bool FileTailer::pause(const core::Context& ctx, std::chrono::nanoseconds d) {
  if (!draining()) return sleep(ctx, d).has_value();
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  auto& l = listener(ctx);
  while (std::chrono::steady_clock::now() < end) {
    auto ev = l.wait(ctx, waitUntil(end));
    if (ev.cancelled) return false;
    serviceRotated();
  }
  return !ctx.done();
}

bool FileTailer::waitForCreate(const core::Context& ctx) {
  auto& l = listener(ctx);
  if (!l.watchPath(dir_, base_)) return pause(ctx, std::chrono::seconds(5));
  for (;;) {
    const auto timer = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    FileWatcher::Events ev;
    do {
      ev = l.wait(ctx, waitUntil(timer));
      if (ev.cancelled) return false;
      serviceRotated();
    } while (!ev.created && !ev.overflow && std::chrono::steady_clock::now() < timer);
    struct stat sb {};
    if (ev.created || ::stat(path_.c_str(), &sb) == 0) return true;
  }
}

void FileTailer::handOn(OpenFile& f, std::string_view text, int64_t start) {
  // copytruncate can leave a run of NUL bytes where the writer's old offset was: not log text.
  const size_t first = text.find_first_not_of('\0');
  if (first == std::string_view::npos && !text.empty()) return;
  text.remove_prefix(first == std::string_view::npos ? 0 : first);
  RawLine& raw = pending_.emplace_back();
  raw.SourceName = "file";
  raw.FilePath = path_;
  raw.Message.assign(text);
  raw.ReadAt = readAt_;
  raw.origin = {f.source, start};
  // In groups: one hold of the collector's lock for many lines, but never many lines in memory.
  if (pending_.size() >= 256) deliver();
}

void FileTailer::deliver() {
  if (pending_.empty()) return;
  sink_.handle(pending_);
  pending_.clear();
}

void FileTailer::handOnPartial(OpenFile& f) {
  if (f.partial.empty()) return;
  handOn(f, f.partial, f.offset);
  deliver();
  f.offset += int64_t(f.partial.size());
  f.partial.clear();
}

void FileTailer::handOnPieces(OpenFile& f, std::string_view& text, size_t keep) {
  while (f.partial.size() + text.size() > keep) {
    const size_t take = kMaxLinePiece - f.partial.size();
    f.partial.append(text.substr(0, take));
    text.remove_prefix(take);
    handOnPartial(f);
  }
}

void FileTailer::consume(OpenFile& f, std::string_view data) {
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      if (f.partial.empty()) f.partialAt = readAt_;
      // A line without end is handed on in pieces, so memory stays bounded.
      handOnPieces(f, data, kMaxLinePiece - 1);
      f.partial.append(data);
      break;
    }
    std::string_view line = data.substr(0, nl);
    // Also the end of a long line read together with its newline.
    handOnPieces(f, line, kMaxLinePiece);
    const int64_t start = f.offset;
    const int64_t length = int64_t(f.partial.size() + line.size() + 1);
    if (!f.partial.empty()) {
      f.partial.append(line);
      line = f.partial;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    handOn(f, line, start);
    f.offset += length;
    f.partial.clear();
    data.remove_prefix(nl + 1);
  }
  deliver();
}

bool FileTailer::readToEnd(OpenFile& f) {
  static thread_local std::string buf;
  buf.resize(kReadChunk);
  bool any = false;
  for (;;) {
    const ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    readAt_ = Time::now();
    consume(f, std::string_view(buf.data(), size_t(n)));
  }
  return any;
}

bool FileTailer::drain() {
  if (cur_.fd < 0) return true;
  struct stat sb {};
  const bool found = ::stat(path_.c_str(), &sb) == 0;
  const bool replaced = !found || uint64_t(sb.st_ino) != cur_.inode;
  if (!replaced && int64_t(sb.st_size) < cur_.offset + int64_t(cur_.partial.size())) {
    // Truncated in place (copytruncate, or truncation to zero): what is there now is new.
    handOnPartial(cur_);
    ::lseek(cur_.fd, 0, SEEK_SET);
    cur_.offset = 0;
  }
  readToEnd(cur_);
  if (replaced) retire();
  return replaced;
}

void FileTailer::retire() {
  // The position reached in the file at the path is recorded before the file is let go of.
  recordCheckpoint();
  // One rotated file at a time: an earlier one, rotated again, is read to its end now.
  serviceRotated(true);
  rotated_.fd = std::exchange(cur_.fd, -1);
  rotated_.offset = cur_.offset;
  rotated_.inode = cur_.inode;
  rotated_.partial = std::move(cur_.partial);
  rotated_.partialAt = cur_.partialAt;
  cur_.partial.clear();
  rotatedActiveAt_ = std::chrono::steady_clock::now();
  // Without a watch (no /proc), the rotated file is still read at every wake and checkpoint tick.
  if (listener_) (void)listener_->watchFile(rotated_.fd);
}

void FileTailer::serviceRotated(bool release) {
  if (rotated_.fd < 0) return;
  if (readToEnd(rotated_)) rotatedActiveAt_ = std::chrono::steady_clock::now();
  if (!release && std::chrono::steady_clock::now() - rotatedActiveAt_ < kRotatedQuietPeriod) return;
  handOnPartial(rotated_);
  if (listener_) listener_->unwatchFile();
  rotated_.close();
}

void FileTailer::recordCheckpoint() {
  if (cur_.fd < 0) return;
  if (!cur_.partial.empty() && Time::now() - cur_.partialAt >= kPartialLineWait) {
    readAt_ = Time::now();
    handOnPartial(cur_);
  }
  int64_t safe = cur_.offset;
  if (sink_.heldFrom) {
    if (auto held = sink_.heldFrom(*cur_.source); held && *held < safe) safe = *held;
  }
  checkpoint_->SetFileCheckpoint(path_, cur_.inode, safe);
  (void)checkpoint_->Save();
}

core::Status FileTailer::watch(const core::Context& ctx) {
  auto& l = listener(ctx);
  if (auto st = l.watchPath(dir_, base_); !st) return st;
  // What was written before the watch began (since the checkpoint, or while the tailer was away)
  // is read now rather than at some later write.
  if (drain()) return {};
  auto nextTick = std::chrono::steady_clock::now() + kCheckpointInterval;
  for (;;) {
    auto ev = l.wait(ctx, waitUntil(nextTick));
    if (ev.cancelled) return {};
    if ((ev.path || ev.overflow) && drain()) return {};
    serviceRotated();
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
      if (openErrno_ == ENOENT) {
        if (!waitForCreate(ctx)) return;
        appeared = true;
        continue;
      }
      runtime::Error("file_tailer_open_failed", st.error(), Json{{"path", path_}});
      if (!pause(ctx, delay)) return;
      delay = std::min<std::chrono::nanoseconds>(delay * 2, std::chrono::seconds(30));
      continue;
    }
    delay = std::chrono::seconds(1);
    if (auto st = watch(ctx); !st) runtime::Error("file_tailer_watch_failed", st.error(), Json{{"path", path_}});
    // Also at a stop, so that the next start does not send the last lines again.
    recordCheckpoint();
    if (ctx.done()) return;
    closeFile();
    // After a rotation the new file is one the tailer did not know at start: read from its start.
    appeared = true;
    if (!pause(ctx, std::chrono::seconds(1))) return;
  }
}

}  // namespace tamro::logs
