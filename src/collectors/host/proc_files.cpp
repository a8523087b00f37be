/*
 * Reads /proc and sysfs files into a reused string buffer, either with a fresh open each time or
 * through KeptFiles, which holds descriptors open across collection cycles and re-reads them from
 * offset 0. readFd is the core loop that every read path ends in, and its ReadMode decides when a
 * read may stop early. KeptFiles guards its map with one mutex, and sweep closes the entries that
 * were not read since the previous sweep. The field splitters and number parsers work on
 * string_views without allocating.
 */
#include "collectors/host/proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "core/json.h"

namespace tamro::collectors {

namespace {

// Retries while the call is interrupted; on failure it returns a negative value and leaves errno
// for the caller to report.
int openRead(int dirfd, const char* path) {
  int fd;
  do {
    fd = ::openat(dirfd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// Capacity starts at 4096 and doubles whenever less than 1024 bytes are free. Worked example for a
// 5000-byte file: the first pread fills 4096 of 4096, the buffer grows to 8192, and the next pread
// returns 904. Whole mode then needs one more pread that returns 0, while Record mode stops at
// once because 904 < 4096.
int readFd(int fd, std::string& buf, ReadMode mode) {
  buf.clear();
  if (buf.capacity() < 4096) buf.reserve(4096);
  for (;;) {
    std::size_t used = buf.size();
    if (buf.capacity() - used < 1024) buf.reserve(buf.capacity() * 2);
    std::size_t space = buf.capacity() - used;
    ssize_t n = 0;
    int err = 0;
    // Grows without zero-filling: only the bytes read become part of the string.
    buf.resize_and_overwrite(used + space, [&](char* p, std::size_t) {
      // Reading at offset `used` continues where the previous chunk ended and does not depend on
      // the descriptor's file position.
      n = ::pread(fd, p + used, space, static_cast<off_t>(used));
      if (n < 0) err = errno;
      // A failed read adds nothing, so the string keeps exactly the bytes read so far.
      return used + static_cast<std::size_t>(n > 0 ? n : 0);
    });
    if (n < 0) {
      if (err == EINTR) continue;
      return err;
    }
    if (n == 0) return 0;
    // A single-record file hands over all it has in the first read that has room for it.
    if (mode == ReadMode::Record && static_cast<std::size_t>(n) < space) return 0;
    // Only the newly read chunk is searched, and the buffer may hold text past the first line.
    if (mode == ReadMode::FirstLine &&
        std::string_view(buf.data() + used, static_cast<std::size_t>(n)).find('\n') != std::string_view::npos)
      return 0;
  }
}

KeptFiles::~KeptFiles() {
  for (auto& [path, e] : files_) ::close(e.fd);
}

// The lock is held across the I/O itself, so concurrent readers of different paths take turns.
int KeptFiles::read(const std::string& path, std::string& buf, ReadMode mode) {
  std::lock_guard lock(mu_);
  if (auto it = files_.find(path); it != files_.end()) {
    int err = readFd(it->second.fd, buf, mode);
    // Any other error is returned with the entry kept and marked used. Only a vanished object
    // causes the file to be reopened.
    if (err != ENODEV && err != ESTALE) {
      it->second.used = true;
      return err;
    }
    ::close(it->second.fd);
    files_.erase(it);
  }
  int fd = openRead(AT_FDCWD, path.c_str());
  if (fd < 0) return errno;
  int err = readFd(fd, buf, mode);
  // A file that opens but does not read (the speed of a link that is down) is kept all the same:
  // it is asked again next cycle.
  if (files_.size() < kMaxKept) {
    files_.emplace(path, Entry{fd, true});
  } else {
    ::close(fd);
  }
  return err;
}

// Mark and sweep: each sweep clears the flags, so an entry must be read between two sweeps to stay
// open.
void KeptFiles::sweep() {
  std::lock_guard lock(mu_);
  for (auto it = files_.begin(); it != files_.end();) {
    if (it->second.used) {
      it->second.used = false;
      ++it;
    } else {
      ::close(it->second.fd);
      it = files_.erase(it);
    }
  }
}

std::size_t KeptFiles::open_files() const {
  std::lock_guard lock(mu_);
  return files_.size();
}

int readHostFile(const HostPaths& paths, const std::string& path, std::string& buf, ReadMode mode) {
  if (paths.kept) return paths.kept->read(path, buf, mode);
  return readFileAt(AT_FDCWD, path.c_str(), buf, mode);
}

// buf is emptied even when the open fails.
int readFileAt(int dirfd, const char* path, std::string& buf, ReadMode mode) {
  buf.clear();
  int fd = openRead(dirfd, path);
  if (fd < 0) return errno;
  int err = readFd(fd, buf, mode);
  ::close(fd);
  return err;
}

int readFile(const std::string& path, std::string& buf) { return readFileAt(AT_FDCWD, path.c_str(), buf); }

core::Error openError(std::string_view path, int err) {
  return core::os_error("open", path, err);
}

std::size_t splitFields(std::string_view text, std::string_view* out, std::size_t max) {
  FieldIter it(text);
  std::size_t n = 0;
  while (n < max) {
    auto f = it.next();
    if (!f) break;
    out[n++] = *f;
  }
  return n;
}

std::size_t countFields(std::string_view text) {
  FieldIter it(text);
  std::size_t n = 0;
  while (it.next()) ++n;
  return n;
}

// std::from_chars rejects a leading '+', so exactly one is stripped here. "++1" and "+-1" are
// refused.
std::optional<double> parseNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text such as "12abc" makes the whole field invalid.
  if (p != s.data() + s.size()) return std::nullopt;
  // A value out of double's range also yields nullopt.
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// Only one leading '+' is stripped before from_chars. Trailing characters or overflow give
// nullopt.
std::optional<long long> parseInteger(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

core::Error numberError(std::string_view s) { return core::Error("invalid number " + core::quote(s)); }

}  // namespace tamro::collectors
