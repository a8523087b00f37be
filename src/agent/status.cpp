/*
 * Builds the text -status prints, one block per place the agent keeps on disk. Each block holds
 * three lines: a label, the path, and a description of what is there. Descriptions come from lstat
 * and from a directory walk that opens with O_NOFOLLOW and stats with AT_SYMLINK_NOFOLLOW, so
 * links are never followed. An error becomes the text of its block instead of ending the report,
 * so one unreadable place does not hide the others.
 */
#include "agent/status.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/error.h"
#include "core/fd.h"
#include "runtime/state_file.h"

namespace tamro::agent {
namespace {

// Divides by 1024 until the value drops below 1024 or reaches TiB: 1536 gives "1.5 KiB", 5 gives
// "5 B" with no decimals, and 3 PiB stays "3072.0 TiB".
std::string humanBytes(int64_t n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = double(n);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

// Truncates to whole seconds, then to the unit below twice its size: 90 s is "90s ago", 5400 s is
// "90m ago", 7200 s is "2h ago", 200000 s is "2d ago".
std::string age(core::Time then, core::Time now) {
  const int64_t s = (now - then).count() / 1000000000;
  char buf[64];
  if (s < 0) return "in the future";
  if (s < 120) std::snprintf(buf, sizeof buf, "%llds ago", (long long)s);
  else if (s < 7200) std::snprintf(buf, sizeof buf, "%lldm ago", (long long)(s / 60));
  else if (s < 172800) std::snprintf(buf, sizeof buf, "%lldh ago", (long long)(s / 3600));
  else std::snprintf(buf, sizeof buf, "%lldd ago", (long long)(s / 86400));
  return buf;
}

std::string when(core::Time t, core::Time now) { return t.rfc3339() + " (" + age(t, now) + ")"; }

// Keeps the nanoseconds of the modification time, not just the seconds.
core::Time modified(const struct stat& st) { return core::Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

// The regular files of a directory whose names end with `suffix`: how many, their bytes, the oldest.
struct Files {
  int64_t count = 0;
  int64_t bytes = 0;
  core::Time oldest;
};

// Opening with O_NOFOLLOW and O_DIRECTORY makes a link or non-directory fail with an error.
// fdopendir takes over the descriptor only on success, so it is released only after that; closedir
// then closes it.
core::Result<Files> filesIn(const std::string& dir, std::string_view suffix) {
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return core::fail(core::os_error("open", dir, errno));
  DIR* d = ::fdopendir(fd.get());
  if (!d) return core::fail(core::os_error("open", dir, errno));
  fd.release();
  Files out;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.ends_with(suffix)) continue;
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a link to a file is seen as a link, not as a regular file, and is
    // skipped like subdirectories.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ++out.count;
    out.bytes += st.st_size;
    // The zero time means no file seen yet, so the first match always sets `oldest`; with no
    // matches it stays zero.
    if (out.oldest.is_zero() || modified(st).before(out.oldest)) out.oldest = modified(st);
  }
  ::closedir(d);
  return out;
}

std::string describeFiles(const std::string& dir, std::string_view suffix, std::string_view noun, core::Time now) {
  auto f = filesIn(dir, suffix);
  if (!f) return f.error().message();
  std::string out = std::to_string(f->count) + " " + std::string(noun) + ", " + humanBytes(f->bytes);
  // Without files there is no oldest time to show.
  if (f->count > 0) out += ", oldest " + when(f->oldest, now);
  return out;
}

std::string describeFile(const std::string& path, core::Time now) {
  struct stat st {};
  // A missing file is expected before the first write, so ENOENT reads "none yet" instead of an
  // error.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? "none yet" : core::os_error("stat", path, errno).message();
  // lstat reports a link as itself, so a link here is described as not a regular file.
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  return humanBytes(st.st_size) + ", written " + when(modified(st), now);
}

void line(std::string& out, std::string_view what, const std::string& where, const std::string& text) {
  out += std::string(what) + "\n  " + where + "\n  " + text + "\n";
}

}  // namespace

std::string statusText(const config::Config& cfg, core::Time now) {
  std::string out;
  // A disabled spool is described without reading its directory.
  line(out, "payload spool", cfg.spool.path,
       cfg.spool.enabled ? describeFiles(cfg.spool.path, ".json", "items", now) : "off (spool.enabled is false)");
  const std::string segments = cfg.logs.spool.dir + "/segments";
  line(out, "log spool", segments, describeFiles(segments, ".jsonl", "segments", now));
  const std::string checkpoint = cfg.logs.spool.dir + "/checkpoint.json";
  line(out, "log checkpoints", checkpoint, describeFile(checkpoint, now));

  const std::string state = runtime::StatePath(cfg.spool.path);
  std::string stateText = describeFile(state, now);
  // A state file that fails to load adds nothing beyond its size and time; the reset time is added
  // only when one was recorded.
  if (auto loaded = runtime::Load(state); loaded && !loaded->last_reset_failed_at.is_zero())
    stateText += "; last automatic reset-failed " + when(loaded->last_reset_failed_at, now);
  line(out, "systemd state", state, stateText);

  line(out, "cached policy", cfg.remote_policy.cache_file,
       cfg.remote_policy.cache_file.empty() ? "none (no cache file)" : describeFile(cfg.remote_policy.cache_file, now));
  return out;
}

}  // namespace tamro::agent
