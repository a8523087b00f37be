/*
 * Reads process and kernel state under host.root. readBounded is the single capped file reader.
 * listVirtProcesses walks the numeric entries of /proc and reads comm and cmdline relative to the
 * open directory. qemuProcessesOn filters that listing and caches it in host.qemuListing. The
 * per-PID readers parse stat after its last ")", because comm may hold spaces and parentheses.
 * Most failures become "" or 0; only the listing's open and the stat and status reads return
 * errors.
 */
#include "collectors/virt/virt_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>

#include "core/strings.h"

namespace tamro::collectors {
namespace {

// Proc files are small; a command line is cut here so that a hostile one cannot take memory.
constexpr size_t kMaxProcFile = 64 * 1024;

// Whole file, up to max bytes, relative to dirfd (AT_FDCWD: as it stands); errno on failure.
int readBounded(const std::string& path, std::string& out, size_t max = kMaxProcFile, int dirfd = AT_FDCWD) {
  // Cleared first, so a failed open leaves out empty.
  out.clear();
  // O_NONBLOCK keeps the open from waiting on something that is not a regular file.
  const int fd = ::openat(dirfd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  char buf[4096];
  int err = 0;
  // Stops at max, at end of file or on an error; truncation is not reported, e.g. a 70000-byte
  // file yields 65536 bytes and 0.
  while (out.size() < max) {
    // The min keeps a read from ever going past max.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n > 0) {
      out.append(buf, size_t(n));
      continue;
    }
    // An interrupted read is retried rather than treated as end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    break;
  }
  ::close(fd);
  return err;
}

bool decimalName(const char* s) {
  // An empty name is rejected, as are "self" and similar non-numeric entries.
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The white-space separated fields that start two characters after the last ")" of a stat line.
std::vector<std::string_view> statFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  const auto close = stat.rfind(')');
  // Needs ")" followed by at least a space and the state; e.g. "1 (a b) S 0" yields fields "S" and
  // "0".
  if (close == std::string_view::npos || stat.size() - close - 1 < 2) return fields;
  std::string_view rest = stat.substr(close + 2);
  while (true) {
    const auto b = rest.find_first_not_of(core::kSpaces);
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    const auto e = rest.find_first_of(core::kSpaces);
    fields.push_back(rest.substr(0, e));
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e);
  }
  return fields;
}

double tickField(std::string_view s) {
  double v = 0;
  // from_chars refuses a leading '+', so it is dropped; any other malformed text counts as 0.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

std::string procPath(const VirtHost& host, int64_t pid, const char* file) {
  return host.path("/proc/") + std::to_string(pid) + "/" + file;
}

}  // namespace

core::Result<std::string> VirtHost::findExecutable(const std::string& name) const {
  return lookPath ? lookPath(name) : core::look_path(name);
}

core::Result<std::string> VirtHost::hostName() const {
  if (hostname) return hostname();
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if
  // gethostname truncates it.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return core::fail("hostname: " + core::errno_text(errno));
  return std::string(buf);
}

bool VirtHost::exists(std::string_view p) const {
  struct stat st {};
  return ::stat(path(p).c_str(), &st) == 0;
}

core::Result<std::vector<virtProcess>> listVirtProcesses(const VirtHost& host) {
  const std::string proc = host.path("/proc");
  DIR* dir = ::opendir(proc.c_str());
  if (!dir) return std::unexpected(core::os_error("open", proc, errno));
  std::vector<virtProcess> out;
  std::string text;
  while (const dirent* e = ::readdir(dir)) {
    if (!decimalName(e->d_name)) continue;
    // Some filesystems report DT_UNKNOWN; only then does fstatat decide, and any other
    // non-directory type is skipped.
    if (e->d_type != DT_DIR) {
      struct stat st {};
      if (e->d_type != DT_UNKNOWN || ::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
    }
    // Relative to the open /proc: no walk of the whole path for each file.
    const std::string base = e->d_name;
    // A process that exits between readdir and this read is skipped; text is reused across
    // iterations.
    if (readBounded(base + "/comm", text, kMaxProcFile, ::dirfd(dir)) != 0) continue;
    virtProcess p;
    const auto [_, ec] = std::from_chars(e->d_name, e->d_name + std::char_traits<char>::length(e->d_name), p.PID);
    if (ec != std::errc()) continue;  // beyond 64 bits: no process of this kernel
    p.Name = core::trim_space(text);
    // An unreadable cmdline becomes empty rather than dropping the process.
    if (readBounded(base + "/cmdline", text, kMaxProcFile, ::dirfd(dir)) != 0) text.clear();
    // Arguments are NUL-separated in cmdline; spaces let the "qemu-system" search run over the
    // whole line.
    for (char& c : text)
      if (c == '\0') c = ' ';
    p.Cmdline = core::trim_space(text);
    out.push_back(std::move(p));
  }
  ::closedir(dir);
  return out;
}

const std::vector<virtProcess>& qemuProcessesOn(const VirtHost& host, std::vector<virtProcess>& own) {
  // Cache hit: the shared listing is returned and own is left untouched.
  if (host.qemuListing && *host.qemuListing) return **host.qemuListing;
  auto all = listVirtProcesses(host);
  // A listing error is dropped and yields no processes.
  own = all ? qemuSystemProcesses(*all) : std::vector<virtProcess>{};
  // Without a cache the caller's own vector is returned, so it must outlive the reference.
  if (!host.qemuListing) return own;
  *host.qemuListing = std::move(own);
  return **host.qemuListing;
}

std::vector<virtProcess> qemuSystemProcesses(const std::vector<virtProcess>& all) {
  std::vector<virtProcess> out;
  for (const auto& p : all)
    if (p.Name.starts_with("qemu-system") || p.Cmdline.find("qemu-system") != std::string::npos) out.push_back(p);
  return out;
}

std::string processState(const VirtHost& host, int64_t pid) {
  std::string text;
  if (readBounded(procPath(host, pid, "stat"), text) != 0) return "";
  const auto fields = statFields(text);
  return fields.empty() ? "" : std::string(fields[0]);
}

core::Result<double> procCPUTicks(const VirtHost& host, int64_t pid) {
  std::string text;
  const auto path = procPath(host, pid, "stat");
  if (int err = readBounded(path, text); err != 0) return std::unexpected(core::os_error("open", path, err));
  const auto fields = statFields(text);
  // fields[0] is stat field 3 (the state), so fields[11] and [12] are fields 14 and 15, utime and
  // stime; a shorter line gives 0, not an error.
  if (fields.size() <= 13) return 0.0;
  return tickField(fields[11]) + tickField(fields[12]);
}

core::Result<int64_t> procRSSBytes(const VirtHost& host, int64_t pid) {
  std::string text;
  const auto path = procPath(host, pid, "status");
  if (int err = readBounded(path, text); err != 0) return std::unexpected(core::os_error("open", path, err));
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.starts_with("VmRSS:")) continue;
    // E.g. "VmRSS:   12345 kB" gives "12345", so 12641280 bytes.
    auto value = core::trim_space(line.substr(6));
    value = value.substr(0, value.find_first_of(core::kSpaces));
    if (value.empty()) return 0;
    int64_t kib = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
    // The bounds check keeps kib * 1024 from overflowing int64_t.
    if (ec != std::errc() || end != value.data() + value.size() || kib > INT64_MAX / 1024 || kib < INT64_MIN / 1024)
      return core::fail("parse VmRSS " + std::string(value));
    return kib * 1024;
  }
  return 0;
}

std::optional<std::vector<std::string>> loadedKVMModules(const VirtHost& host) {
  std::string text;
  // The module list grows with every module loaded; a megabyte is far beyond any real one.
  if (readBounded(host.path("/proc/modules"), text, size_t{1} << 20) != 0) return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    auto line = core::trim_space(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Only the first word of each line is compared, and only exact names match, kept in file
    // order.
    const auto name = line.substr(0, line.find_first_of(core::kSpaces));
    if (name == "kvm" || name == "kvm_intel" || name == "kvm_amd") out.emplace_back(name);
  }
  return out;
}

}  // namespace tamro::collectors
