// One virtualization pass with all four collectors on: KVM and QEMU over a fixture /proc tree of N
// QEMU-like processes, libvirt through the real virsh on libvirt's test driver, Proxmox VE through
// stand-in platform tools answering for N guests (3/4 VMs, 1/4 containers, half of them running)
// and 20 storages. Reported per pass: processes started, the agent's own CPU (RUSAGE_SELF: the
// children's CPU is not in it), checks and samples; after all passes: descriptors and resident
// memory left behind. Needs virsh (libvirt-clients).
//   build/tamro_bench --benchmark_filter=BM_VirtPass      (TAMRO_BENCH_VIRT_PASSES, default 1000)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "collectors/virt/virt.h"
#include "self_usage.h"

namespace {

using namespace tamro;
namespace fs = std::filesystem;

// Creates any missing parent directories first, so callers can write deep paths such as
// root/proc/1000/comm without preparing the tree.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Builds the whole temporary tree in the constructor and removes it in the destructor; the object
// must outlive every pass, since PATH, TAMRO_FAKE_PVE and LIBVIRT_DEFAULT_URI all point into dir.
struct Fixture {
  std::string dir;
  explicit Fixture(int guests) {
    char tmpl[] = "/tmp/tamro-virt-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // /proc: one QEMU per guest, some other processes, kvm modules, /dev/kvm.
    for (int i = 0; i < guests + 50; ++i) {
      // Process directories are numbered from 1000; the first guests entries are QEMU processes
      // and the remaining 50 are sshd, so guests=100 gives 150 directories.
      const std::string p = dir + "/root/proc/" + std::to_string(1000 + i);
      const bool qemu = i < guests;
      const std::string comm = qemu ? "qemu-system-x86" : "sshd";
      writeFile(p + "/comm", comm + "\n");
      // The explicit length 16 keeps the second string's NUL separators, and writing \000 stops
      // the following digit from being read as part of the octal escape.
      writeFile(p + "/cmdline", qemu ? std::string("/usr/bin/qemu-system-x86_64\0-name\0guest=vm") + std::to_string(i) +
                                           std::string("\0-m\0004096\0-smp\0004\0", 16)
                                     : std::string("sshd\0", 5));
      // Fields follow the /proc/PID/stat layout with comm in parentheses, and the same PID appears
      // again further along the line.
      writeFile(p + "/stat", std::to_string(1000 + i) + " (" + comm + ") S 1 1 1 0 -1 4194560 5000 0 10 0 " +
                                 std::to_string(1000 + i) + " 300 0 0 20 0 4 0 1000 1000000 512\n");
      writeFile(p + "/status", "Name:\t" + comm + "\nVmRSS:\t  4194304 kB\n");
    }
    writeFile(dir + "/root/proc/modules", "kvm_intel 380928 0 - Live 0x0\nkvm 1142784 1 kvm_intel, Live 0x0\n");
    // Written as an empty regular file; only its path exists.
    writeFile(dir + "/root/dev/kvm", "");
    // libvirt's test driver.
    std::string xml = "<node>\n";
    for (int i = 0; i < 20; ++i)
      xml += "<domain type='test'><name>d" + std::to_string(i) +
             "</name><memory>1024</memory><os><type>hvm</type></os></domain>\n";
    xml += "<pool type='dir'><name>p</name><target><path>/nonexistent/p</path></target></pool>\n</node>\n";
    writeFile(dir + "/host.xml", xml);
    // The platform's tools.
    const std::string bin = dir + "/bin";
    // The script picks its answer by the name it was called as, and pvesh also adds its second
    // argument with slashes turned into underscores; "pvesh get /nodes/pve1/qemu" prints
    // answers/pvesh_nodes_pve1_qemu.out.
    writeFile(bin + "/fake",
              "#!/bin/sh\nname=$(basename \"$0\")\n[ \"$name\" = pvesh ] && name=pvesh$(echo \"$2\" | tr / _)\n"
              "exec cat \"$TAMRO_FAKE_PVE/$name.out\"\n");
    // Owner execute permission lets every symlink below run the script.
    fs::permissions(bin + "/fake", fs::perms::owner_all);
    for (const char* t : {"pvesh", "pvecm", "pveversion", "systemctl"})
      fs::create_symlink(bin + "/fake", bin + "/" + t);
    const std::string a = dir + "/answers/";
    writeFile(a + "pveversion.out", "pve-manager/8.2.4/faa83925c9641325 (running kernel: 6.8.12-1-pve)\n");
    writeFile(a + "pvecm.out", "Expected votes:   3\nTotal votes:      3\n");
    // Every systemctl call gets this same reply, whatever its arguments.
    writeFile(a + "systemctl.out", "active\nactive\nactive\nactive\nactive\nactive\nactive\nactive\nactive\n");
    writeFile(
        a + "pvesh_cluster_status.out",
        R"([{"type":"cluster","quorate":1},{"type":"node","name":"pve1","online":1},{"type":"node","name":"pve2","online":1}])");
    writeFile(a + "pvesh_nodes.out", R"([{"node":"pve2"},{"node":"pve1"}])");
    writeFile(
        a + "pvesh_nodes_pve1_status.out",
        R"({"cpu":0.05,"memory":{"used":1.2e10,"total":3.4e10},"rootfs":{"used":3.7e10,"total":1e11},"uptime":123456})");
    std::string vms = "[", lxc = "[", resources = "[";
    for (int i = 0; i < guests; ++i) {
      const std::string id = std::to_string(100 + i);
      // Odd indexes are stopped and every index with i % 4 == 3 is odd, so all containers are
      // stopped and only VMs run; 100 guests give 75 VMs and 25 containers.
      const std::string status = i % 2 ? "stopped" : "running";
      const bool isVM = i % 4 != 3;
      std::string& list = isVM ? vms : lxc;
      // Each list starts as "[" (size 1), so a comma goes before every entry but the first.
      if (list.size() > 1) list += ",";
      list +=
          R"({"vmid":)" + id + R"(,"name":"guest-)" + id + R"(","status":")" + status +
          R"(","cpu":0.12,"mem":1073741824,"maxmem":2147483648,"diskread":123456,"diskwrite":654321,"netin":1000,"netout":2000,"uptime":3600,"tags":"prod;monitored"})";
      if (resources.size() > 1) resources += ",";
      resources += R"({"id":"qemu/)" + id + R"(","type":"qemu","vmid":)" + id + R"(,"hastate":"started"})";
    }
    writeFile(a + "pvesh_nodes_pve1_qemu.out", vms + "]");
    writeFile(a + "pvesh_nodes_pve1_lxc.out", lxc + "]");
    writeFile(a + "pvesh_cluster_resources.out", resources + "]");
    std::string storages = "[";
    for (int i = 0; i < 20; ++i)
      storages += std::string(i ? "," : "") + R"({"storage":"s)" + std::to_string(i) +
                  R"(","type":"dir","content":"images","active":1,"enabled":1,"total":1000,"used":)" +
                  std::to_string(40 * i) + R"(,"avail":100})";
    writeFile(a + "pvesh_nodes_pve1_storage.out", storages + "]");
    writeFile(dir + "/root/etc/pve/corosync.conf", "totem {}\n");
  }
  // The error_code overload keeps removal failures from throwing out of the destructor.
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_VirtPass(benchmark::State& state) {
  // The guest count comes from the Arg values registered below: 100, 200 or 400.
  const int guests = static_cast<int>(state.range(0));
  Fixture fx(guests);
  // Putting the fixture's bin first makes the symlinked tools win over any installed ones, while
  // virsh is still found further along the existing PATH.
  const std::string path = fx.dir + "/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("TAMRO_FAKE_PVE", (fx.dir + "/answers").c_str(), 1);
  ::setenv("LIBVIRT_DEFAULT_URI", ("test://" + fx.dir + "/host.xml").c_str(), 1);

  long started = 0;
  collectors::VirtEnv env;
  // TAMRO_BENCH_VIRT_ONLY=kvm,qemu (entry names) measures a part of the pass.
  const char* onlyVar = std::getenv("TAMRO_BENCH_VIRT_ONLY");
  // Commas around the list and around each name give exact matches: with
  // TAMRO_BENCH_VIRT_ONLY=kvm,qemu, "qemu" is looked up as ",qemu," and nothing else containing it
  // can match.
  const std::string only = onlyVar ? std::string(",") + onlyVar + "," : "";
  env.settings = [only](std::string_view name) {
    config::CollectorRaw s;
    // With no TAMRO_BENCH_VIRT_ONLY every entry is enabled.
    s.enabled = only.empty() || only.find("," + std::string(name) + ",") != std::string::npos ? "true" : "false";
    s.use_virsh = true;
    s.command_timeout_seconds = 5;
    s.collect_cluster = s.collect_ha = s.collect_vms = s.collect_lxc = s.collect_storage = true;
    s.storage_warning_percent = 80;
    s.storage_critical_percent = 90;
    return s;
  };
  std::string failure;
  // Only the last logged error is kept; it turns the run into a skip after the loop.
  env.logError = [&](std::string_view event, const core::Error& e) {
    failure = std::string(event) + ": " + e.message();
  };
  env.host.root = fx.dir + "/root";
  env.host.hostname = []() -> core::Result<std::string> { return std::string("pve1.example"); };
  // Every process the collectors start goes through here and is counted.
  env.host.run = [&](const core::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                     const core::CommandOptions& o) {
    ++started;
    return core::run_command(ctx, program, args, o);
  };
  const auto ctx = core::Context::background();

  // The result of this warm-up pass is unused; resetting started right after it keeps the
  // warm-up's processes out of the count.
  auto first = collectors::collectVirtualization(env, ctx, core::Time::now());  // warm: caches, first allocations
  started = 0;
  const long fdsBefore = bench::openFds();
  const long rssBefore = bench::residentKiB();
  const double cpuBefore = bench::ownCpuMs();
  size_t checks = 0, samples = 0;
  for (auto _ : state) {
    auto r = collectors::collectVirtualization(env, ctx, core::Time::now());
    // Only the last pass's sizes are reported.
    checks = r.checks.size();
    samples = r.samples.size();
    benchmark::DoNotOptimize(r.checks.data());
  }
  if (!failure.empty()) state.SkipWithError(failure.c_str());
  const double passes = static_cast<double>(state.iterations());
  // Total over the timed passes divided by their number; 3000 processes over 1000 passes reads 3.
  state.counters["processes_per_pass"] = started / passes;
  state.counters["own_cpu_ms_per_pass"] = (bench::ownCpuMs() - cpuBefore) / passes;
  state.counters["checks"] = static_cast<double>(checks);
  state.counters["samples"] = static_cast<double>(samples);
  // The "." and ".." entries counted by openFds are in both readings, so the difference is exact.
  state.counters["fds_left"] = static_cast<double>(bench::openFds() - fdsBefore);
  state.counters["rss_growth_kib"] = static_cast<double>(bench::residentKiB() - rssBefore);
}

// Runs during static initialisation, so TAMRO_BENCH_VIRT_PASSES is read when the program loads,
// before main parses its flags.
[[maybe_unused]] const int kRegistered = [] {
  const char* passes = std::getenv("TAMRO_BENCH_VIRT_PASSES");
  benchmark::RegisterBenchmark("BM_VirtPass", BM_VirtPass)
      ->Arg(100)
      ->Arg(200)
      ->Arg(400)
      ->Iterations(passes ? std::atol(passes) : 1000)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return 0;
}();

}  // namespace
