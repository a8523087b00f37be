#include "logs/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/fd.h"
#include "core/files.h"
#include "runtime/log.h"
#include "logs/json_line.h"

namespace tamro::logs {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr size_t kWriteChunk = 64 * 1024;
// A segment larger than this is not kept in memory once written.
constexpr size_t kKeepSegmentBytes = 1 << 20;
// Closed segments kept in memory at once (a backend outage leaves the rest to be read from disk):
// two of the largest size, with room for the entry that closed each.
constexpr size_t kKeptBytes = 2 * size_t(kBatchSegmentBytes) + (64 << 10);

std::string_view baseName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

int64_t mib(int64_t n) { return n > INT64_MAX / kMiB ? INT64_MAX : n * kMiB; }

// Every file whose extension is ".jsonl" is a finished segment, also one that a tool or an older
// run put there under another name.
bool isSegmentName(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == ".jsonl";
}

std::vector<std::string> listNames(const std::string& dir, core::Status& st) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    st = core::fail(core::os_error("open", dir, errno));
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// The entries of one segment file, appended to `into` (see Batch). Errors: open or read failures, and
// a file over maxBytes (not one this spool wrote: it would make one unbounded batch).
core::Status readSegment(const std::string& path, int64_t maxBytes, Batch& into) {
  const core::UniqueFd owner(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  const int fd = owner.get();
  if (fd < 0) return core::fail(core::os_error("open", path, errno));
  struct stat sb {};
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_uid != ::geteuid())
    return core::fail("read " + path + ": not a regular file of the agent");
  if (sb.st_size > maxBytes)
    return core::fail("read " + path + ": " + std::to_string(sb.st_size) + " bytes, more than a segment holds");
  std::string buf;  // a line that spans two reads
  bool skipping = false;  // inside a line that is over the limit
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    if (!isJsonObjectLine(line)) {
      ++into.skipped;
      return;
    }
    if (into.count) into.entries += ',';
    into.entries += line;
    into.ends.push_back(into.entries.size());
    ++into.count;
  };
  char chunk[256 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(core::os_error("read", path, errno));
    if (n == 0) break;
    std::string_view data(chunk, size_t(n));
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      const std::string_view piece = data.substr(0, nl);
      if (skipping) {
        if (nl != std::string_view::npos) skipping = false;
      } else if (buf.size() + piece.size() > kMaxSpoolLine) {
        ++into.skipped;
        buf.clear();
        skipping = nl == std::string_view::npos;
      } else if (nl == std::string_view::npos) {
        buf += piece;
      } else if (buf.empty()) {
        take(piece);
      } else {
        buf += piece;
        take(buf);
        buf.clear();
      }
      data = nl == std::string_view::npos ? std::string_view{} : data.substr(nl + 1);
    }
  }
  if (!skipping && !buf.empty()) take(buf);
  return {};
}

}  // namespace

Spool::Spool(std::string dir, int64_t maxBytes, int64_t segmentBytes, int64_t closeBytes)
    : dir_(std::move(dir)),
      maxBytes_(maxBytes),
      segmentBytes_(std::min(segmentBytes > 0 ? segmentBytes : INT64_MAX, closeBytes > 0 ? closeBytes : kBatchSegmentBytes)),
      // Segments end at the segment size, give or take the last chunk; older runs may have used a
      // larger size, so the read limit leaves room above both.
      maxSegmentRead_(std::max<int64_t>(segmentBytes > INT64_MAX / 4 ? INT64_MAX : 4 * segmentBytes, 64 * kMiB)) {}

Spool::~Spool() {
  // What only memory holds goes to disk: shipped at the next start.
  Persist();
  if (activeFd_ >= 0) ::close(activeFd_);
}

core::Result<std::unique_ptr<Spool>> Spool::newSpool(const std::string& dir, int64_t maxMB, int64_t segmentMB,
                                                     int64_t closeBytes) {
  const std::string segments = dir + "/segments";
  if (auto st = core::make_dirs(segments, 0700); !st) return core::fail(st.error().wrap("create log spool dir"));
  std::unique_ptr<Spool> s(new Spool(segments, mib(maxMB), mib(segmentMB), closeBytes));
  core::Status st;
  for (const auto& name : listNames(segments, st)) {
    // Left open by a run that ended without closing it: its events would otherwise never be sent.
    if (name.starts_with("segment-") && name.ends_with(".jsonl.open")) {
      const std::string from = segments + "/" + name;
      ::rename(from.c_str(), from.substr(0, from.size() - 5).c_str());
    }
  }
  s->totalBytes_ = s->diskUsage();
  return s;
}

int64_t Spool::diskUsage() const {
  core::Status st;
  int64_t total = 0;
  for (const auto& name : listNames(dir_, st)) {
    // Only what a batch can take and let go counts: anything else (a core dump, another user's or an
    // oversized file) would hold the limit for ever and silence every ordinary event.
    if (!isSegmentName(name)) continue;
    struct stat sb {};
    if (::lstat((dir_ + "/" + name).c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_uid == ::geteuid() &&
        sb.st_size <= maxSegmentRead_) {
      total += sb.st_size;
    }
  }
  return total;
}

void Spool::startSegment() {
  // Names sort in creation order, also when two segments start within one clock tick.
  int64_t ns = Time::now().unix_nano();
  if (ns <= lastSegmentNano_) ns = lastSegmentNano_ + 1;
  lastSegmentNano_ = ns;
  activeName_ = "segment-" + std::to_string(ns) + ".jsonl";
  activeBytes_ = activeEvents_ = diskBytes_ = 0;
  // Room for a whole segment at once, so that a kept copy does not carry the slack of a doubled
  // buffer.
  kept_ = true;
  buffer_.clear();
  written_ = 0;
  buffer_.reserve(std::min(size_t(segmentBytes_), kKeepSegmentBytes) + kWriteChunk);
}

void Spool::writeActive() {
  if (buffer_.size() == written_) return;
  const std::string_view pending = std::string_view(buffer_).substr(written_);
  int err = 0;
  if (activeFd_ < 0) {
    const std::string path = dir_ + "/" + activeName_ + ".open";
    activeFd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (activeFd_ < 0) err = errno;
  }
  if (err == 0) err = core::write_all(activeFd_, pending);
  if (err == 0) {
    diskBytes_ += int64_t(pending.size());
    written_ = buffer_.size();
    unwrittenEvents_ = 0;
  } else {
    // The events are lost; whatever part reached the file is cut off again, so that the segment
    // ends with a whole line.
    lost_ += size_t(unwrittenEvents_);
    totalBytes_ -= int64_t(pending.size());
    activeBytes_ -= int64_t(pending.size());
    activeEvents_ -= unwrittenEvents_;
    unwrittenEvents_ = 0;
    buffer_.resize(written_);
    if (activeFd_ >= 0 && ::ftruncate(activeFd_, diskBytes_) != 0) closeActiveSegment();
  }
  if (!kept_) {
    buffer_.clear();
    written_ = 0;
  }
}

void Spool::closeActiveSegment() {
  if (activeName_.empty()) return;
  const bool inMemoryOnly = activeFd_ < 0;
  const size_t size = buffer_.size();
  const bool keep = kept_ && activeEvents_ > 0 && keptBytes_ + size <= kKeptBytes;
  bool onDisk = false;
  if (!keep || !inMemoryOnly) {
    writeActive();
    if (activeFd_ >= 0) {
      ::close(activeFd_);
      activeFd_ = -1;
      const std::string path = dir_ + "/" + activeName_;
      onDisk = ::rename((path + ".open").c_str(), path.c_str()) == 0;
    }
  }
  if (keep && (inMemoryOnly || (onDisk && written_ == size))) {
    keptSegments_.push_back({activeName_, std::make_shared<const std::string>(std::move(buffer_)),
                             size_t(activeEvents_), onDisk});
    keptBytes_ += size;
    buffer_ = std::string();
  }
  activeName_.clear();
  buffer_.clear();
  written_ = 0;
  unwrittenEvents_ = 0;
  activeBytes_ = activeEvents_ = diskBytes_ = 0;
  segmentWaiting_ = true;
}

bool Spool::writeKept(KeptSegment& k) {
  const std::string path = dir_ + "/" + k.name;
  const std::string open = path + ".open";
  int err = 0;
  {
    const core::UniqueFd fd(::open(open.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    err = fd ? core::write_all(fd.get(), *k.lines) : errno;
  }
  if (err == 0 && ::rename(open.c_str(), path.c_str()) != 0) err = errno;
  if (err == 0) {
    k.onDisk = true;
    return true;
  }
  ::unlink(open.c_str());
  lost_ += k.count;
  totalBytes_ -= int64_t(k.lines->size());
  keptBytes_ -= k.lines->size();
  return false;
}

bool Spool::Write(bool highPriority, const LogEvent& e) {
  std::lock_guard lock(mu_);
  const int64_t held = totalBytes_;
  if (maxBytes_ > 0 && held >= maxBytes_) {
    if (!highPriority) {
      reportFull(false, held);
      return false;
    }
    // Severe events may pass the limit, but not without end: a crash loop during an outage would
    // otherwise fill the disk.
    if (held >= (maxBytes_ > INT64_MAX / 2 ? INT64_MAX : 2 * maxBytes_)) {
      reportFull(true, held);
      return false;
    }
  }
  if (activeName_.empty()) startSegment();
  const size_t before = buffer_.size();
  AppendEntry(buffer_, e);
  buffer_ += '\n';
  const auto size = int64_t(buffer_.size() - before);
  totalBytes_ += size;
  activeBytes_ += size;
  activeEvents_ += 1;
  unwrittenEvents_ += 1;
  if (kept_ && buffer_.size() > kKeepSegmentBytes) {
    // Too large to keep: written out, and read back from disk when it is sent.
    kept_ = false;
    writeActive();
  } else if (!kept_ && buffer_.size() - written_ >= kWriteChunk) {
    writeActive();
  }
  if (activeBytes_ >= segmentBytes_) closeActiveSegment();
  return true;
}

void Spool::reportFull(bool ceiling, int64_t held) {
  fullDrops_ += 1;
  const auto now = steadyNow();
  if (fullReportedAt_ && now - *fullReportedAt_ < std::chrono::minutes(1)) return;
  fullReportedAt_ = now;
  runtime::Error("log_spool_full",
              core::Error(ceiling ? "log spool holds twice its size limit; events are dropped"
                                  : "log spool is at its size limit; events below err are dropped"),
              Json{{"dropped", std::exchange(fullDrops_, 0)}, {"limit_bytes", maxBytes_}, {"spool_bytes", held}});
}

size_t Spool::Persist() {
  std::lock_guard lock(mu_);
  if (!activeName_.empty()) writeActive();
  std::erase_if(keptSegments_, [&](KeptSegment& k) { return !k.onDisk && !writeKept(k); });
  return std::exchange(lost_, 0);
}

bool Spool::memoryFull() {
  std::lock_guard lock(mu_);
  return keptBytes_ + size_t(segmentBytes_) > kKeptBytes;
}

size_t Spool::takeLost() {
  std::lock_guard lock(mu_);
  return std::exchange(lost_, 0);
}

core::Status Spool::NextBatch(int64_t maxEvents, Batch& b, bool closeActive) {
  const size_t limit = maxEvents < 1 ? 500 : size_t(maxEvents);
  std::vector<std::string> kept;
  {
    std::lock_guard lock(mu_);
    if (closeActive && activeEvents_ > 0) closeActiveSegment();
    segmentWaiting_ = false;
    for (const auto& k : keptSegments_) kept.push_back(k.name);
  }
  core::Status st;
  std::vector<std::string> names = listNames(dir_, st);
  if (!st) return core::fail(st.error());
  std::erase_if(names, [](const std::string& n) { return !isSegmentName(n); });
  // The segments only memory holds are taken in their place among the files.
  names.insert(names.end(), kept.begin(), kept.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  b.count = b.skipped = 0;
  b.paths.clear();
  b.ends.clear();
  b.segmentEnds.clear();
  for (const auto& name : names) {
    if (b.count >= limit) break;
    const std::string path = dir_ + "/" + name;
    if (appendKept(name, b)) {
      b.paths.push_back(path);
      b.segmentEnds.push_back(b.count);
      continue;
    }
    const size_t size = b.entries.size(), count = b.count, skipped = b.skipped;
    if (!readSegment(path, maxSegmentRead_, b)) {
      // Left where it is; the others still go.
      b.entries.resize(size);
      b.count = count;
      b.skipped = skipped;
      b.ends.resize(count);
      continue;
    }
    b.paths.push_back(path);
    b.segmentEnds.push_back(b.count);
  }
  return {};
}

bool Spool::appendKept(const std::string& name, Batch& b) {
  std::shared_ptr<const std::string> lines;
  size_t count = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& k : keptSegments_) {
      if (k.name == name) {
        lines = k.lines;
        count = k.count;
        break;
      }
    }
  }
  if (!lines) return false;
  // Its lines as the list's items: each newline becomes the comma between two entries (a JSON text
  // holds no raw newline).
  if (b.count) b.entries += ',';
  const size_t from = b.entries.size();
  // Exactly (the buffer is kept from batch to batch; doubling would leave it twice the size).
  if (b.entries.capacity() < from + lines->size() + 2) b.entries.reserve(from + lines->size() + 2);
  b.entries.append(*lines, 0, lines->size() - 1);
  char* p = b.entries.data() + from;
  char* const end = b.entries.data() + b.entries.size();
  while ((p = static_cast<char*>(std::memchr(p, '\n', size_t(end - p))))) {
    b.ends.push_back(size_t(p - b.entries.data()));
    *p++ = ',';
  }
  b.ends.push_back(b.entries.size());
  b.count += count;
  return true;
}

void Spool::Acknowledge(const Batch& b) { Acknowledge(std::span<const std::string>(b.paths)); }

void Spool::Acknowledge(std::span<const std::string> paths) {
  std::lock_guard lock(mu_);
  for (const auto& path : paths) {
    auto k = std::find_if(keptSegments_.begin(), keptSegments_.end(),
                          [&](const KeptSegment& s) { return s.name == baseName(path); });
    if (k != keptSegments_.end()) {
      totalBytes_ -= int64_t(k->lines->size());
      keptBytes_ -= k->lines->size();
      const bool onDisk = k->onDisk;
      keptSegments_.erase(k);
      if (!onDisk) continue;
    } else {
      struct stat sb {};
      if (::lstat(path.c_str(), &sb) == 0) totalBytes_ -= sb.st_size;
    }
    ::unlink(path.c_str());
  }
  if (totalBytes_ < 0) totalBytes_ = 0;
  // Under the limit again: the next refusal starts a new run and is reported at once.
  if (maxBytes_ <= 0 || totalBytes_ < maxBytes_) {
    fullReportedAt_.reset();
    fullDrops_ = 0;
  }
}

std::pair<int64_t, double> Spool::Usage() {
  std::lock_guard lock(mu_);
  return {totalBytes_, maxBytes_ > 0 ? double(totalBytes_) / double(maxBytes_) * 100 : 0.0};
}

}  // namespace tamro::logs
