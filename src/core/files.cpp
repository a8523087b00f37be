/*
 * Reads, writes and creates files with bounds on size and with durable replacement. read_bounded
 * is the single reader behind the three public read calls. It opens without blocking, checks the
 * descriptor's type, owner and size, then reads in chunks and enforces the byte limit again.
 * write_file_atomic writes a hidden temporary file beside the target through write_all, syncs it,
 * renames it over the target, and syncs the directory given by parent_dir. make_dirs creates a
 * path parent-first, and filesystemUsagePercent reports how full a file system is.
 */
#include "core/files.h"

#include "core/fd.h"

#include <sys/statfs.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <string>

namespace tamro::core {
namespace {

Result<std::optional<std::string>> read_bounded(const std::string& path, size_t max_bytes, bool follow_links,
                                                bool own, bool missing_ok) {
  // O_NONBLOCK keeps an open of a FIFO from waiting for a writer, and fstat below then refuses it;
  // without follow_links, O_NOFOLLOW makes a symbolic link as the last element fail to open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    const int err = errno;
    // Only a missing file with missing_ok gives an empty optional; every other success fills it,
    // which is why the two wrappers below dereference twice.
    if (missing_ok && err == ENOENT) return std::optional<std::string>();
    return fail(os_error("open", path, err));
  }
  const UniqueFd owner(fd);
  const auto refuse = [&](const std::string& why) { return fail(Error("read " + path + ": " + why)); };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (own && st.st_uid != ::geteuid()) return refuse("owned by uid " + std::to_string(st.st_uid));
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<uintmax_t>(st.st_size) > max_bytes) return refuse(too_large);
  // The size is only a hint: the file may grow while it is read, and /proc files report 0.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(errno_text(errno));
    }
    if (n == 0) break;
    // out.size() never exceeds max_bytes here, so the subtraction cannot wrap; with a limit of 10
    // and 8 bytes read, a chunk of 3 is refused.
    if (static_cast<size_t>(n) > max_bytes - out.size()) return refuse(too_large);
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace

Result<std::string> read_regular_file(const std::string& path, size_t max_bytes, bool follow_links) {
  auto r = read_bounded(path, max_bytes, follow_links, false, false);
  if (!r) return fail(r.error());
  return std::move(**r);
}

Result<std::string> read_own_file(const std::string& path, size_t max_bytes) {
  auto r = read_bounded(path, max_bytes, false, true, false);
  if (!r) return fail(r.error());
  return std::move(**r);
}

Result<std::optional<std::string>> read_own_file_if_exists(const std::string& path, size_t max_bytes) {
  return read_bounded(path, max_bytes, false, true, true);
}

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
  // Example: "a/b/c/" is trimmed to "a/b/c" and first makes "a/b", which first makes "a"; for "/x"
  // the slash is at 0, so no parent is made.
  const auto slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = make_dirs(trimmed.substr(0, slash), mode); !st2) return st2;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    const int err = errno;
    // EEXIST is accepted only when a directory now exists there, as when another process created
    // it between the stat and the mkdir.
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
      // Returns the errno of the failed write, or 0; short writes continue with the remaining
      // bytes.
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
  // Each failure from here through the rename unlinks the temporary file before returning.
  if (const int err = write_all(fd, data); err != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error("write", tmp, err));
  }
  // Syncing before the rename means the name is switched only to contents already on disk; the
  // directory sync after it records the rename.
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
  // Example: "//a/./b/" cleans to "a/b" and returns "/a"; "file" returns "." and "/file" returns
  // "/".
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

Result<double> filesystemUsagePercent(const std::string& path) {
  struct statfs st{};
  if (::statfs(path.c_str(), &st) != 0) return fail("statfs " + path + ": " + errno_text(errno));
  double bsize = static_cast<double>(st.f_bsize);
  // f_bavail is what unprivileged users may still use, so reserved blocks count as used: 1000
  // blocks with 250 available gives 75; no blocks gives 0 rather than a division by zero.
  double total = static_cast<double>(st.f_blocks) * bsize;
  if (total == 0) return 0.0;
  return (total - static_cast<double>(st.f_bavail) * bsize) / total * 100;
}

}  // namespace tamro::core
