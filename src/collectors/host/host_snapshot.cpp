/*
 * Reads the host's state from proc and sys files and from statfs into one HostSnapshot. Each
 * reader takes HostPaths, so the roots it reads from can be moved, and returns an error instead of
 * partial figures. HostCollector::Collect calls the readers in turn, keeps what succeeded and
 * leaves defaults for the rest. CPU shares come from two stat samples taken 100 ms apart,
 * filesystems from the filtered and deduplicated mount table, and interfaces from the net device
 * table plus each interface's attribute files. The top-consumer report runs only when it is
 * configured or when CPU or memory usage reaches 80 %.
 */
#include "collectors/host/host_snapshot.h"

#include "config/defaults.h"
#include "core/strings.h"

#include <sched.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tamro::collectors {

namespace {

// Counts the CPUs the process may run on from its affinity mask. It falls back to the online
// processor count and then to 1, so the result is never below 1.
int countProcessCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Taken once at start-up: later affinity changes of the process do not count.
const int kProcessCPUs = countProcessCPUs();

}  // namespace

// The name is chosen at compile time from predefined compiler macros; any target not listed gives
// "unknown".
const char* buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__loongarch64)
  return "loong64";
#elif defined(__mips64) && defined(__MIPSEL__)
  return "mips64le";
#elif defined(__mips64)
  return "mips64";
#elif defined(__mips__) && defined(__MIPSEL__)
  return "mipsle";
#elif defined(__mips__)
  return "mips";
#else
  return "unknown";
#endif
}

int processCPUCount() { return kProcessCPUs; }

// ---- uptime, memory --------------------------------------------------------------------------

core::Result<double> readUptime(const HostPaths& paths) {
  std::string path = paths.proc_root + "/uptime";
  std::string buf;
  if (int err = readHostFile(paths, path, buf, ReadMode::Record)) return core::fail(openError(path, err).wrap("read uptime"));
  // Only the first field counts, the seconds since boot, and anything after it is ignored.
  FieldIter it(buf);
  auto first = it.next();
  if (!first) return core::fail("parse uptime: empty file");
  auto v = parseNumber(*first);
  if (!v) return core::fail(numberError(*first).wrap("parse uptime seconds"));
  return *v;
}

core::Result<MemInfoExtended> ReadMemInfoExtended(const HostPaths& paths) {
  std::string path = paths.proc_root + "/meminfo";
  std::string buf;
  if (int err = readHostFile(paths, path, buf, ReadMode::Record)) return core::fail(openError(path, err).wrap("open meminfo"));
  MemInfoExtended m;
  LineIter lines(buf);
  // Lines without two fields or with a non-numeric value are skipped, as are keys not listed
  // below. A key that is missing keeps its default.
  while (auto line = lines.next()) {
    std::string_view f[2];
    if (splitFields(*line, f, 2) < 2) continue;
    auto v = parseNumber(f[1]);
    if (!v) continue;
    std::string_view key = f[0];
    if (!key.empty() && key.back() == ':') key.remove_suffix(1);
    double bytes = *v * 1024;  // the file counts kibibytes
    if (key == "MemTotal") m.Total = bytes;
    else if (key == "MemAvailable") m.Available = bytes;
    else if (key == "MemFree") m.Free = bytes;
    else if (key == "Buffers") m.Buffers = bytes;
    else if (key == "Cached") m.Cached = bytes;
    else if (key == "SReclaimable") m.SReclaimable = bytes;
    else if (key == "Shmem") m.Shmem = bytes;
    else if (key == "SwapTotal") m.SwapTotal = bytes;
    else if (key == "SwapFree") m.SwapFree = bytes;
  }
  // Used is Total minus Available: 8 GiB total with 2 GiB available gives 6 GiB used, which is 75
  // %. Without a MemAvailable line, Available stays at its default and used equals total. A zero
  // total leaves both figures untouched, so there is no division by zero.
  if (m.Total > 0) {
    m.Used = m.Total - m.Available;
    m.UsagePercent = m.Used / m.Total * 100;
  }
  // Swap figures follow the same pattern and are computed only when swap exists.
  if (m.SwapTotal > 0) {
    m.SwapUsed = m.SwapTotal - m.SwapFree;
    m.SwapUsagePercent = m.SwapUsed / m.SwapTotal * 100;
  }
  return m;
}

// ---- CPU -------------------------------------------------------------------------------------

core::Result<CPUSample> readCPUSampleDetailed(const HostPaths& paths) {
  std::string path = paths.proc_root + "/stat";
  // Only the first line matters; the rest of /proc/stat can be large on big machines.
  std::string buf;
  if (int err = readHostFile(paths, path, buf, ReadMode::FirstLine))
    return core::fail(openError(path, err).wrap("read cpu stat"));
  if (buf.empty()) return core::fail("parse cpu stat: empty file");
  std::string_view line(buf);
  line = line.substr(0, line.find('\n'));
  FieldIter it(line);
  auto name = it.next();
  // The nine fields are the "cpu" name plus the eight counters read next. Per-CPU lines are never
  // reached, because only the first line is read.
  if (!name || *name != "cpu" || countFields(line) < 9) return core::fail("parse cpu stat: missing aggregate cpu line");
  CPUSample s;
  for (auto& v : s.values) {
    auto f = it.next();
    auto n = parseNumber(*f);
    if (!n) return core::fail(numberError(*f).wrap("parse cpu val"));
    v = *n;
    s.total += v;
  }
  // Counters beyond the first eight enlarge the total but get no share of their own.
  while (auto f = it.next()) {
    if (auto n = parseNumber(*f)) s.total += *n;
  }
  return s;
}

// Shares of the time that passed between two samples. With 400 ticks elapsed and 300 of them idle,
// idle is 0.75 and usage is 25 %. Nice counts as user time, and IRQ and SoftIRQ count as system
// time. A total that did not grow is taken as 1 so there is no division by zero. Only the usage
// figure is clamped to 0–100.
CPUInfo cpuSharesBetween(const CPUSample& a, const CPUSample& b) {
  enum { User, Nice, System, Idle, IOWait, IRQ, SoftIRQ, Steal };
  auto d = [&](int i) { return b.values[i] - a.values[i]; };
  double total = b.total - a.total;
  if (total <= 0) total = 1;
  double idle = d(Idle) / total;
  CPUInfo c;
  c.UsagePercent = std::clamp((1 - idle) * 100, 0.0, 100.0);
  c.UserPercent = (d(User) + d(Nice)) / total * 100;
  c.SystemPercent = (d(System) + d(IRQ) + d(SoftIRQ)) / total * 100;
  c.IOWaitPercent = d(IOWait) / total * 100;
  c.StealPercent = d(Steal) / total * 100;
  c.IdlePercent = idle * 100;
  return c;
}

core::Result<CPUInfo> CollectCPUExtended(const core::Context& ctx, const HostPaths& paths) {
  auto first = readCPUSampleDetailed(paths);
  if (!first) return std::unexpected(first.error());
  // A context cancelled during the pause ends the collection with its error instead of a result
  // from a single sample.
  if (auto st = core::sleep_with_context(ctx, std::chrono::milliseconds(100)); !st) return std::unexpected(st.error());
  auto second = readCPUSampleDetailed(paths);
  if (!second) return std::unexpected(second.error());
  CPUInfo c = cpuSharesBetween(*first, *second);
  c.Cores = processCPUCount();

  std::string buf;
  // Load averages are optional. An unreadable or short loadavg file leaves all three at their
  // defaults and the collection does not fail.
  if (readHostFile(paths, paths.proc_root + "/loadavg", buf, ReadMode::Record) == 0) {
    std::string_view f[3];
    if (splitFields(buf, f, 3) == 3) {
      if (auto v = parseNumber(f[0])) c.Load1 = *v;
      if (auto v = parseNumber(f[1])) c.Load5 = *v;
      if (auto v = parseNumber(f[2])) c.Load15 = *v;
    }
  }
  // Load per core uses the one-minute load, so 6.0 over 4 cores gives 1.5.
  if (c.Cores > 0) c.LoadPerCore = c.Load1 / c.Cores;
  return c;
}

// ---- filesystems -----------------------------------------------------------------------------

namespace {

// Virtual, pseudo and container-layer filesystem types, which never describe real disk space.
constexpr std::string_view kExcludedFSTypes[] = {
    "overlay", "tmpfs",   "devtmpfs",  "squashfs", "proc",      "sysfs",       "cgroup", "cgroup2",
    "fusectl", "securityfs", "debugfs", "tracefs", "nsfs",      "autofs",      "mqueue", "hugetlbfs",
    "pstore",  "efivarfs", "binfmt_misc", "devpts", "configfs", "ramfs",       "pstorefs", "sysv",
};

// Mount points that are excluded along with everything below them.
constexpr std::string_view kExcludedMounts[] = {
    "/proc", "/sys", "/dev", "/run", "/snap", "/var/lib/docker/overlay2", "/var/lib/docker/containers",
    "/var/lib/kubelet/pods", "/run/user", "/boot/efi",
};

bool excludedType(std::string_view t) {
  return std::find(std::begin(kExcludedFSTypes), std::end(kExcludedFSTypes), t) != std::end(kExcludedFSTypes);
}

bool excludedMount(std::string_view mp) {
  for (std::string_view p : kExcludedMounts) {
    if (mp == p) return true;
    // A prefix matches only when a '/' follows it, so "/dev/shm" is excluded but "/devices" is
    // not.
    if (mp.size() > p.size() && mp.substr(0, p.size()) == p && mp[p.size()] == '/') return true;
  }
  return false;
}

}  // namespace

core::Result<std::vector<FilesystemInfo>> CollectFilesystemMounts(const HostPaths& paths) {
  std::string path = paths.proc_root + "/mounts";
  std::string buf;
  // No mount table, no filesystems: nothing is reported rather than figures that were not read.
  if (int err = readHostFile(paths, path, buf)) return core::fail(openError(path, err).wrap("open mounts"));

  std::vector<FilesystemInfo> out;
  // deviceMount holds, for each device, the mount point last accepted for it. listed holds every
  // accepted mount point.
  std::unordered_map<std::string, std::string> deviceMount;  // device -> mount point it is listed under
  std::unordered_set<std::string> listed;
  std::string statPath;
  LineIter lines(buf);
  while (auto line = lines.next()) {
    std::string_view f[3];
    if (splitFields(*line, f, 3) < 3) continue;
    std::string_view device = f[0], mp = f[1], type = f[2];
    if (excludedType(type) || excludedMount(mp)) continue;
    std::string mount(mp);
    // A mount point that appears twice is kept only at its first accepted entry.
    if (listed.count(mount)) continue;
    std::string dev(device);
    // A device already accepted under a mount point no longer than this one is skipped. For
    // example, /dev/sda1 at /data followed by /data/sub gives only /data. A later, shorter mount
    // point of the same device is listed as well.
    if (auto it = deviceMount.find(dev); it != deviceMount.end() && it->second.size() <= mount.size()) continue;

    // statPath is reused for every line, and the mount point is looked up under fs_root.
    statPath.assign(paths.fs_root).append(mount);
    struct statfs st{};
    // Unreachable mounts and zero-sized filesystems are skipped. They are not recorded for
    // deduplication either, so a later entry of the same device can still be listed.
    if (::statfs(statPath.c_str(), &st) != 0) continue;
    double bsize = static_cast<double>(st.f_bsize);
    double total = static_cast<double>(st.f_blocks) * bsize;
    if (total <= 0) continue;

    FilesystemInfo fs;
    fs.Device = dev;
    fs.Mountpoint = mount;
    fs.FSType = std::string(type);
    fs.TotalBytes = total;
    // Free counts all free blocks, while Available counts only those open to unprivileged users,
    // so Available can be smaller than Free.
    fs.FreeBytes = static_cast<double>(st.f_bfree) * bsize;
    fs.UsedBytes = total - fs.FreeBytes;
    fs.AvailableBytes = static_cast<double>(st.f_bavail) * bsize;
    fs.UsedPct = fs.UsedBytes / total * 100;
    fs.InodesTotal = static_cast<double>(st.f_files);
    fs.InodesFree = static_cast<double>(st.f_ffree);
    fs.InodesUsed = fs.InodesTotal - fs.InodesFree;
    // A filesystem without an inode count reports 0 % inode use instead of dividing by zero.
    fs.InodeUsedPct = fs.InodesTotal > 0 ? fs.InodesUsed / fs.InodesTotal * 100 : 0;

    deviceMount[dev] = mount;
    listed.insert(mount);
    out.push_back(std::move(fs));
  }
  return out;
}

// ---- interfaces ------------------------------------------------------------------------------

namespace {

// The attribute files of one interface under <sys_root>/class/net.
class IfaceDir {
 public:
  // The directory prefix is built once, and base_ marks where attribute names are appended. The
  // object keeps a reference to paths, so it must not outlive it.
  IfaceDir(const HostPaths& paths, std::string_view iface) : paths_(paths) {
    path_.reserve(paths.sys_root.size() + iface.size() + 24);
    path_.append(paths.sys_root).append("/class/net/").append(iface).push_back('/');
    base_ = path_.size();
  }

  // The trimmed content of a small attribute file, or nullopt when unreadable.
  std::optional<std::string_view> read(const char* attr, std::string& buf) {
    // The path is cut back to the directory prefix before each attribute is appended, so one
    // object serves any number of reads.
    path_.resize(base_);
    path_.append(attr);
    if (readHostFile(paths_, path_, buf, ReadMode::Record) != 0) return std::nullopt;
    // The returned view points into buf. It is valid only until buf is next written, including by
    // a later read that uses the same buffer.
    return core::trim_space(buf);
  }

 private:
  const HostPaths& paths_;
  std::string path_;
  std::size_t base_ = 0;
};

double mtuOf(IfaceDir& dir, std::string& buf) {
  auto text = dir.read("mtu", buf);
  // 1500 is used when the mtu file is missing or does not hold a number.
  if (!text) return 1500;
  auto v = parseNumber(*text);
  return v ? *v : 1500;
}

// An optional "0x" prefix is dropped. Non-hex content, or a value wider than 64 bits, gives an
// empty string.
std::string flagsOf(IfaceDir& dir, std::string& buf) {
  auto text = dir.read("flags", buf);
  if (!text) return "";
  std::string_view hex = *text;
  if (hex.substr(0, 2) == "0x") hex.remove_prefix(2);
  if (hex.empty()) return "";
  unsigned long long flags = 0;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return "";
    // If any of the top four bits is already set, the next shift would lose them, so the value is
    // rejected.
    if (flags >> 60) return "";  // does not fit in 64 bits
    flags = flags << 4 | static_cast<unsigned>(d);
  }
  // Each of six bits adds one letter, always in this order, and all other bits are ignored.
  std::string out;
  if (flags & 0x1) out += 'U';
  if (flags & 0x2) out += 'B';
  if (flags & 0x8) out += 'L';
  if (flags & 0x40) out += 'R';
  if (flags & 0x100) out += 'P';
  if (flags & 0x1000) out += 'M';
  return out;
}

}  // namespace

double readMTU(const std::string& iface, const HostPaths& paths) {
  std::string buf;
  IfaceDir dir(paths, iface);
  return mtuOf(dir, buf);
}

std::string readFlags(const std::string& iface, const HostPaths& paths) {
  std::string buf;
  IfaceDir dir(paths, iface);
  return flagsOf(dir, buf);
}

core::Result<std::vector<InterfaceInfo>> CollectNetworkInterfaces(const HostPaths& paths) {
  std::string path = paths.proc_root + "/net/dev";
  std::string buf;
  if (int err = readHostFile(paths, path, buf)) return core::fail(openError(path, err).wrap("open net dev"));
  LineIter lines(buf);
  // The first two lines are column headers. A file with fewer lines is an error rather than an
  // empty list.
  if (!lines.next() || !lines.next()) return core::fail("invalid net dev format");

  std::vector<InterfaceInfo> out;
  std::string attr;
  while (auto line = lines.next()) {
    auto colon = line->find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view rest = line->substr(colon + 1);
    // The counters are the text after the first colon, up to any further colon.
    std::string_view counters = rest.substr(0, rest.find(':'));
    std::string_view f[16];
    // Lines with fewer than sixteen counters are skipped, and counters that do not parse read as
    // 0.
    if (splitFields(counters, f, 16) < 16) continue;
    auto num = [&](int i) {
      auto v = parseNumber(f[i - 1]);
      return v ? *v : 0.0;
    };
    InterfaceInfo in;
    in.Name = std::string(core::trim_space(line->substr(0, colon)));
    // Counter positions count from 1. Positions 1 to 4 are received bytes, packets, errors and
    // drops, and 9 to 12 are the same for transmit.
    in.RxBytes = num(1);
    in.RxPackets = num(2);
    in.RxErrors = num(3);
    in.RxDrops = num(4);
    in.TxBytes = num(9);
    in.TxPackets = num(10);
    in.TxErrors = num(11);
    in.TxDrops = num(12);
    IfaceDir dir(paths, in.Name);
    // attr is shared by every read, and each view is used before the next read overwrites it.
    // Status is 1 only for "up", and keeps its default when operstate cannot be read.
    if (auto s = dir.read("operstate", attr)) in.Status = *s == "up" ? 1 : 0;
    if (auto s = dir.read("speed", attr)) {
      auto v = parseNumber(*s);
      // A speed file that is not a number gives 0, while an unreadable one leaves the default.
      in.SpeedMbps = v ? *v : 0;
    }
    in.MTU = mtuOf(dir, attr);
    in.Flags = flagsOf(dir, attr);
    out.push_back(std::move(in));
  }
  return out;
}

// ---- the collector ---------------------------------------------------------------------------

bool resourceTopWanted(const config::CollectorRaw& cfg, const CPUInfo& cpu, const MemInfoExtended& mem) {
  // Always collected when enabled is exactly "true"; otherwise only when CPU or memory usage has
  // reached 80 %.
  return cfg.enabled == "true" || cpu.UsagePercent >= 80 || mem.UsagePercent >= 80;
}

// A top_n below 1 falls back to the default count.
int64_t resourceTopEntries(const config::CollectorRaw& cfg) { return cfg.top_n < 1 ? config::kDefaultResourceTopN : cfg.top_n; }

HostCollector::HostCollector(config::IdentityConfig identity_, std::string serverURL_, config::CollectorRaw probeCfg_,
                             config::CollectorRaw resourceTopCfg_, config::CollectorRaw dockerCfg_)
    : identity(std::move(identity_)),
      serverURL(std::move(serverURL_)),
      probeCfg(std::move(probeCfg_)),
      resourceTopCfg(std::move(resourceTopCfg_)),
      dockerCfg(std::move(dockerCfg_)),
      kept_(std::make_shared<KeptFiles>()) {}

// Settings come from the "network_probe", "resource_top" and "docker" collector entries.
HostCollector::HostCollector(const config::Config& cfg)
    : HostCollector(cfg.identity, cfg.agent.server_url, config::collector(cfg, "network_probe"),
                    config::collector(cfg, "resource_top"), config::collector(cfg, "docker")) {}

core::Result<HostSnapshot> HostCollector::Collect(const core::Context& ctx) const {
  // A context that is already cancelled or expired returns its error before anything is read.
  if (auto err = ctx.err()) return core::fail(*err);
  HostSnapshot snap;
  snap.OS = "linux";
  snap.Arch = buildArch();

  // networkIdentity, when set, replaces network detection. A failure leaves the network and
  // primary address fields empty.
  auto net = networkIdentity ? networkIdentity(serverURL, identity) : detectNetwork(serverURL, identity);
  if (net) {
    snap.Network = std::move(*net);
    snap.PrimaryIP = snap.Network.PrimaryIP;
    snap.PrimaryIFace = snap.Network.PrimaryInterface;
  }

  // The readers get a copy of paths that points at the shared KeptFiles. sweep runs once, after
  // all of them and the ping have finished.
  HostPaths kept = paths;
  kept.kept = kept_.get();
  // A reader that fails leaves its part of the snapshot at default values, and the collection
  // still succeeds.
  if (auto v = readUptime(kept)) snap.UptimeSeconds = *v;
  if (auto v = ReadMemInfoExtended(kept)) snap.Memory = *v;
  if (auto v = CollectCPUExtended(ctx, kept)) snap.CPU = *v;
  if (auto v = CollectFilesystemMounts(kept)) snap.Filesystems = std::move(*v);
  if (auto v = CollectNetworkInterfaces(kept)) snap.Interfaces = std::move(*v);

  // gatewayPing, when set, replaces the real probe. A failed probe leaves GatewayPing empty, so no
  // gateway samples are emitted later.
  auto ping = gatewayPing ? gatewayPing(ctx, probeCfg) : CollectGatewayPing(ctx, probeCfg, kept);
  if (ping) snap.GatewayPing = std::move(*ping);
  kept_->sweep();

  if (resourceTopWanted(resourceTopCfg, snap.CPU, snap.Memory)) {
    ResourceTopOptions opts;
    // The resource-top collection gets the plain paths, without the KeptFiles pointer.
    opts.paths = paths;
    opts.sleep = resourceTopSleep;
    opts.resolveDockerContainerMetadata = resolveDockerContainerMetadata;
    // The memory total is passed on as read, which is zero when meminfo failed.
    snap.ResourceTop = CollectTopProcesses(ctx, resourceTopEntries(resourceTopCfg), snap.Memory.Total, resourceTopCfg,
                                           dockerCfg, opts);
  }
  return snap;
}

}  // namespace tamro::collectors
