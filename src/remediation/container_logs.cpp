// Emptying oversized container logs without a race on their paths: every directory and file is opened
// relative to its opened parent and without following symbolic links, and the open file is truncated.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/fd.h"
#include "remediation/actions.h"

namespace tamro::remediation {
namespace {

// The names a "*" pattern would match in an opened directory (no hidden ones), sorted; those of
// `suffix` only when it is given.
std::vector<std::string> entries(int dirfd, std::string_view suffix) {
  std::vector<std::string> out;
  const int own = ::dup(dirfd);
  if (own < 0) return out;
  DIR* d = ::fdopendir(own);
  if (!d) {
    ::close(own);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.empty() || name.front() == '.' || !name.ends_with(suffix)) continue;
    out.emplace_back(name);
  }
  ::closedir(d);
  std::ranges::sort(out);
  return out;
}

}  // namespace

TruncateOutcome truncateContainerLogs(const std::string& containersDir, int64_t limitMB) {
  TruncateOutcome out;
  core::UniqueFd root(::open(containersDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    out.error = core::os_error("open", containersDir, errno);
    return out;
  }
  const int64_t limit = limitMB > 0 ? limitMB * 1048576 : 0;
  for (const auto& container : entries(root.get(), "")) {
    core::UniqueFd dir(::openat(root.get(), container.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) continue;  // a symbolic link, or not a directory
    for (const auto& name : entries(dir.get(), ".log")) {
      const std::string path = containersDir + "/" + container + "/" + name;
      // Non-blocking: a FIFO planted here must not hold the walk.
      core::UniqueFd f(::openat(dir.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (f.get() < 0) continue;  // a symbolic link (ELOOP), or no status to read
      struct stat st {};
      // A hard link would reach a file that lives elsewhere as well.
      if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
      if (limit > 0 && st.st_size <= limit) continue;
      int rc;
      while ((rc = ::ftruncate(f.get(), 0)) != 0 && errno == EINTR) {
      }
      if (rc != 0) {
        out.error = core::os_error("truncate", path, errno);
        return out;
      }
      ++out.truncated;
    }
  }
  return out;
}

}  // namespace tamro::remediation
