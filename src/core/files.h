// Small file helpers shared by everything that keeps state on disk (payload spool, state file,
// policy cache). Error texts read like "open /path: permission denied".
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tamro::core {

// Whole contents of a file that comes from outside (configuration): only a regular file is read,
// at most `max_bytes` of it, and opening never blocks (a FIFO or a device fails instead of
// hanging or streaming forever). With follow_links false a symbolic link as the last path
// element fails too. Errors: "open PATH: ...", "read PATH: not a regular file",
// "read PATH: larger than N bytes".
Result<std::string> read_regular_file(const std::string& path, size_t max_bytes, bool follow_links);

// A file of the agent's own directories (spool items, the policy cache, the state file), which
// anyone able to write there could have replaced: read like read_regular_file without following a
// link, and only when the effective user owns it ("read PATH: owned by uid N" otherwise).
Result<std::string> read_own_file(const std::string& path, size_t max_bytes);
// Same, but a missing file is an empty optional rather than an error.
Result<std::optional<std::string>> read_own_file_if_exists(const std::string& path, size_t max_bytes);

// mkdir -p: creates missing directories with `mode` (subject to the umask). An existing directory
// is success; an existing non-directory fails.
Status make_dirs(const std::string& path, mode_t mode);

// Replaces `path` with `data` so that a crash leaves either the old or the new contents, never a
// truncated file: the data goes to a temporary file beside it (created with `mode`), is synced and
// renamed over the target, and the directory is synced. The directory must exist.
Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode);

// Writes all of `data` to an open descriptor, retrying short writes and EINTR. Returns errno or 0.
int write_all(int fd, std::string_view data);

// fsync of a directory, so that a rename or new entry in it survives a crash. Best effort.
void sync_dir(const std::string& dir);

// Directory part of a path with the semantics of path cleaning: "/a/b" → "/a", "/a/b/" → "/a",
// "b" → ".", "/b" → "/".
std::string parent_dir(std::string_view path);

// Used space of the file system holding `path`, including the blocks reserved for root, in percent.
// Error: "statfs %s: %w".
Result<double> filesystemUsagePercent(const std::string& path);

}  // namespace tamro::core
