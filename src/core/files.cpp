#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdint>
#include <string>

namespace tamro::core {
namespace {

Error os_error(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + errno_text(err));
}

Result<std::optional<std::string>> read_impl(const std::string& path, bool missing_ok) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (missing_ok && err == ENOENT) return std::optional<std::string>();
    return fail(os_error("open", path, err));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(os_error("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Result<std::optional<std::string>> read_own_impl(const std::string& path, size_t max_bytes, bool missing_ok) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (missing_ok && err == ENOENT) return std::optional<std::string>();
    return fail(os_error("open", path, err));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error("open", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("open " + path + ": not a regular file"));
  if (st.st_uid != ::geteuid()) return fail(Error("open " + path + ": owned by uid " + std::to_string(st.st_uid)));
  const auto too_large = [&] { return Error("read " + path + ": larger than " + std::to_string(max_bytes) + " bytes"); };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return fail(too_large());
  // The size may change while it is read: never more than one byte past the bound is taken.
  std::string out(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > max_bytes) return fail(too_large());
      out.resize(std::min(max_bytes + 1, std::max<size_t>(out.size() * 2, 4096)));
    }
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max_bytes) return fail(too_large());
  out.resize(got);
  return std::optional<std::string>(std::move(out));
}

}  // namespace

Result<std::string> read_own_file(const std::string& path, size_t max_bytes) {
  auto r = read_own_impl(path, max_bytes, false);
  if (!r) return fail(r.error());
  return std::move(**r);
}

Result<std::optional<std::string>> read_own_file_if_exists(const std::string& path, size_t max_bytes) {
  return read_own_impl(path, max_bytes, true);
}

Result<std::string> read_file(const std::string& path) {
  auto r = read_impl(path, false);
  if (!r) return fail(r.error());
  return std::move(**r);
}

Result<std::optional<std::string>> read_file_if_exists(const std::string& path) { return read_impl(path, true); }

Status make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return fail("mkdir : " + errno_text(ENOENT));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(os_error("mkdir", path, ENOTDIR));
  }
  // Create the parents first, then this one; a concurrent creator is not an error.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = make_dirs(trimmed.substr(0, slash), mode); !st2) return st2;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(os_error("mkdir", path, err));
  }
  return {};
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void sync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  const std::string dir = parent_dir(path);
  const auto slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Hidden name beside the target: same file system, so the rename is atomic.
  const std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(os_error("open", tmp, errno));
  // The creation mode is filtered by the umask; the file gets exactly `mode`.
  ::fchmod(fd, mode);
  if (const int err = write_all(fd, data); err != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error("write", tmp, err));
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error("sync", tmp, err));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(Error("rename " + tmp + " " + path + ": " + errno_text(err)));
  }
  sync_dir(dir);
  return {};
}

std::string parent_dir(std::string_view path) {
  // Clean: collapse repeated slashes, drop "." elements and trailing slashes.
  const bool rooted = !path.empty() && path.front() == '/';
  std::string cleaned;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) {
      std::string_view elem = path.substr(i, j - i);
      if (elem != ".") {
        if (!cleaned.empty()) cleaned += '/';
        cleaned.append(elem);
      }
    }
    i = j;
  }
  const auto slash = cleaned.find_last_of('/');
  if (slash == std::string::npos) {
    if (rooted) return "/";
    return ".";
  }
  return (rooted ? "/" : "") + cleaned.substr(0, slash);
}

Result<std::string> read_regular_file(const std::string& path, size_t max_bytes, bool follow_links) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fail(Error("open " + path + ": " + errno_text(errno)));
  auto fail_closed = [&](std::string why) {
    ::close(fd);
    return fail(Error("read " + path + ": " + why));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_closed(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail_closed("not a regular file");
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<uintmax_t>(st.st_size) > max_bytes) return fail_closed(too_large);
  // The size is only a hint: the file may grow while it is read, and /proc files report 0.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_closed(errno_text(errno));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > max_bytes - out.size()) return fail_closed(too_large);
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tamro::core
