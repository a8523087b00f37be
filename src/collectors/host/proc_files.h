// Small helpers shared by the host readers: where /proc and /sys live, whole-file reads with one
// open/read/close into a reused buffer, and allocation-free field splitting and number parsing.
#pragma once

#include <array>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"

namespace tamro::collectors {

class KeptFiles;

// Roots of the trees the readers look at. Tests point them at fixture trees.
struct HostPaths {
  std::string proc_root = "/proc";
  std::string sys_root = "/sys";
  // Prefix put before every mount point before it is asked for statfs; the mount point itself is
  // reported as the mount table writes it.
  std::string fs_root;
  // When set, the readers keep their files open between calls (see KeptFiles).
  KeptFiles* kept = nullptr;
};

// How much of a file a reader needs.
enum class ReadMode {
  Whole,
  // A file made of one record (sysfs attributes, /proc/uptime, loadavg, meminfo), which the
  // kernel hands over whole: a read that leaves room in the buffer ends it.
  Record,
  // Only the first line (/proc/stat, which can be large on big machines).
  FirstLine,
};

// The files the host snapshot reads every cycle, kept open between cycles and read again from
// their start: proc and sysfs files are produced afresh by every read at offset 0, so this saves an
// open and a close, with their path walks, per file and cycle. A sysfs file whose object went away
// (an interface deleted, perhaps re-created under the same name) fails with ENODEV and is opened
// again. Files under other roots must not be replaced on disk while kept: the old one would be
// read. At most kMaxKept files stay open; further ones are opened for each read. Safe for
// concurrent use.
class KeptFiles {
 public:
  static constexpr std::size_t kMaxKept = 64;

  KeptFiles() = default;
  ~KeptFiles();
  KeptFiles(const KeptFiles&) = delete;
  KeptFiles& operator=(const KeptFiles&) = delete;

  // 0 or the errno of the failing call, like readFile.
  int read(const std::string& path, std::string& buf, ReadMode mode);
  // Closes the files not read since the previous sweep (interfaces that went away).
  void sweep();
  std::size_t open_files() const;

 private:
  struct Entry {
    int fd = -1;
    bool used = false;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> files_;
};

// Reads path through paths.kept when it is set, with a fresh open otherwise.
int readHostFile(const HostPaths& paths, const std::string& path, std::string& buf, ReadMode mode = ReadMode::Whole);

// Reads a file from its start into buf (its old content is replaced), with pread, so that a
// descriptor kept open serves as well as a fresh one: the kernel produces a proc or sysfs file
// afresh for a read at offset 0. Returns 0 or the errno of the failing call.
int readFd(int fd, std::string& buf, ReadMode mode = ReadMode::Whole);
// The same after opening path (relative to dirfd, which may be AT_FDCWD); the file is closed.
int readFileAt(int dirfd, const char* path, std::string& buf, ReadMode mode = ReadMode::Whole);
int readFile(const std::string& path, std::string& buf);

// "open PATH: no such file or directory"
core::Error openError(std::string_view path, int err);

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Iterates over the white-space separated fields of text.
class FieldIter {
 public:
  explicit FieldIter(std::string_view text) : rest_(text) {}
  // Next field, or nullopt at the end.
  std::optional<std::string_view> next() {
    std::size_t i = 0;
    while (i < rest_.size() && isSpace(rest_[i])) ++i;
    if (i == rest_.size()) {
      rest_ = {};
      return std::nullopt;
    }
    std::size_t j = i;
    while (j < rest_.size() && !isSpace(rest_[j])) ++j;
    std::string_view field = rest_.substr(i, j - i);
    rest_ = rest_.substr(j);
    return field;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// Splits into at most max fields; returns how many were stored. Further fields are not counted.
std::size_t splitFields(std::string_view text, std::string_view* out, std::size_t max);
// Number of white-space separated fields.
std::size_t countFields(std::string_view text);

// Iterates over the lines of text (without their "\n").
class LineIter {
 public:
  explicit LineIter(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    std::size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      done_ = true;
      if (rest_.empty()) return std::nullopt;
      return rest_;
    }
    std::string_view line = rest_.substr(0, nl);
    rest_ = rest_.substr(nl + 1);
    return line;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// A whole decimal real number ("12", "-3.5", "1e3", "+7"); nullopt when the text is not one.
std::optional<double> parseNumber(std::string_view s);
// A whole decimal integer; nullopt otherwise.
std::optional<long long> parseInteger(std::string_view s);
// Cause text for a field that is not a number.
core::Error numberError(std::string_view s);

// One reading of the aggregate "cpu" line of /proc/stat.
struct CPUSample {
  // user, nice, system, idle, iowait, irq, softirq, steal
  std::array<double, 8> values{};
  // The eight plus every further numeric field of the line.
  double total = 0;
};

// The aggregate "cpu" line of /proc/stat (the host snapshot and resource top both sample it).
core::Result<CPUSample> readCPUSampleDetailed(const HostPaths& paths = {});

}  // namespace tamro::collectors
