/*
 * Finds the heaviest processes by CPU and by resident memory. It reads every numeric /proc entry's
 * stat file twice, a pause apart, and divides each process's tick difference by the host's total
 * tick difference. Processes under both configured minimums, ignored names and optionally kernel
 * threads are dropped early. Only the k processes that reach a ranking pay for reading cmdline and
 * cgroup and for the user lookup. The ranked lists are then summed per systemd unit and per
 * container, turned into two check results whose state comes from the top values, and serialised
 * to JSON.
 */
#include "collectors/host/resource_top.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "config/defaults.h"
#include "core/glob.h"
#include "core/secret_mask.h"
#include "core/strings.h"

namespace tamro::collectors {

using core::Json;

// ---- small helpers ---------------------------------------------------------------------------

std::string formatBytesHuman(double b) {
  // Binary units. For example, 1536 gives "1.5 KiB" and 3221225472 gives "3.00 GiB".
  if (b < 1024) return fmt::format("{:.0f} B", b);
  if (b < 1048576) return fmt::format("{:.1f} KiB", b / 1024);
  if (b < 1073741824) return fmt::format("{:.1f} MiB", b / 1048576);
  return fmt::format("{:.2f} GiB", b / 1073741824);
}

namespace {


}  // namespace

// The name and every pattern are trimmed first. An empty name never matches and blank patterns are
// skipped. A pattern matches through core::path_matches or core::equal_fold.
bool matchesAnyPattern(std::string_view name, const config::StringList& patterns) {
  name = core::trim_space(name);
  if (name.empty()) return false;
  for (const auto& raw : patterns) {
    std::string_view p = core::trim_space(raw);
    if (p.empty()) continue;
    // A malformed pattern still matches by equality.
    if (core::path_matches(p, name) || core::equal_fold(p, name)) return true;
  }
  return false;
}

bool isKernelThread(int64_t pid, std::string_view name) {
  // PIDs 0, 1 and 2 always count. Otherwise a bracketed name such as "[kworker/0:1]" marks a
  // kernel thread.
  if (pid < 3) return true;
  name = core::trim_space(name);
  return name.size() >= 2 && name.front() == '[' && name.back() == ']';
}

std::string lookupUserName(const std::string& uid) {
  auto id = parseInteger(uid);
  // Text that is not a non-negative 32-bit number is returned unchanged as the "name".
  if (!id || *id < 0 || *id > 0xffffffffLL) return uid;
  struct passwd pw{};
  struct passwd* result = nullptr;
  std::vector<char> buf(1024);
  for (;;) {
    int rc = ::getpwuid_r(static_cast<uid_t>(*id), &pw, buf.data(), buf.size(), &result);
    // The buffer grows 1024, 2048, … up to 1 MiB. A further ERANGE then falls through to returning
    // the numeric uid.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !result || !result->pw_name) return uid;
    return result->pw_name;
  }
}

// ---- /proc/<pid>/stat ------------------------------------------------------------------------

// The stat counters are plain decimal integers: read them without the general number parser, which
// dominates a collection over thousands of processes.
static std::optional<double> statCounter(std::string_view s) {
  // More than 18 digits could overflow the uint64 loop, so such fields and any non-digit field go
  // to parseNumber. An empty field yields nullopt.
  if (s.empty() || s.size() > 18) return parseNumber(s);
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return parseNumber(s);
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return static_cast<double>(v);
}

// Returns utime+stime+cutime+cstime in clock ticks. rssPages stays -1 when the line ends before
// the rss field.
core::Result<double> parseProcStat(std::string_view text, double* rssPages) {
  if (rssPages) *rssPages = -1;
  // The last ")" ends the command name (which may hold any byte); memrchr finds it word-wise.
  const void* closing = text.empty() ? nullptr : ::memrchr(text.data(), ')', text.size());
  if (!closing) return core::fail("invalid stat format");
  const std::size_t close = static_cast<std::size_t>(static_cast<const char*>(closing) - text.data());
  // At least ") " plus one byte must follow, because parsing starts two bytes after the
  // parenthesis.
  if (text.size() - close - 1 < 2) return core::fail("invalid stat format");
  // Fields after the command name: 12-15 are utime, stime, cutime, cstime; 22 is rss in pages. The
  // others are only stepped over, field by field, without being parsed. Every blank is at most
  // ' ', so most bytes take one comparison.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' ' && isSpace(c); };
  const char* p = text.data() + close + 2;
  const char* const end = text.data() + text.size();
  double ticks = 0;
  std::size_t n = 0;
  // Stops after index 21 (rss). No later field is looked at.
  while (n < 22) {
    while (p < end && blank(*p)) ++p;
    if (p == end) break;
    const char* start = p;
    while (p < end && !blank(*p)) ++p;
    if (n >= 11 && n < 15) {
      if (auto v = statCounter(std::string_view(start, static_cast<std::size_t>(p - start)))) ticks += *v;
    } else if (n == 21 && rssPages) {
      if (auto v = statCounter(std::string_view(start, static_cast<std::size_t>(p - start)))) *rssPages = *v;
    }
    ++n;
  }
  // Fewer than 15 fields means cstime is missing. Between 15 and 21 fields the ticks are returned
  // with rss left at -1.
  if (n < 15) return core::fail("stat too short");
  return ticks;
}

core::Result<double> readProcSample(int64_t pid, const HostPaths& paths) {
  // Always opens the file afresh and never keeps it.
  std::string path = paths.proc_root + "/" + std::to_string(pid) + "/stat";
  std::string buf;
  if (int err = readFile(path, buf)) return core::fail(openError(path, err));
  return parseProcStat(buf);
}

// ---- aggregation -----------------------------------------------------------------------------

std::vector<SystemdUnitInfo> aggregateSystemdUnits(const std::vector<ProcessInfo>& processes, int64_t n, bool byCPU) {
  std::vector<SystemdUnitInfo> out;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& p : processes) {
    std::string unit(core::trim_space(p.SystemdUnit));
    if (unit.empty()) continue;
    auto [it, fresh] = index.try_emplace(unit, out.size());
    if (fresh) {
      SystemdUnitInfo u;
      u.Unit = unit;
      u.MainProcess = p.Name;
      u.CmdlineSample = p.Cmdline;
      out.push_back(std::move(u));
    }
    auto& u = out[it->second];
    u.ProcessesCount += 1;
    u.CPUPercent += p.CPUPercent;
    u.MemoryRSS += p.MemoryRSS;
    u.TopPIDs.push_back(p.PID);
  }
  for (auto& u : out) {
    // The input is ranked, so the first three are the unit's heaviest.
    if (u.TopPIDs.size() > 3) u.TopPIDs.resize(3);
    u.MemoryRSSHuman = formatBytesHuman(u.MemoryRSS);
  }
  std::stable_sort(out.begin(), out.end(), [byCPU](const SystemdUnitInfo& a, const SystemdUnitInfo& b) {
    return byCPU ? a.CPUPercent > b.CPUPercent : a.MemoryRSS > b.MemoryRSS;
  });
  if (static_cast<int64_t>(out.size()) > std::max<int64_t>(n, 0)) out.resize(static_cast<std::size_t>(std::max<int64_t>(n, 0)));
  return out;
}

// Same scheme as the unit aggregation, keyed by trimmed container ID. The first process of each
// container supplies its name, service and task.
std::vector<ContainerTopInfo> aggregateContainers(const std::vector<ProcessInfo>& processes, int64_t n, bool byCPU) {
  std::vector<ContainerTopInfo> out;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& p : processes) {
    std::string id(core::trim_space(p.ContainerID));
    if (id.empty()) continue;
    auto [it, fresh] = index.try_emplace(id, out.size());
    if (fresh) {
      ContainerTopInfo c;
      c.ContainerID = id;
      c.ContainerName = p.ContainerName;
      c.SwarmService = p.DockerService;
      c.SwarmTask = p.DockerTask;
      out.push_back(std::move(c));
    }
    auto& c = out[it->second];
    c.ProcessesCount += 1;
    c.CPUPercent += p.CPUPercent;
    c.MemoryRSS += p.MemoryRSS;
  }
  for (auto& c : out) c.MemoryRSSHuman = formatBytesHuman(c.MemoryRSS);
  std::stable_sort(out.begin(), out.end(), [byCPU](const ContainerTopInfo& a, const ContainerTopInfo& b) {
    return byCPU ? a.CPUPercent > b.CPUPercent : a.MemoryRSS > b.MemoryRSS;
  });
  if (static_cast<int64_t>(out.size()) > std::max<int64_t>(n, 0)) out.resize(static_cast<std::size_t>(std::max<int64_t>(n, 0)));
  return out;
}

// ---- collection ------------------------------------------------------------------------------

namespace {

// has1 and has2 say whether each of the two samples parsed. rssPages stays -1 unless the second
// sample supplies it.
struct ProcEntry {
  int64_t pid = 0;
  // Listing keeps only names under 24 characters, so the terminating NUL always fits.
  char name[24] = {};  // decimal PID as listed
  bool has1 = false, has2 = false;
  double ticks1 = 0, ticks2 = 0;
  double rssPages = -1;
  int statFd = -1;  // stat file kept open from the first sample to the second
};

// The process entries; closes the stat files still open when the collection ends.
struct ProcList {
  std::vector<ProcEntry> entries;
  ~ProcList() {
    for (auto& e : entries)
      if (e.statFd >= 0) ::close(e.statFd);
  }
};

// 48 bytes hold a 23-digit name, the slash and the longest file name used here ("cmdline").
// snprintf would truncate anything longer.
void pidPath(char (&rel)[48], const ProcEntry& e, const char* file) { std::snprintf(rel, sizeof rel, "%s/%s", e.name, file); }

// Reads <pid>/<file> below the /proc directory into buf.
int readPidFile(int procfd, const ProcEntry& e, const char* file, std::string& buf,
                ReadMode mode = ReadMode::Record) {
  char rel[48];
  pidPath(rel, e, file);
  return readFileAt(procfd, rel, buf, mode);
}

// How many stat files may stay open across the pause: a share of the descriptor limit that leaves
// plenty to the rest of the agent. The others are opened again for the second sample.
std::size_t openStatBudget() {
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 256;
  if (rl.rlim_cur <= 512) return 0;
  return static_cast<std::size_t>((rl.rlim_cur - 512) / 2);
}

std::vector<ProcEntry> listPIDs(int procfd) {
  std::vector<ProcEntry> out;
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is used
  // and procfd stays open for the later openat calls.
  int dupfd = ::fcntl(procfd, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return out;
  DIR* dir = ::fdopendir(dupfd);
  if (!dir) {
    ::close(dupfd);
    return out;
  }
  while (struct dirent* de = ::readdir(dir)) {
    std::string_view name = de->d_name;
    if (name.empty() || name.size() >= sizeof(ProcEntry::name)) continue;
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    bool isDir = de->d_type == DT_DIR;
    // Some file systems do not fill d_type, so the entry is stat'ed to see whether it is a
    // directory.
    if (de->d_type == DT_UNKNOWN) {
      struct stat st{};
      isDir = ::fstatat(procfd, de->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) continue;
    auto pid = parseInteger(name);
    if (!pid) continue;
    ProcEntry e;
    e.pid = *pid;
    std::memcpy(e.name, name.data(), name.size());
    out.push_back(e);
  }
  ::closedir(dir);
  // Name order, as a directory listing sorted by name gives it.
  std::sort(out.begin(), out.end(), [](const ProcEntry& a, const ProcEntry& b) { return std::strcmp(a.name, b.name) < 0; });
  return out;
}

struct StatusFields {
  std::string name, state, uid;
  double rss = 0, vmsize = 0;
  int64_t threads = 0, ppid = 0;
};

// Keys that are missing or unparsable leave 0 or an empty string.
StatusFields parseStatus(std::string_view text) {
  StatusFields s;
  LineIter lines(text);
  while (auto line = lines.next()) {
    std::string_view f[2];
    if (splitFields(*line, f, 2) < 2) continue;
    std::string_view key = f[0];
    auto num = [&] {
      auto v = parseNumber(f[1]);
      return v ? *v : 0.0;
    };
    auto integer = [&] {
      auto v = parseInteger(f[1]);
      return v ? static_cast<int64_t>(*v) : int64_t{0};
    };
    // Name and State take the whole rest of the line, because splitFields would keep only the
    // first word of "S (sleeping)".
    if (key == "Name:") s.name = std::string(core::trim_space(line->substr(line->find(':') + 1)));
    else if (key == "State:") s.state = std::string(core::trim_space(line->substr(line->find(':') + 1)));
    else if (key == "VmRSS:") s.rss = num() * 1024;
    else if (key == "VmSize:") s.vmsize = num() * 1024;
    else if (key == "Uid:") s.uid = std::string(f[1]);
    else if (key == "Threads:") s.threads = integer();
    else if (key == "PPid:") s.ppid = integer();
  }
  return s;
}

// Each line is cut at '/'. A line mentioning ".service" takes its first piece ending in
// ".service", for example "foo.service" from "0::/system.slice/foo.service". A line mentioning
// "/docker/" takes its first 64-character piece. A later matching line overwrites the value from
// an earlier one.
void parseCgroup(std::string_view text, std::string& unit, std::string& container) {
  LineIter lines(text);
  while (auto line = lines.next()) {
    bool wantUnit = line->find(".service") != std::string_view::npos;
    bool wantContainer = line->find("/docker/") != std::string_view::npos;
    if (!wantUnit && !wantContainer) continue;
    bool gotUnit = false, gotContainer = false;
    std::string_view rest = *line;
    for (;;) {
      auto slash = rest.find('/');
      std::string_view piece = rest.substr(0, slash);
      if (wantUnit && !gotUnit && piece.size() >= 8 && piece.substr(piece.size() - 8) == ".service") {
        unit = std::string(piece);
        gotUnit = true;
      }
      if (wantContainer && !gotContainer && piece.size() == 64) {
        container = std::string(piece);
        gotContainer = true;
      }
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
  }
}

std::string shownCommand(std::string cmdline, const std::string& name, const config::CollectorRaw& settings) {
  // The arguments in cmdline are NUL-separated, and spaces make them readable.
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  std::string shown = std::string(core::trim_space(cmdline));
  // Without a command line, for example for a kernel thread, the name is shown instead.
  if (!settings.include_cmdline || shown.empty()) {
    shown = name;
  } else {
    // Masked before it is shortened, so that a cut cannot leave part of a secret unrecognised.
    shown = core::mask_command_line(shown);
  }
  int64_t max = settings.cmdline_max_length;
  // With max 20, a 30-character command becomes its first 17 characters plus "...". A max of 3 or
  // less means no limit, and the name fallback is shortened the same way.
  if (max > 3 && static_cast<int64_t>(shown.size()) > max) {
    shown.resize(static_cast<std::size_t>(max - 3));
    shown += "...";
  }
  return shown;
}

}  // namespace

ResourceTopSnapshot CollectTopProcesses(const core::Context& ctx, int64_t n, double totalMemory,
                                        const config::CollectorRaw& settings, const config::CollectorRaw& dockerSettings,
                                        const ResourceTopOptions& options) {
  ResourceTopSnapshot snap;
  const HostPaths& paths = options.paths;
  int procfd = ::open(paths.proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // When /proc cannot be opened, empty lists are returned.
  if (procfd < 0) return snap;
  ProcList list;
  list.entries = listPIDs(procfd);
  std::vector<ProcEntry>& procs = list.entries;
  std::string buf;

  // Two samples of every process, a pause apart. The first keeps the stat files open (within a
  // budget) so that the second is one read each instead of a path lookup, open, read and close.
  auto host1 = readCPUSampleDetailed(paths);
  // If the first host sample fails, no process gets a first value.
  if (host1) {
    std::size_t budget = openStatBudget();
    char rel[48];
    for (auto& e : procs) {
      pidPath(rel, e, "stat");
      int fd = ::openat(procfd, rel, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      int err = readFd(fd, buf, ReadMode::Record);
      // A descriptor is kept only when its read succeeded and budget is left. Every other
      // descriptor is closed, and the second sample reopens it.
      if (budget > 0 && err == 0) {
        e.statFd = fd;
        --budget;
      } else {
        ::close(fd);
      }
      if (err != 0) continue;
      if (auto t = parseProcStat(buf)) {
        e.ticks1 = *t;
        e.has1 = true;
      }
    }
  }
  // A huge setting waits as long as the clock can count instead of overflowing into no pause.
  constexpr int64_t kMaxPauseSeconds = std::chrono::nanoseconds::max().count() / 1'000'000'000;
  // A setting of zero or less uses the default pause.
  const auto pause = std::chrono::nanoseconds(std::chrono::seconds(
      settings.sample_seconds > 0 ? std::min(settings.sample_seconds, kMaxPauseSeconds) : config::kDefaultResourceTopSampleSeconds));
  // Shares over a pause cut short by shutdown would mean nothing.
  if (!(options.sleep ? options.sleep(ctx, pause) : core::sleep_with_context(ctx, pause))) {
    ::close(procfd);
    return snap;
  }

  auto host2 = readCPUSampleDetailed(paths);
  // The divisor is the host-wide tick difference over all CPUs. For example, 50 process ticks out
  // of 400 give 12.5%. A missing first sample or a non-positive difference falls back to 1.
  double elapsed = 1;
  if (host2) {
    if (host1) elapsed = host2->total - host1->total;
    if (elapsed <= 0) elapsed = 1;
    for (auto& e : procs) {
      // readFd uses pread at offset 0, so the kept descriptor gives fresh content. Each descriptor
      // is closed right after this read.
      int err = e.statFd >= 0 ? readFd(e.statFd, buf, ReadMode::Record) : readPidFile(procfd, e, "stat", buf);
      if (e.statFd >= 0) {
        ::close(e.statFd);
        e.statFd = -1;
      }
      if (err != 0) continue;
      double rss = -1;
      if (auto t = parseProcStat(buf, &rss)) {
        e.ticks2 = *t;
        e.has2 = true;
        e.rssPages = rss;
      }
    }
  }
  // Without a first host sample there are no first values, so every share is 0 below.

  DockerContainerMetadata meta;
  if (options.resolveDockerContainerMetadata) meta = options.resolveDockerContainerMetadata(ctx, settings, dockerSettings);

  // pageSize converts the stat rss, which is counted in pages, to bytes.
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
  auto memShare = [&](double rss) { return totalMemory > 0 ? rss / totalMemory * 100 : 0.0; };
  // A process is dropped only when it is under both minimums. With both set to 1, a process at
  // 0.5% CPU and 3% memory stays.
  auto belowMinimums = [&](double cpu, double mem) {
    return cpu < settings.min_cpu_percent && mem < settings.min_memory_percent;
  };

  struct Kept {
    const ProcEntry* entry;
    ProcessInfo info;
  };
  std::vector<Kept> kept;
  for (const auto& e : procs) {
    double cpu = (e.has1 && e.has2) ? (e.ticks2 - e.ticks1) / elapsed * 100 : 0;
    // The stat file just read already tells the resident size (the same counter VmRSS shows): a
    // process below both minimums is dropped without reading its status.
    if (e.rssPages >= 0 && belowMinimums(cpu, memShare(e.rssPages * pageSize))) continue;
    // A process that exited since listing fails here and is skipped.
    if (readPidFile(procfd, e, "status", buf) != 0) continue;
    StatusFields st = parseStatus(buf);
    if (settings.ignore_kernel_threads && isKernelThread(e.pid, st.name)) continue;
    if (matchesAnyPattern(st.name, settings.ignore_processes)) continue;
    double mem = memShare(st.rss);
    // Checked again with VmRSS from status, for processes whose stat gave no rss.
    if (belowMinimums(cpu, mem)) continue;

    ProcessInfo p;
    p.PID = e.pid;
    p.PPID = st.ppid;
    p.UserID = std::move(st.uid);
    p.Name = std::move(st.name);
    p.Comm = p.Name;
    p.State = std::move(st.state);
    p.CPUPercent = cpu;
    p.MemoryRSS = st.rss;
    p.MemoryRSSHuman = formatBytesHuman(st.rss);
    p.MemoryPercent = mem;
    p.VirtualMemory = st.vmsize;
    p.Threads = st.threads;
    // The pointer into procs stays valid because that vector is not resized after listing.
    kept.push_back(Kept{&e, std::move(p)});
  }

  // Rank; only the processes that make one of the two lists need their command line, control
  // group and user.
  std::size_t k = static_cast<std::size_t>(std::clamp<int64_t>(n, 0, static_cast<int64_t>(kept.size())));
  // Only the first k of each ranking are used: heaviest first, equal ones in listing order.
  auto topBy = [&](double ProcessInfo::*field) {
    std::vector<std::size_t> order(kept.size());
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                      [&](std::size_t a, std::size_t b) {
                        const double x = kept[a].info.*field, y = kept[b].info.*field;
                        return x > y || (x == y && a < b);
                      });
    order.resize(k);
    return order;
  };
  const std::vector<std::size_t> byCPU = topBy(&ProcessInfo::CPUPercent);
  const std::vector<std::size_t> byMem = topBy(&ProcessInfo::MemoryRSS);

  // Each uid is looked up once per collection.
  std::unordered_map<std::string, std::string> users;
  std::vector<bool> enriched(kept.size(), false);
  // A process in both rankings is enriched only once. The shared buf is overwritten by every read,
  // so cmdline is copied out before cgroup is read.
  auto enrich = [&](std::size_t i) {
    if (enriched[i]) return;
    enriched[i] = true;
    ProcessInfo& p = kept[i].info;
    const ProcEntry& e = *kept[i].entry;
    std::string cmdline;
    if (readPidFile(procfd, e, "cmdline", buf, ReadMode::Whole) == 0) cmdline = buf;
    p.Cmdline = shownCommand(std::move(cmdline), p.Name, settings);
    if (readPidFile(procfd, e, "cgroup", buf) == 0) parseCgroup(buf, p.SystemdUnit, p.ContainerID);
    if (!p.UserID.empty()) {
      auto [it, fresh] = users.try_emplace(p.UserID);
      if (fresh) it->second = lookupUserName(p.UserID);
      p.User = it->second;
    }
    if (!p.ContainerID.empty()) {
      if (auto it = meta.find(p.ContainerID); it != meta.end()) {
        p.ContainerName = it->second.Name;
        p.DockerService = it->second.Service;
        p.DockerTask = it->second.Task;
      }
    }
  };
  snap.TopProcessesCPU.reserve(k);
  snap.TopProcessesMemory.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    // Enrichment happens before the copy is pushed, so both lists carry the cmdline, unit, user
    // and container fields.
    enrich(byCPU[i]);
    snap.TopProcessesCPU.push_back(kept[byCPU[i]].info);
  }
  for (std::size_t i = 0; i < k; ++i) {
    enrich(byMem[i]);
    snap.TopProcessesMemory.push_back(kept[byMem[i]].info);
  }
  ::close(procfd);

  // The aggregates sum only the top k processes of each list, not every process, and they are cut
  // to n again.
  if (settings.aggregate_by_systemd_unit) {
    snap.TopSystemdUnitsCPU = aggregateSystemdUnits(snap.TopProcessesCPU, n, true);
    snap.TopSystemdUnitsMem = aggregateSystemdUnits(snap.TopProcessesMemory, n, false);
  }
  if (settings.aggregate_by_container) {
    snap.TopContainersCPU = aggregateContainers(snap.TopProcessesCPU, n, true);
    snap.TopContainersMemory = aggregateContainers(snap.TopProcessesMemory, n, false);
  }
  return snap;
}

// ---- checks ----------------------------------------------------------------------------------

std::vector<core::CheckResult> BuildResourceTopChecks(core::Time t, const ResourceTopSnapshot& top,
                                                         const config::CollectorRaw& settings) {
  // Only the exact string "true" enables these checks.
  if (settings.enabled != "true") return {};
  double maxCPU = 0, maxMem = 0;
  for (const auto& p : top.TopProcessesCPU) maxCPU = std::max(maxCPU, p.CPUPercent);
  for (const auto& p : top.TopProcessesMemory) maxMem = std::max(maxMem, p.MemoryPercent);

  // The critical limits are fixed; the alert settings only move the warning level.
  std::string cpuState = maxCPU >= 95 ? "critical" : maxCPU >= settings.alert_cpu_process_percent ? "warning" : "ok";
  std::string memState = maxMem >= 80 ? "critical" : maxMem >= settings.alert_memory_process_percent ? "warning" : "ok";
  // When both states are ok and sending is not forced, no results are returned. Otherwise both
  // results are returned, CPU first.
  if (!settings.send_even_without_alert && cpuState == "ok" && memState == "ok") return {};

  Json cpuEvidence = Json::object();
  cpuEvidence["resource"] = "resource_top_cpu";
  cpuEvidence["top_processes_cpu"] = to_json(top.TopProcessesCPU);
  cpuEvidence["top_systemd_units_cpu"] = to_json(top.TopSystemdUnitsCPU);
  cpuEvidence["top_containers_cpu"] = to_json(top.TopContainersCPU);
  cpuEvidence["max_process_cpu_percent"] = maxCPU;

  Json memEvidence = Json::object();
  memEvidence["resource"] = "resource_top_memory";
  memEvidence["top_processes_memory"] = to_json(top.TopProcessesMemory);
  memEvidence["top_systemd_units_memory"] = to_json(top.TopSystemdUnitsMem);
  memEvidence["top_containers_memory"] = to_json(top.TopContainersMemory);
  memEvidence["max_process_memory_percent"] = maxMem;

  std::vector<core::CheckResult> out;
  out.push_back(core::CheckResult{
      "pexil-agent", "resource_top_cpu", cpuState,
      fmt::format("Top consumidores de CPU coletados ({} processos)", top.TopProcessesCPU.size()), std::move(cpuEvidence), t});
  out.push_back(core::CheckResult{
      "pexil-agent", "resource_top_memory", memState,
      fmt::format("Top consumidores de memoria coletados ({} processos)", top.TopProcessesMemory.size()),
      std::move(memEvidence), t});
  return out;
}

// ---- JSON ------------------------------------------------------------------------------------

Json to_json(const ProcessInfo& p) {
  // Zero or empty optional fields are left out, while pid, user, name, cmdline and the CPU and
  // memory figures are always written.
  Json j = Json::object();
  j["pid"] = p.PID;
  if (p.PPID != 0) j["ppid"] = p.PPID;
  if (!p.UserID.empty()) j["uid"] = p.UserID;
  j["user"] = p.User;
  j["name"] = p.Name;
  if (!p.Comm.empty()) j["comm"] = p.Comm;
  j["cmdline"] = p.Cmdline;
  if (!p.State.empty()) j["state"] = p.State;
  j["cpu_percent"] = p.CPUPercent;
  j["memory_rss_bytes"] = p.MemoryRSS;
  j["memory_rss_human"] = p.MemoryRSSHuman;
  j["memory_percent"] = p.MemoryPercent;
  if (p.VirtualMemory != 0) j["virtual_memory_bytes"] = p.VirtualMemory;
  if (p.Threads != 0) j["threads"] = p.Threads;
  if (!p.SystemdUnit.empty()) j["systemd_unit"] = p.SystemdUnit;
  if (!p.ContainerID.empty()) j["container_id"] = p.ContainerID;
  if (!p.ContainerName.empty()) j["container_name"] = p.ContainerName;
  if (!p.DockerService.empty()) j["docker_service"] = p.DockerService;
  if (!p.DockerTask.empty()) j["docker_swarm_task"] = p.DockerTask;
  return j;
}

Json to_json(const SystemdUnitInfo& u) {
  Json j = Json::object();
  j["unit"] = u.Unit;
  j["processes_count"] = u.ProcessesCount;
  j["cpu_percent"] = u.CPUPercent;
  j["memory_rss_bytes"] = u.MemoryRSS;
  j["memory_rss_human"] = u.MemoryRSSHuman;
  // An empty PID list is written as null rather than [].
  if (u.TopPIDs.empty()) {
    j["top_pids"] = nullptr;
  } else {
    Json pids = Json::array();
    for (auto pid : u.TopPIDs) pids.push_back(pid);
    j["top_pids"] = std::move(pids);
  }
  if (!u.MainProcess.empty()) j["main_process"] = u.MainProcess;
  if (!u.CmdlineSample.empty()) j["cmdline_sample"] = u.CmdlineSample;
  return j;
}

Json to_json(const ContainerTopInfo& c) {
  Json j = Json::object();
  j["container_id"] = c.ContainerID;
  if (!c.ContainerName.empty()) j["container_name"] = c.ContainerName;
  if (!c.SwarmService.empty()) j["swarm_service"] = c.SwarmService;
  if (!c.SwarmTask.empty()) j["docker_swarm_task"] = c.SwarmTask;
  j["processes_count"] = c.ProcessesCount;
  j["cpu_percent"] = c.CPUPercent;
  j["memory_rss_bytes"] = c.MemoryRSS;
  j["memory_rss_human"] = c.MemoryRSSHuman;
  return j;
}

namespace {

template <class T>
Json listJson(const std::vector<T>& list) {
  // An empty list becomes null, not an empty array.
  if (list.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& v : list) a.push_back(to_json(v));
  return a;
}

}  // namespace

Json to_json(const std::vector<ProcessInfo>& list) { return listJson(list); }
Json to_json(const std::vector<SystemdUnitInfo>& list) { return listJson(list); }
Json to_json(const std::vector<ContainerTopInfo>& list) { return listJson(list); }

Json to_json(const ResourceTopSnapshot& s) {
  Json j = Json::object();
  // Both process lists are always present (null when empty), while each aggregate key appears only
  // when it has entries.
  j["top_processes_cpu"] = to_json(s.TopProcessesCPU);
  j["top_processes_memory"] = to_json(s.TopProcessesMemory);
  if (!s.TopSystemdUnitsCPU.empty()) j["top_systemd_units_cpu"] = to_json(s.TopSystemdUnitsCPU);
  if (!s.TopSystemdUnitsMem.empty()) j["top_systemd_units_memory"] = to_json(s.TopSystemdUnitsMem);
  if (!s.TopContainersCPU.empty()) j["top_containers_cpu"] = to_json(s.TopContainersCPU);
  if (!s.TopContainersMemory.empty()) j["top_containers_memory"] = to_json(s.TopContainersMemory);
  return j;
}

}  // namespace tamro::collectors
