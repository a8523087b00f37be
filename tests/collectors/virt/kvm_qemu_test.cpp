/*
 * Exercises the KVM and QEMU collectors against a fake host built in a temporary directory: a
 * /proc holding handmade comm, cmdline, stat and status files, a /proc/modules listing, an empty
 * /dev/kvm and a lookPath stub. SetUp builds the tree once per test. Each test then hands host_ to
 * listVirtProcesses, to the per-process readers or to the Collect functions, and compares
 * flattened "name|state|output" strings, evidence JSON or samples. kCtx and kT are shared so every
 * result can be checked against the same context and timestamp. The last test shows that all five
 * collectors return empty results unless enabled is exactly "true".
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "collectors/virt/virt.h"
#include "support/scratch.h"

namespace tamro::collectors {
namespace {

using core::Json;
const core::Context kCtx = core::Context::background();
// Fixed timestamp passed to every collector; summary() and the metric loop expect each checked_at
// and observed_at to equal it.
const core::Time kT = core::Time::from_unix_nano(1'797'000'000'000'000'000);

// A /proc stat line: pid, comm, then the fields after ")" with utime and stime at 11 and 12.
std::string statLine(int pid, const std::string& comm, const std::string& state, int utime, int stime) {
  // Builds 21 fields after ")", more than the 14 the readers need (ProcReaders shows that 13 are
  // too few), so the tick sum comes out as utime plus stime: for pid 100, 250 and 50 give 300.
  return std::to_string(pid) + " (" + comm + ") " + state + " 1 " + std::to_string(pid) + " " + std::to_string(pid) +
         " 0 -1 4194560 5000 0 10 0 " + std::to_string(utime) + " " + std::to_string(stime) +
         " 0 0 20 0 4 0 1000 1000000 512 18446744073709551615\n";
}

class VirtHostTree : public ::testing::Test {
 protected:
  // Fake processes: 100, 101 and 105 carry qemu-system names, 102 is a shell and 103 loses its
  // comm, while proc/self, proc/12a and the plain file proc/104 are not process directories.
  // Command lines are built with explicit lengths because they hold NUL separators, and a plain C
  // string would end at the first one. In pid 100's "\0002048", the three-digit octal escape is
  // one NUL followed by the text 2048.
  void SetUp() override {
    // The collectors look for proc and dev under this root, so the tree below stands in for the
    // host's; a later step points root at a missing directory to make listing fail.
    host_.root = dir_.path();
    // Only the x86_64 binary resolves, which is why the KVM evidence reports qemu_binary as
    // /usr/bin/qemu-system-x86_64; any other name returns a failure.
    host_.lookPath = [](const std::string& name) -> core::Result<std::string> {
      if (name == "qemu-system-x86_64") return "/usr/bin/qemu-system-x86_64";
      return core::fail("exec: \"" + name + "\": executable file not found in $PATH");
    };
    // The kernel cuts comm to 15 characters.
    proc(100, "qemu-system-x86", std::string("/usr/bin/qemu-system-x86_64\0-name\0guest=web\0-m\0002048\0", 52),
         statLine(100, "qemu-system-x86", "S", 250, 50),
         "Name:\tqemu-system-x86\nVmPeak:\t 9000 kB\nVmRSS:\t    2048 kB\n");
    // A name holding ")" and a zombie: the state is the letter after the last ")".
    proc(101, "vm) S 1 (x", std::string("/opt/qemu/bin/qemu-system-aarch64\0-M\0virt\0", 42),
         statLine(101, "vm) S 1 (x", "Z", 100, 100), "Name:\tvm\nVmRSS:\t1024 kB\n");
    // Listed because its comm is readable, but dropped by qemuSystemProcesses.
    proc(102, "bash", std::string("-bash\0", 6), statLine(102, "bash", "S", 9, 9), "VmRSS:\t4 kB\n");
    // Comm unreadable (gone while listed): skipped even though its command line says qemu.
    proc(103, "", std::string("qemu-system-x86_64\0", 19), "", "");
    // proc() always writes comm, so the file is deleted afterwards to leave pid 103 with a command
    // line but no comm.
    std::filesystem::remove(dir_.file("proc/103/comm"));
    // Its stat and status gone: counted, adds nothing, is no zombie.
    proc(105, "qemu-system-x86", "", "", "");
    // None of these three counts: self and 12a are not numeric and 104 is a file, so the listing
    // holds exactly pids 100, 101, 102 and 105.
    std::filesystem::create_directories(dir_.file("proc/self"));
    std::filesystem::create_directories(dir_.file("proc/12a"));
    testing::write_text_file(dir_.file("proc/104"), "");
    // Two KVM modules in file order; irqbypass names kvm in its used-by column, yet it must not be
    // reported, so the expected list is "kvm_intel, kvm".
    testing::write_text_file(dir_.file("proc/modules"),
                             "kvm_intel 380928 0 - Live 0x0000000000000000\n"
                             "kvm 1142784 1 kvm_intel, Live 0x0000000000000000\n"
                             "irqbypass 16384 1 kvm, Live 0x0000000000000000\n");
    std::filesystem::create_directories(dir_.file("dev"));
    testing::write_text_file(dir_.file("dev/kvm"), "");
    // The string must be exactly "true" for a collector to run; see OffUnlessExactlyTrue.
    on_.enabled = "true";
  }

  // Writes one process directory. comm gets a trailing newline as the kernel prints it, cmdline is
  // written even when empty, and stat or status are left absent when passed empty. Calling it
  // again for the same pid overwrites the files, which ProcReaders relies on for pid 7.
  void proc(int pid, const std::string& comm, const std::string& cmdline, const std::string& stat,
            const std::string& status) {
    const std::string d = dir_.file("proc/" + std::to_string(pid));
    std::filesystem::create_directories(d);
    testing::write_text_file(d + "/comm", comm + "\n");
    testing::write_text_file(d + "/cmdline", cmdline);
    if (!stat.empty()) testing::write_text_file(d + "/stat", stat);
    if (!status.empty()) testing::write_text_file(d + "/status", status);
  }

  // Checks source and timestamp on every result while flattening it, so a mismatch is reported for
  // each check rather than hidden in the string comparison.
  static std::vector<std::string> summary(const std::vector<core::CheckResult>& checks) {
    std::vector<std::string> out;
    for (const auto& c : checks) {
      EXPECT_EQ(c.source, "pexil-agent");
      EXPECT_EQ(c.checked_at, kT);
      out.push_back(c.check_name + "|" + c.state + "|" + c.output);
    }
    return out;
  }

  testing::TempDir dir_{"tamro-virt-host"};
  VirtHost host_;
  config::CollectorRaw on_;
};

TEST_F(VirtHostTree, ListsProcessesWithReadableComm) {
  auto all = listVirtProcesses(host_);
  ASSERT_TRUE(all);
  std::map<int64_t, std::pair<std::string, std::string>> byPid;
  for (const auto& p : *all) byPid[p.PID] = {p.Name, p.Cmdline};
  // Pids 103, 104, self and 12a are excluded, leaving four.
  EXPECT_EQ(byPid.size(), 4u);
  // The NUL separators become single spaces, and the trailing NUL adds none.
  EXPECT_EQ(byPid[100], std::make_pair(std::string("qemu-system-x86"),
                                       std::string("/usr/bin/qemu-system-x86_64 -name guest=web -m 2048")));
  EXPECT_EQ(byPid[101].first, "vm) S 1 (x");
  EXPECT_EQ(byPid[102], std::make_pair(std::string("bash"), std::string("-bash")));
  // Missing stat and status files do not drop a process, and an empty cmdline yields an empty
  // command line.
  EXPECT_EQ(byPid[105], std::make_pair(std::string("qemu-system-x86"), std::string()));

  std::set<int64_t> qemu;
  for (const auto& p : qemuSystemProcesses(*all)) qemu.insert(p.PID);
  // 101 is kept though its comm has no "qemu", 105 though its cmdline is empty, and the shell 102
  // is dropped.
  EXPECT_EQ(qemu, (std::set<int64_t>{100, 101, 105}));

  // A root without proc turns listing into an error rather than an empty list.
  host_.root = dir_.file("nowhere");
  EXPECT_FALSE(listVirtProcesses(host_));
}

// Pid 105 has neither stat nor status, so its state is empty and both numeric readers return
// errors.
TEST_F(VirtHostTree, ProcReaders) {
  EXPECT_EQ(processState(host_, 100), "S");
  EXPECT_EQ(processState(host_, 101), "Z");
  EXPECT_EQ(processState(host_, 105), "");
  EXPECT_EQ(*procCPUTicks(host_, 100), 300.0);
  EXPECT_EQ(*procCPUTicks(host_, 101), 200.0);
  EXPECT_FALSE(procCPUTicks(host_, 105));
  EXPECT_EQ(*procRSSBytes(host_, 100), 2048 * 1024);
  EXPECT_FALSE(procRSSBytes(host_, 105));

  struct Case {
    std::string stat;
    std::string state;
    double ticks;
  };
  // procCPUTicks is dereferenced without a check, so short or odd lines must yield 0 ticks, not an
  // error. In "7 (a) b) D ..." the state is read after the last ")"; field 11 after it is "x" and
  // counts 0, and field 12 is 12, giving 12. "1.5 2.5" shows that fractions are summed, giving 4.
  for (const auto& c : std::vector<Case>{
           {"7 (x) R", "R", 0},  // too few fields
           {"7 (x)", "", 0},     // nothing after ")"
           {"7 (x) ", "", 0},    // one character after ")"
           {"7 no parenthesis S 1 2", "", 0},
           {"7 (a) b) D 1 1 1 0 -1 0 0 0 0 0 x 12 0 0", "D", 12},  // a field that is no number counts 0
           {"7 (x) S 1 1 1 0 -1 0 0 0 0 0 1.5 2.5 0", "S", 4},     // exactly 14 fields
           {"7 (x) S 1 1 1 0 -1 0 0 0 0 0 1 2", "S", 0},           // 13 fields: not enough
       }) {
    // The status is the same on every pass, so only stat varies, and rewriting pid 7 replaces the
    // previous case's files.
    proc(7, "x", "", c.stat, "VmRSS:\t1 kB\n");
    EXPECT_EQ(processState(host_, 7), c.state) << c.stat;
    EXPECT_EQ(*procCPUTicks(host_, 7), c.ticks) << c.stat;
  }
  struct RSS {
    std::string status;
    std::optional<int64_t> bytes;  // nullopt: an error
  };
  // Only the first VmRSS line counts (7 kB, not 9). A missing line or an empty value gives 0. A
  // non-number, or a value past the int64 range (twenty 9s exceed about 9.2e18), gives an error.
  for (const auto& c : std::vector<RSS>{{"VmRSS:\t2048 kB\n", 2048 * 1024},
                                        {"Name:\tx\nVmRSS:\t7 kB\nVmRSS:\t9 kB\n", 7 * 1024},
                                        {"Name:\tx\n", 0},
                                        {"VmRSS:\n", 0},
                                        {"VmRSS:\tlots kB\n", std::nullopt},
                                        {"VmRSS:\t99999999999999999999 kB\n", std::nullopt}}) {
    // A bare stat line, since only status matters here.
    proc(7, "x", "", "7 (x) S", c.status);
    auto r = procRSSBytes(host_, 7);
    EXPECT_EQ(r.has_value(), c.bytes.has_value()) << c.status;
    if (r && c.bytes) EXPECT_EQ(*r, *c.bytes) << c.status;
  }
}

// The four KVM checks share one evidence object; qemu_process_count is 3 because the zombie 101
// and the stat-less 105 count alongside 100.
TEST_F(VirtHostTree, KVMChecks) {
  auto checks = CollectKVMChecks(kCtx, kT, on_, host_);
  ASSERT_TRUE(checks);
  EXPECT_EQ(summary(*checks), (std::vector<std::string>{
                                  "kvm_available|ok|/dev/kvm disponivel",
                                  "dev_kvm_present|ok|/dev/kvm disponivel",
                                  "kvm_module_loaded|ok|Modulo(s) KVM carregados: kvm_intel, kvm",
                                  "qemu_processes_detected|info|Processos qemu-system detectados: 3",
                              }));
  const Json ev = {{"resource", "kvm"},
                   {"dev_kvm", true},
                   {"modules", {"kvm_intel", "kvm"}},
                   {"qemu_process_count", 3},
                   {"qemu_binary", "/usr/bin/qemu-system-x86_64"}};
  for (const auto& c : *checks) EXPECT_EQ(c.evidence, ev);
}

// With dev/kvm, the modules file and the binary all gone, the first three checks warn, while the
// process count still comes from proc.
TEST_F(VirtHostTree, KVMChecksWithoutDeviceOrModules) {
  std::filesystem::remove(dir_.file("dev/kvm"));
  std::filesystem::remove(dir_.file("proc/modules"));
  host_.lookPath = [](const std::string&) -> core::Result<std::string> { return core::fail("not found"); };
  auto checks = CollectKVMChecks(kCtx, kT, on_, host_);
  ASSERT_TRUE(checks);
  const std::string missing = "/dev/kvm nao encontrado -- KVM indisponivel neste host";
  EXPECT_EQ(summary(*checks), (std::vector<std::string>{
                                  "kvm_available|warning|" + missing,
                                  "dev_kvm_present|warning|" + missing,
                                  "kvm_module_loaded|warning|Nenhum modulo kvm/kvm_intel/kvm_amd carregado",
                                  "qemu_processes_detected|info|Processos qemu-system detectados: 3",
                              }));
  // An unreadable modules file yields null, and a failed lookPath yields an empty qemu_binary.
  EXPECT_EQ((*checks)[0].evidence.dump(),
            R"({"resource":"kvm","dev_kvm":false,"modules":null,"qemu_process_count":3,"qemu_binary":""})");

  // Readable but without KVM modules: an empty list, not null.
  testing::write_text_file(dir_.file("proc/modules"), "ext4 1 0 - Live 0x0\n\nkvmgt 1 0 - Live 0x0\n");
  // Index 2 is kvm_module_loaded. Neither ext4 nor kvmgt is taken as a KVM module, though kvmgt
  // starts with kvm, so the list is empty despite the blank line.
  EXPECT_EQ((*CollectKVMChecks(kCtx, kT, on_, host_))[2].evidence["modules"], Json::array());
}

// Pid 101's Z state makes one unhealthy process; 105 has no stat, so its state is empty and it is
// not counted as a zombie.
TEST_F(VirtHostTree, QEMUChecksAndMetrics) {
  auto checks = CollectQEMUChecks(kCtx, kT, on_, host_);
  ASSERT_TRUE(checks);
  EXPECT_EQ(summary(*checks), (std::vector<std::string>{
                                  "qemu_processes_running|ok|Processos QEMU/KVM em execucao: 3",
                                  "qemu_vm_process_health|warning|1 processo(s) QEMU em estado zumbi",
                              }));
  EXPECT_EQ((*checks)[0].evidence.dump(), R"({"resource":"qemu","qemu_process_count":3})");
  EXPECT_EQ((*checks)[1].evidence.dump(), R"({"resource":"qemu","qemu_process_count":3,"unhealthy_count":1})");

  auto samples = CollectQEMUMetrics(kCtx, kT, on_, host_);
  ASSERT_TRUE(samples);
  std::vector<std::string> got;
  // Pid 105 contributes neither ticks nor RSS, so the totals come from 100 and 101 alone.
  for (const auto& s : *samples) {
    EXPECT_EQ(s.labels.dump(), R"({"resource":"qemu"})");
    EXPECT_EQ(s.observed_at, kT);
    got.push_back(s.name + "|" + s.unit + "|" + std::to_string(s.value));
  }
  // 250+50 and 100+100 ticks at 100 per second; 2048 and 1024 kB.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "qemu_vm_processes_total|count|3.000000", "qemu_running_vms_detected|count|3.000000",
                     "qemu_cpu_usage_total|seconds|5.000000", "qemu_memory_rss_total|bytes|3145728.000000"}));
}

// Listing fails without proc, yet the QEMU checks and metrics still succeed, reporting zero
// processes instead of an error.
TEST_F(VirtHostTree, WithoutProcEverythingIsZero) {
  host_.root = dir_.file("nowhere");
  auto checks = CollectQEMUChecks(kCtx, kT, on_, host_);
  EXPECT_EQ(summary(*checks), (std::vector<std::string>{
                                  "qemu_processes_running|ok|Processos QEMU/KVM em execucao: 0",
                                  "qemu_vm_process_health|ok|Processos QEMU sem sinais de zumbi/travamento",
                              }));
  const auto metrics = CollectQEMUMetrics(kCtx, kT, on_, host_);
  for (const auto& s : *metrics) EXPECT_EQ(s.value, 0) << s.name;
}

TEST_F(VirtHostTree, OffUnlessExactlyTrue) {
  // The comparison is case-sensitive and "auto" is not recognised, so each of these modes turns
  // all five collectors off; they still succeed, returning empty results.
  for (const std::string mode : {"", "false", "auto", "True"}) {
    config::CollectorRaw s;
    s.enabled = mode;
    EXPECT_TRUE(CollectKVMChecks(kCtx, kT, s, host_)->empty());
    EXPECT_TRUE(CollectQEMUChecks(kCtx, kT, s, host_)->empty());
    EXPECT_TRUE(CollectQEMUMetrics(kCtx, kT, s, host_)->empty());
    EXPECT_TRUE(CollectLibvirt(kCtx, kT, s, host_)->checks.empty());
    EXPECT_TRUE(CollectProxmoxVE(kCtx, kT, s, host_)->samples.empty());
  }
}

}  // namespace
}  // namespace tamro::collectors
