#include "backend/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <vector>

#include "core/files.h"

namespace tamro::backend {
namespace {

constexpr std::string_view kTempPrefix = ".tmp-";

bool is_temp_name(std::string_view name) { return name.starts_with(kTempPrefix); }

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// Names of the directory's entries (no contents), or the errno of opendir/readdir.
int list_dir(const std::string& dir, std::vector<DirEntry>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno;
  const int dfd = ::dirfd(d);
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  return err;
}

// Creation time of an item: the number in its name, else its modification time.
core::Time item_time(const std::string& dir, const std::string& name) {
  const auto stem = std::string_view(name).substr(0, name.size() - std::min<size_t>(name.size(), 5));
  if (name.ends_with(".json") && !stem.empty() && stem.size() <= 19 &&
      std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Nineteen digits may exceed the range: such a name is not one of ours, dated like any other.
    int64_t ns = 0;
    if (std::from_chars(stem.data(), stem.data() + stem.size(), ns).ec == std::errc())
      return core::Time::from_unix_nano(ns);
  }
  struct stat st {};
  if (::lstat((dir + "/" + name).c_str(), &st) != 0) return core::Time();
  return core::Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Moves `tmp` to `target` only when no entry of that name exists.
int rename_noreplace(const std::string& tmp, const std::string& target) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // File systems without RENAME_NOREPLACE: a hard link is just as exclusive.
  if (::link(tmp.c_str(), target.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

// Whether a failed send shows the backend unreachable or failing as a whole rather than refusing
// this one item. The request not being built or encoded at all is the item's own fault.
bool backendUnavailable(const core::Error& err) {
  if (const int code = err.status_code(); code != 0) return code == 429 || code < 400 || code > 499;
  const std::string& text = err.message();
  return !text.starts_with("build request: ") && !text.starts_with("marshal payload: ");
}

}  // namespace

Spool::Spool(std::string dir, int64_t max_size_mb, int64_t max_age_hours, Clock clock)
    : dir_(std::move(dir)),
      max_size_mb_(max_size_mb),
      max_age_hours_(max_age_hours),
      clock_(clock ? std::move(clock) : Clock([] { return core::Time::now(); })) {}

core::Result<int> Spool::Enqueue(const std::string& path, std::string_view document) {
  if (auto st = core::make_dirs(dir_, 0700); !st) return core::fail(st.error().wrap("create spool dir"));

  // Stored as the plain object it reads back as: records become maps with sorted keys.
  auto reparsed = core::parse_json(document);
  if (!reparsed) return core::fail(reparsed.error().wrap("normalize payload"));
  if (!reparsed->is_object() && !reparsed->is_null())
    return core::fail("normalize payload: json: cannot unmarshal " + std::string(reparsed->type_name()) + " into object");

  core::sort_keys_deep(*reparsed);
  core::Json item = core::Json::object();
  item["path"] = path;
  item["payload"] = std::move(*reparsed);
  item["created_at"] = clock_().rfc3339();
  auto text = core::encode_json(item);
  if (!text) return core::fail(text.error().wrap("marshal spool item"));
  // An item the replay would refuse to read is not written at all.
  if (text->size() > kMaxItemBytes)
    return core::fail("marshal spool item: larger than " + std::to_string(kMaxItemBytes) + " bytes");

  // Written in full and synced under a temporary name first.
  static std::atomic<uint64_t> counter{0};
  const std::string tmp = dir_ + "/" + std::string(kTempPrefix) + std::to_string(::getpid()) + "-" +
                          std::to_string(counter++) + "-" + std::to_string(core::Time::now().unix_nano());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(core::os_error("open", tmp, errno));
  ::fchmod(fd, 0600);
  int err = core::write_all(fd, *text);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return core::fail(core::os_error("write", tmp, err));
  }

  // The file's number comes from a second reading of the clock, which also dates the limits.
  const core::Time named_at = clock_();
  const int dropped = enforceLimits(text->size(), named_at);

  int64_t number = named_at.unix_nano();
  for (;;) {
    const std::string target = dir_ + "/" + std::to_string(number) + ".json";
    err = rename_noreplace(tmp, target);
    if (err == 0) break;
    if (err == EEXIST) {
      ++number;  // an item of the same clock tick is there already
      continue;
    }
    ::unlink(tmp.c_str());
    return core::fail(core::Error("rename " + tmp + " " + target + ": " + core::errno_text(err)));
  }
  core::sync_dir(dir_);
  return dropped;
}

core::Status Spool::CheckDir() const {
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return core::fail(core::os_error("stat", dir_, errno));
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return core::fail("spool dir " + dir_ + " is writable by other users (mode " + mode + ")");
  }
  if (st.st_uid != ::geteuid())
    return core::fail("spool dir " + dir_ + " is owned by uid " + std::to_string(st.st_uid));
  return {};
}

int Spool::enforceLimits(uint64_t incoming, core::Time now) {
  if (max_size_mb_ <= 0 && max_age_hours_ <= 0) return 0;
  std::vector<DirEntry> entries;
  if (list_dir(dir_, entries) != 0) return 0;
  struct Item {
    std::string name;
    uint64_t size;
  };
  std::vector<Item> items;
  for (auto& e : entries) {
    if (e.is_dir || is_temp_name(e.name) || !e.name.ends_with(".json")) continue;
    struct stat st {};
    if (::lstat((dir_ + "/" + e.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    items.push_back({std::move(e.name), static_cast<uint64_t>(st.st_size)});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });

  int dropped = 0;
  std::vector<bool> gone(items.size(), false);
  auto remove = [&](size_t i) {
    if (::unlink((dir_ + "/" + items[i].name).c_str()) == 0 || errno == ENOENT) {
      gone[i] = true;
      ++dropped;
    }
  };
  if (max_age_hours_ > 0) {
    const core::Time cutoff = now + -std::chrono::duration_cast<core::Duration>(std::chrono::hours(max_age_hours_));
    for (size_t i = 0; i < items.size(); ++i)
      if (item_time(dir_, items[i].name).before(cutoff)) remove(i);
  }
  if (max_size_mb_ > 0) {
    const uint64_t limit = static_cast<uint64_t>(max_size_mb_) * 1024 * 1024;
    uint64_t total = incoming;
    for (size_t i = 0; i < items.size(); ++i)
      if (!gone[i]) total += items[i].size;
    // Oldest first until the new item fits; when it alone is larger than the limit it is still kept.
    for (size_t i = 0; i < items.size() && total > limit; ++i) {
      if (gone[i]) continue;
      remove(i);
      if (gone[i]) total -= items[i].size;
    }
  }
  return dropped;
}

core::Result<int> Spool::Replay(const core::Context& ctx, const SendFn& send, core::Context::Clock::time_point until) {
  std::vector<DirEntry> entries;
  if (const int err = list_dir(dir_, entries); err != 0) {
    if (err == ENOENT) return 0;
    return core::fail(core::os_error("open", dir_, err).wrap("read spool dir"));
  }
  std::vector<std::string> names;
  const core::Time now = core::Time::now();
  for (auto& e : entries) {
    if (e.is_dir) continue;
    if (is_temp_name(e.name)) {
      // Left behind by a crash mid-write: never an item; removed once clearly abandoned.
      struct stat st {};
      const std::string full = dir_ + "/" + e.name;
      if (::lstat(full.c_str(), &st) == 0) {
        if (now - core::Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) >= kStaleTempAge) ::unlink(full.c_str());
      }
      continue;
    }
    names.push_back(std::move(e.name));
  }
  std::sort(names.begin(), names.end());

  int delivered = 0;
  bool tried = false;
  for (const auto& name : names) {
    if (auto err = ctx.err()) return core::fail(*err);
    if (tried && core::Context::Clock::now() >= until) break;
    const std::string full = dir_ + "/" + name;
    // A link, FIFO, device, foreign or oversized file is never an item: it is skipped and kept.
    auto text = core::read_own_file(full, kMaxItemBytes);
    if (!text) continue;
    auto doc = core::parse_json(*text);
    if (!doc || !doc->is_object()) continue;
    const auto p = doc->find("path");
    const auto payload = doc->find("payload");
    const auto created = doc->find("created_at");
    // Only what reads back as an item is sent; anything else stays where it is.
    if (p == doc->end() || !p->is_string() || !p->get_ref<const std::string&>().starts_with("/")) continue;
    if (payload != doc->end() && !payload->is_object() && !payload->is_null()) continue;
    if (created != doc->end() && !created->is_null() &&
        (!created->is_string() || !core::Time::parse_rfc3339(created->get_ref<const std::string&>()))) {
      continue;
    }
    core::Json body;
    if (payload != doc->end()) {
      body = std::move(*payload);
      core::sort_keys_deep(body);
    }
    auto document = core::encode_json(body);
    if (!document) continue;
    tried = true;
    if (auto st = send(ctx, p->get<std::string>(), *document); !st) {
      // A context that ended is reported at the head of the loop.
      if (!ctx.done() && backendUnavailable(st.error())) break;
      continue;
    }
    ::unlink(full.c_str());
    ++delivered;
  }
  return delivered;
}

}  // namespace tamro::backend
