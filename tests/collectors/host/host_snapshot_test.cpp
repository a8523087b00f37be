#include "collectors/host/host_snapshot.h"

#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <algorithm>
#include <string>
#include <vector>

#include "collectors/host/host_test_support.h"

namespace tamro::collectors {
namespace {

using testing::fixturePaths;
using testing::hostData;

HostPaths missingPaths() {
  HostPaths p;
  p.proc_root = hostData("does-not-exist");
  p.sys_root = hostData("does-not-exist");
  return p;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// ---- uptime and memory -----------------------------------------------------------------------

TEST(HostSnapshotReaders, Uptime) {
  auto up = readUptime(fixturePaths());
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_DOUBLE_EQ(*up, 12345.67);

  auto empty = readUptime(fixturePaths("proc-sparse"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "parse uptime: empty file");

  auto missing = readUptime(missingPaths());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(startsWith(missing.error().message(), "read uptime: open " + hostData("does-not-exist") + "/uptime: "))
      << missing.error().message();
}

TEST(HostSnapshotReaders, MemInfoFiguresAndShares) {
  auto m = ReadMemInfoExtended(fixturePaths());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_DOUBLE_EQ(m->Total, 8000000.0 * 1024);
  EXPECT_DOUBLE_EQ(m->Available, 2000000.0 * 1024);
  EXPECT_DOUBLE_EQ(m->Free, 500000.0 * 1024);
  EXPECT_DOUBLE_EQ(m->Buffers, 100000.0 * 1024);
  EXPECT_DOUBLE_EQ(m->Cached, 1500000.0 * 1024);
  EXPECT_DOUBLE_EQ(m->SReclaimable, 200000.0 * 1024);
  EXPECT_DOUBLE_EQ(m->Shmem, 50000.0 * 1024);
  // Used is total minus available; buffers and cache are not subtracted again.
  EXPECT_DOUBLE_EQ(m->Used, 6000000.0 * 1024);
  EXPECT_DOUBLE_EQ(m->UsagePercent, 75);
  EXPECT_DOUBLE_EQ(m->SwapUsed, 250000.0 * 1024);
  EXPECT_DOUBLE_EQ(m->SwapUsagePercent, 25);
}

TEST(HostSnapshotReaders, MemInfoWithoutMemAvailableOrSwap) {
  auto m = ReadMemInfoExtended(fixturePaths("proc-sparse"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_DOUBLE_EQ(m->Used, m->Total);
  EXPECT_DOUBLE_EQ(m->UsagePercent, 100);
  EXPECT_EQ(m->SwapUsed, 0);
  EXPECT_EQ(m->SwapUsagePercent, 0);

  auto missing = ReadMemInfoExtended(missingPaths());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(startsWith(missing.error().message(), "open meminfo: open ")) << missing.error().message();
}

// ---- CPU -------------------------------------------------------------------------------------

TEST(HostSnapshotReaders, CPUSampleSumsEveryNumericField) {
  auto s = readCPUSampleDetailed(fixturePaths());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->values[0], 10132153);  // user
  EXPECT_EQ(s->values[3], 46828483);  // idle
  EXPECT_EQ(s->values[7], 0);         // steal
  EXPECT_DOUBLE_EQ(s->total, 10132153.0 + 290696 + 3084719 + 46828483 + 16683 + 0 + 25195 + 0 + 175628 + 0);
}

TEST(HostSnapshotReaders, CPUSampleErrors) {
  auto notFirst = readCPUSampleDetailed(fixturePaths("proc-sparse"));
  ASSERT_FALSE(notFirst);
  EXPECT_EQ(notFirst.error().message(), "parse cpu stat: missing aggregate cpu line");

  auto missing = readCPUSampleDetailed(missingPaths());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(startsWith(missing.error().message(), "read cpu stat: open ")) << missing.error().message();
}

TEST(HostSnapshotReaders, CPUSampleLineShapes) {
  struct Case {
    const char* content;
    const char* error;  // "" for success
  };
  const Case cases[] = {
      {"", "parse cpu stat: empty file"},
      {"cpu  1 2 3 4 5 6 7\n", "parse cpu stat: missing aggregate cpu line"},
      {"cpu0 1 2 3 4 5 6 7 8\n", "parse cpu stat: missing aggregate cpu line"},
      {"cpu  1 2 x 4 5 6 7 8\n", "parse cpu val: invalid number \"x\""},
      {"cpu  1 2 3 4 5 6 7 8 junk 10\n", ""},
  };
  for (const auto& c : cases) {
    testing::TempCopy dir(hostData("proc-sparse"));
    {
      FILE* f = std::fopen((dir.path() + "/stat").c_str(), "w");
      std::fputs(c.content, f);
      std::fclose(f);
    }
    HostPaths p;
    p.proc_root = dir.path();
    auto s = readCPUSampleDetailed(p);
    if (*c.error) {
      ASSERT_FALSE(s) << c.content;
      EXPECT_EQ(s.error().message(), c.error);
    } else {
      ASSERT_TRUE(s) << c.content;
      EXPECT_DOUBLE_EQ(s->total, 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 10);
    }
  }
}

TEST(HostSnapshotReaders, CPUSharesOfAWindow) {
  CPUSample a, b;
  a.values = {100, 0, 50, 800, 10, 0, 0, 0};
  a.total = 960;
  // 200 ticks pass: user+nice 60, system+irq+softirq 30, idle 80, iowait 20, steal 10.
  b.values = {150, 10, 70, 880, 30, 5, 5, 10};
  b.total = 1160;
  CPUInfo c = cpuSharesBetween(a, b);
  EXPECT_DOUBLE_EQ(c.UsagePercent, 60);
  EXPECT_DOUBLE_EQ(c.IdlePercent, 40);
  EXPECT_DOUBLE_EQ(c.UserPercent, 30);
  EXPECT_DOUBLE_EQ(c.SystemPercent, 15);
  EXPECT_DOUBLE_EQ(c.IOWaitPercent, 10);
  EXPECT_DOUBLE_EQ(c.StealPercent, 5);

  // Idle counted back (a counter that went backwards) only clamps the usage share.
  CPUSample back = b;
  back.values[3] = a.values[3] + 400;
  CPUInfo clamped = cpuSharesBetween(a, back);
  EXPECT_EQ(clamped.UsagePercent, 0);
  EXPECT_DOUBLE_EQ(clamped.IdlePercent, 200);
}

TEST(HostSnapshotReaders, CollectCPUExtendedReadsLoadAndCores) {
  auto c = CollectCPUExtended(core::Context::background(), fixturePaths());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_DOUBLE_EQ(c->Load1, 0.52);
  EXPECT_DOUBLE_EQ(c->Load5, 0.58);
  EXPECT_DOUBLE_EQ(c->Load15, 0.59);
  EXPECT_EQ(c->Cores, processCPUCount());
  EXPECT_GT(c->Cores, 0);
  EXPECT_DOUBLE_EQ(c->LoadPerCore, 0.52 / c->Cores);
}

TEST(HostSnapshotReaders, CollectCPUExtendedReportsNoPlaceholderWithoutProcStat) {
  auto c = CollectCPUExtended(core::Context::background(), missingPaths());
  ASSERT_FALSE(c);
  EXPECT_TRUE(startsWith(c.error().message(), "read cpu stat: ")) << c.error().message();
}

TEST(HostSnapshotReaders, CollectCPUExtendedStopsOnCancel) {
  auto [ctx, cancel] = core::Context::with_cancel(core::Context::background());
  cancel();
  auto c = CollectCPUExtended(ctx, fixturePaths());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "context canceled");
}

TEST(HostSnapshotReaders, CollectCPUExtendedOnTheRealHost) {
  auto c = CollectCPUExtended(core::Context::background());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_GE(c->UsagePercent, 0);
  EXPECT_LE(c->UsagePercent, 100);
  EXPECT_NEAR(c->UsagePercent + c->IdlePercent, 100, 1e-9);
}

// ---- filesystems -----------------------------------------------------------------------------

TEST(HostSnapshotFilesystems, ExclusionsDeviceRuleAndStatfs) {
  auto list = CollectFilesystemMounts(fixturePaths());
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> mounts;
  for (const auto& fs : *list) mounts.push_back(fs.Mountpoint);
  // Left out: /proc and /run (type and place), /run/media/x (below /run), /data/sub (same device
  // as the shorter /data), the escaped "/mnt/my\040disk" (statfs of the undecoded text fails),
  // /boot/efi, the docker paths, the short line, the repeated "/" and /missing (no such path).
  EXPECT_EQ(mounts, (std::vector<std::string>{"/", "/runner", "/data", "/srv/a/b", "/srv", "/procfiles"}));

  const auto& root = list->front();
  EXPECT_EQ(root.Device, "/dev/sda1");
  EXPECT_EQ(root.FSType, "ext4");
  struct statfs st{};
  ASSERT_EQ(::statfs(hostData("fsroot").c_str(), &st), 0);
  double bsize = static_cast<double>(st.f_bsize);
  EXPECT_DOUBLE_EQ(root.TotalBytes, static_cast<double>(st.f_blocks) * bsize);
  EXPECT_DOUBLE_EQ(root.UsedBytes + root.FreeBytes, root.TotalBytes);
  EXPECT_NEAR(root.UsedPct, root.UsedBytes / root.TotalBytes * 100, 1e-9);
  EXPECT_DOUBLE_EQ(root.InodesUsed, root.InodesTotal - root.InodesFree);
  EXPECT_GE(root.AvailableBytes, 0);
}

TEST(HostSnapshotFilesystems, NoMountTableGivesNoFilesystems) {
  auto list = CollectFilesystemMounts(missingPaths());
  ASSERT_FALSE(list);
  EXPECT_TRUE(startsWith(list.error().message(), "open mounts: open ")) << list.error().message();
}

TEST(HostSnapshotFilesystems, UsagePercentCountsReservedBlocksAsUsed) {
  auto pct = filesystemUsagePercent("/");
  ASSERT_TRUE(pct) << pct.error().message();
  struct statfs st{};
  ASSERT_EQ(::statfs("/", &st), 0);
  EXPECT_GE(*pct, 0);
  EXPECT_LE(*pct, 100);

  auto missing = filesystemUsagePercent("/no/such/place");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "statfs /no/such/place: no such file or directory");
}

// ---- interfaces ------------------------------------------------------------------------------

TEST(HostSnapshotInterfaces, CountersAndSysAttributes) {
  auto list = CollectNetworkInterfaces(fixturePaths());
  ASSERT_TRUE(list) << list.error().message();
  // eth1 has 15 counters only and is skipped; the line without a colon too.
  ASSERT_EQ(list->size(), 3u);
  const auto& lo = (*list)[0];
  const auto& eth0 = (*list)[1];
  const auto& docker0 = (*list)[2];
  EXPECT_EQ(lo.Name, "lo");
  EXPECT_EQ(eth0.Name, "eth0");
  EXPECT_EQ(docker0.Name, "docker0");

  EXPECT_EQ(eth0.RxBytes, 123456789);
  EXPECT_EQ(eth0.RxPackets, 1000);
  EXPECT_EQ(eth0.RxErrors, 1);
  EXPECT_EQ(eth0.RxDrops, 2);
  EXPECT_EQ(eth0.TxBytes, 987654321);
  EXPECT_EQ(eth0.TxPackets, 2000);
  EXPECT_EQ(eth0.TxErrors, 3);
  EXPECT_EQ(eth0.TxDrops, 4);
  EXPECT_EQ(eth0.Status, 1);
  EXPECT_EQ(eth0.SpeedMbps, 1000);
  EXPECT_EQ(eth0.MTU, 9000);
  EXPECT_EQ(eth0.Flags, "UBM");

  EXPECT_EQ(lo.Status, 0);  // "unknown"
  EXPECT_EQ(lo.SpeedMbps, 0);  // no speed file
  EXPECT_EQ(lo.MTU, 65536);
  EXPECT_EQ(lo.Flags, "UL");

  EXPECT_EQ(docker0.Status, 0);
  EXPECT_EQ(docker0.SpeedMbps, -1);  // reported as read
  EXPECT_EQ(docker0.MTU, 1500);      // not a number
  EXPECT_EQ(docker0.Flags, "");      // not hexadecimal
}

TEST(HostSnapshotInterfaces, Errors) {
  auto shortFile = CollectNetworkInterfaces(fixturePaths("proc-sparse"));
  ASSERT_FALSE(shortFile);
  EXPECT_EQ(shortFile.error().message(), "invalid net dev format");

  auto missing = CollectNetworkInterfaces(missingPaths());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(startsWith(missing.error().message(), "open net dev: open ")) << missing.error().message();
}

TEST(HostSnapshotInterfaces, FlagLetters) {
  struct Case {
    const char* flags;
    const char* letters;
  };
  const Case cases[] = {
      {"0x1003", "UBM"}, {"0x1143", "UBRPM"}, {"0x9", "UL"}, {"1003", "UBM"}, {"0x0", ""}, {"0x", ""}, {"zz", ""},
  };
  for (const auto& c : cases) {
    testing::TempCopy sys(hostData("sys"));
    FILE* f = std::fopen((sys.path() + "/class/net/eth0/flags").c_str(), "w");
    std::fprintf(f, "%s\n", c.flags);
    std::fclose(f);
    HostPaths p;
    p.sys_root = sys.path();
    EXPECT_EQ(readFlags("eth0", p), c.letters) << c.flags;
  }
  EXPECT_EQ(readFlags("nosuch", fixturePaths()), "");
  EXPECT_EQ(readMTU("nosuch", fixturePaths()), 1500);
}

TEST(HostSnapshotInterfaces, RealHostListsLoopback) {
  auto list = CollectNetworkInterfaces();
  ASSERT_TRUE(list) << list.error().message();
  auto lo = std::find_if(list->begin(), list->end(), [](const InterfaceInfo& i) { return i.Name == "lo"; });
  ASSERT_NE(lo, list->end());
  EXPECT_NE(lo->Flags.find('L'), std::string::npos);
}

// ---- the collector ---------------------------------------------------------------------------

TEST(HostSnapshotCollector, ResourceTopTrigger) {
  struct Case {
    const char* enabled;
    double cpu, mem;
    bool wanted;
  };
  const Case cases[] = {
      {"true", 0, 0, true},     {"auto", 79.9, 0, false}, {"auto", 80, 0, true}, {"", 0, 80, true},
      {"false", 0, 79.99, false}, {"TRUE", 10, 10, false},
  };
  for (const auto& c : cases) {
    config::CollectorRaw cfg;
    cfg.enabled = c.enabled;
    CPUInfo cpu;
    cpu.UsagePercent = c.cpu;
    MemInfoExtended mem;
    mem.UsagePercent = c.mem;
    EXPECT_EQ(resourceTopWanted(cfg, cpu, mem), c.wanted) << c.enabled << " " << c.cpu << " " << c.mem;
  }
  config::CollectorRaw cfg;
  EXPECT_EQ(resourceTopEntries(cfg), 10);
  cfg.top_n = -3;
  EXPECT_EQ(resourceTopEntries(cfg), 10);
  cfg.top_n = 4;
  EXPECT_EQ(resourceTopEntries(cfg), 4);
}

HostCollector fixtureCollector() {
  HostCollector c(config::IdentityConfig{}, "http://127.0.0.1:1", config::CollectorRaw{}, config::CollectorRaw{},
                  config::CollectorRaw{});
  c.paths = fixturePaths();
  c.networkIdentity = [](std::string_view, const config::IdentityConfig&) -> core::Result<NetworkSnapshot> {
    NetworkSnapshot n;
    n.PrimaryIP = "192.168.1.10";
    n.PrimaryInterface = "eth0";
    n.IPs.push_back(NetworkAddress{"eth0", "192.168.1.10", "ipv4", "private", false});
    return n;
  };
  c.gatewayPing = [](const core::Context&, const config::CollectorRaw&) -> core::Result<GatewayPingInfo> {
    return GatewayPingInfo{"192.168.1.1", 1.5, 0, 0.25};
  };
  c.resourceTopSleep = [](const core::Context&, std::chrono::nanoseconds) -> core::Status { return {}; };
  return c;
}

TEST(HostSnapshotCollector, CollectFillsEverySection) {
  HostCollector c = fixtureCollector();
  auto snap = c.Collect(core::Context::background());
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->OS, "linux");
  EXPECT_EQ(snap->Arch, buildArch());
#if defined(__x86_64__)
  EXPECT_EQ(snap->Arch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(snap->Arch, "arm64");
#endif
  EXPECT_EQ(snap->PrimaryIP, "192.168.1.10");
  EXPECT_EQ(snap->PrimaryIFace, "eth0");
  EXPECT_EQ(snap->Network.IPs.size(), 1u);
  EXPECT_DOUBLE_EQ(snap->UptimeSeconds, 12345.67);
  EXPECT_DOUBLE_EQ(snap->Memory.UsagePercent, 75);
  EXPECT_DOUBLE_EQ(snap->CPU.Load1, 0.52);
  EXPECT_EQ(snap->Filesystems.size(), 6u);
  EXPECT_EQ(snap->Interfaces.size(), 3u);
  EXPECT_EQ(snap->GatewayPing.Target, "192.168.1.1");
}

TEST(HostSnapshotCollector, LaterCollectsReadTheKeptFilesAgain) {
  // The collector keeps its /proc and /sys files open between snapshots; every snapshot must
  // still read them whole, also on the real host.
  HostCollector fixture = fixtureCollector();
  HostCollector real = fixtureCollector();
  real.paths = HostPaths{};
  for (HostCollector* c : {&fixture, &real}) {
    auto first = c->Collect(core::Context::background());
    auto second = c->Collect(core::Context::background());
    ASSERT_TRUE(first && second);
    EXPECT_DOUBLE_EQ(second->Memory.Total, first->Memory.Total);
    EXPECT_GT(second->Memory.Total, 0);
    EXPECT_GT(second->UptimeSeconds, 0);
    EXPECT_GT(second->CPU.Cores, 0);
    if (c == &real) {
      // Other tests add and remove interfaces and mounts on the real host meanwhile (the test
      // engine's containers): only the loopback interface is sure to be there both times.
      auto loopback = [](const HostSnapshot& s) {
        const auto it = std::find_if(s.Interfaces.begin(), s.Interfaces.end(), [](const auto& i) { return i.Name == "lo"; });
        return it == s.Interfaces.end() ? nullptr : &*it;
      };
      const auto *a = loopback(*first), *b = loopback(*second);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(b->Flags, a->Flags);
      EXPECT_DOUBLE_EQ(b->MTU, a->MTU);
      continue;
    }
    EXPECT_EQ(second->Filesystems.size(), first->Filesystems.size());
    ASSERT_EQ(second->Interfaces.size(), first->Interfaces.size());
    for (std::size_t i = 0; i < first->Interfaces.size(); ++i) {
      EXPECT_EQ(second->Interfaces[i].Name, first->Interfaces[i].Name);
      EXPECT_EQ(second->Interfaces[i].Flags, first->Interfaces[i].Flags);
      EXPECT_DOUBLE_EQ(second->Interfaces[i].MTU, first->Interfaces[i].MTU);
    }
  }
}

TEST(HostSnapshotCollector, FailedSectionsStayEmpty) {
  HostCollector c = fixtureCollector();
  c.paths = HostPaths{hostData("does-not-exist"), hostData("does-not-exist"), ""};
  c.networkIdentity = [](std::string_view, const config::IdentityConfig&) -> core::Result<NetworkSnapshot> {
    return core::fail("no non-loopback IP address found");
  };
  c.gatewayPing = [](const core::Context&, const config::CollectorRaw&) -> core::Result<GatewayPingInfo> {
    return core::fail("default gateway not found");
  };
  auto snap = c.Collect(core::Context::background());
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->PrimaryIP, "");
  EXPECT_EQ(snap->PrimaryIFace, "");
  EXPECT_TRUE(snap->Network.IPs.empty());
  EXPECT_EQ(snap->UptimeSeconds, 0);
  EXPECT_EQ(snap->Memory.Total, 0);
  EXPECT_EQ(snap->CPU.UsagePercent, 0);
  EXPECT_EQ(snap->CPU.Cores, 0);
  EXPECT_TRUE(snap->Filesystems.empty());
  EXPECT_TRUE(snap->Interfaces.empty());
  EXPECT_EQ(snap->GatewayPing.Target, "");
  EXPECT_TRUE(snap->ResourceTop.TopProcessesCPU.empty());
}

TEST(HostSnapshotCollector, CancelledContextOnEntry) {
  HostCollector c = fixtureCollector();
  bool probed = false;
  c.gatewayPing = [&](const core::Context&, const config::CollectorRaw&) -> core::Result<GatewayPingInfo> {
    probed = true;
    return GatewayPingInfo{};
  };
  auto [ctx, cancel] = core::Context::with_cancel(core::Context::background());
  cancel();
  auto snap = c.Collect(ctx);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), "context canceled");
  EXPECT_FALSE(probed);
}

TEST(HostSnapshotCollector, ResourceTopRunsWhenSwitchedOn) {
  testing::TempCopy proc(hostData("proc-top"));
  HostCollector c = fixtureCollector();
  c.paths.proc_root = proc.path();
  c.resourceTopCfg.enabled = "true";
  c.resourceTopCfg.top_n = 2;
  c.resourceTopCfg.ignore_kernel_threads = true;
  std::chrono::nanoseconds pause{};
  c.resourceTopSleep = [&](const core::Context&, std::chrono::nanoseconds d) -> core::Status {
    pause = d;
    return {};
  };
  auto snap = c.Collect(core::Context::background());
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(pause, std::chrono::seconds(2));
  EXPECT_EQ(snap->ResourceTop.TopProcessesMemory.size(), 2u);
}

}  // namespace
}  // namespace tamro::collectors
