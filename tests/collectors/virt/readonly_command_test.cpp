#include "collectors/virt/readonly_command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "support/scratch.h"

namespace tamro::collectors {
namespace {

const core::Context kCtx = core::Context::background();

// Refused: exactly this error text, and the command never reaches the runner.
TEST(ReadonlyCommand, RefusesOutsideTheTable) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/virsh", {"list"}, R"(readonly command not allowed: binary "/usr/bin/virsh")"},
      {"./virsh", {"list"}, R"(readonly command not allowed: binary "./virsh")"},
      {"bin/pvesh", {"get"}, R"(readonly command not allowed: binary "bin/pvesh")"},
      {"VIRSH", {"list"}, R"(readonly command not allowed: binary "VIRSH")"},
      {"sh", {"-c", "virsh list"}, R"(readonly command not allowed: binary "sh")"},
      {"", {}, R"(readonly command not allowed: binary "")"},
      {"virsh\n", {"list"}, R"(readonly command not allowed: binary "virsh\n")"},
      // First arguments: exact and case sensitive, checked before the verbs.
      {"virsh", {"start", "vm1"}, "readonly command not allowed: virsh start"},
      {"virsh", {"LIST"}, "readonly command not allowed: virsh LIST"},
      {"virsh", {"--connect", "qemu:///system", "list"}, "readonly command not allowed: virsh --connect"},
      {"virsh", {}, "readonly command not allowed: virsh "},
      {"pvesh", {"set", "/nodes"}, "readonly command not allowed: pvesh set"},
      {"pvesh", {"create", "/nodes/pve1/qemu"}, "readonly command not allowed: pvesh create"},
      {"pvecm", {}, "readonly command not allowed: pvecm "},
      {"pvecm", {"expected", "1"}, "readonly command not allowed: pvecm expected"},
      {"qm", {"reset", "101"}, "readonly command not allowed: qm reset"},
      {"pct", {"enter", "201"}, "readonly command not allowed: pct enter"},
      {"systemctl", {"restart", "libvirtd"}, "readonly command not allowed: systemctl restart"},
      {"pveversion", {"-v"}, "readonly command not allowed: pveversion -v"},
      {"pveversion", {""}, "readonly command not allowed: pveversion "},
      // A verb in any argument, in any letter case, alone or flagged.
      {"virsh",
       {"list", "--destroy"},
       R"(readonly command not allowed: virsh list --destroy contains denylisted verb "destroy")"},
      {"virsh",
       {"list", "RESTART"},
       R"(readonly command not allowed: virsh list RESTART contains denylisted verb "restart")"},
      {"virsh",
       {"list", "restart"},
       R"(readonly command not allowed: virsh list restart contains denylisted verb "restart")"},
      {"virsh",
       {"dominfo", "--Shutdown=now"},
       R"(readonly command not allowed: virsh dominfo --Shutdown=now contains denylisted verb "shutdown")"},
      {"virsh",
       {"dominfo", "x--reboot"},
       R"(readonly command not allowed: virsh dominfo x--reboot contains denylisted verb "reboot")"},
      {"qm",
       {"status", "101", "stop"},
       R"(readonly command not allowed: qm status 101 stop contains denylisted verb "stop")"},
      {"pvesh",
       {"get", "/nodes", "--output-format", "json", "--delete"},
       R"(readonly command not allowed: pvesh get /nodes --output-format json --delete contains denylisted verb "delete")"},
      {"systemctl",
       {"show", "--start"},
       R"(readonly command not allowed: systemctl show --start contains denylisted verb "start")"},
      // The first verb of the list that matches is named.
      {"pct",
       {"config", "--stop--start"},
       R"(readonly command not allowed: pct config --stop--start contains denylisted verb "start")"},
      {"qm",
       {"config", "--setup"},
       R"(readonly command not allowed: qm config --setup contains denylisted verb "set")"},
      {"systemctl",
       {"status", "SUSPEND"},
       R"(readonly command not allowed: systemctl status SUSPEND contains denylisted verb "suspend")"},
      // U+017F folds to "s": a look-alike of the verb is the verb.
      {"virsh",
       {"list", "\xC5\xBFtart"},
       "readonly command not allowed: virsh list \xC5\xBFtart contains denylisted verb \"start\""},
  };
  const std::vector<std::string> verbs = {"start",   "stop",   "destroy", "migrate", "create",
                                          "set",     "delete", "restart", "reboot",  "shutdown",
                                          "suspend", "resume", "reset",   "clone",   "remove"};
  std::vector<Case> all = cases;
  for (const auto& v : verbs) {
    all.push_back({"virsh",
                   {"dominfo", v},
                   "readonly command not allowed: virsh dominfo " + v + " contains denylisted verb \"" + v + "\""});
    all.push_back({"qm",
                   {"list", "--" + v},
                   "readonly command not allowed: qm list --" + v + " contains denylisted verb \"" + v + "\""});
  }
  int ran = 0;
  const core::CommandRunner runner = [&](auto&&...) {
    ++ran;
    return core::CommandResult{};
  };
  for (const auto& c : all) {
    auto r = runReadonlyCommand(kCtx, std::chrono::seconds(1), c.name, c.args, runner);
    ASSERT_TRUE(r.error) << c.error;
    EXPECT_EQ(r.error->message(), c.error);
    EXPECT_TRUE(isNotAllowed(*r.error)) << c.error;
    EXPECT_FALSE(isTimedOut(*r.error));
    EXPECT_FALSE(r.exited);
  }
  EXPECT_EQ(ran, 0);
}

TEST(ReadonlyCommand, AllowsTheReadOnlyCommands) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"pveversion", {}},
      {"pvecm", {"status"}},
      {"pvesh", {"get", "/cluster/status", "--output-format", "json"}},
      {"pvesh", {"get", "/nodes/pve1/qemu", "--output-format", "json"}},
      {"qm", {"list"}},
      {"qm", {"config", "101"}},
      {"qm", {"status", "101"}},
      {"pct", {"list"}},
      {"pct", {"config", "201"}},
      {"pct", {"status", "201"}},
      {"virsh", {"list", "--all"}},
      {"virsh", {"list", "--state-running"}},
      {"virsh", {"nodeinfo"}},
      {"virsh", {"pool-list", "--all"}},
      {"virsh", {"net-list", "--all"}},
      {"virsh", {"dominfo", "web-1"}},
      {"virsh", {"domstats", "--list-active"}},
      {"systemctl", {"is-active", "libvirtd.service"}},
      {"systemctl", {"show", "pvedaemon"}},
      {"systemctl", {"status", "pveproxy"}},
      // A verb inside a word that is neither the verb nor flags it.
      {"virsh", {"dominfo", "restarter-vm"}},
      {"systemctl", {"is-active", "pve-ha-lrm", "pvestatd", "qmeventd"}},
  };
  for (const auto& [name, args] : cases) {
    std::vector<std::string> seen;
    const core::CommandRunner runner = [&](const core::Context& ctx, const std::string& program,
                                           const std::vector<std::string>& a, const core::CommandOptions& o) {
      seen = a;
      EXPECT_EQ(program, name);
      EXPECT_EQ(o.capture, core::Capture::StdoutOnly);
      EXPECT_EQ(o.timeout, std::chrono::seconds(2));
      EXPECT_TRUE(ctx.deadline().has_value());
      return core::CommandResult{"answer\n", "", 0, std::nullopt};
    };
    auto r = runReadonlyCommand(kCtx, std::chrono::seconds(2), name, args, runner);
    EXPECT_FALSE(r.error) << name << " " << (args.empty() ? "" : args[0]) << ": " << r.error->message();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.output, "answer\n");
    EXPECT_EQ(seen, args);
  }
}

TEST(ReadonlyCommand, ZeroTimeOutMeansFiveSeconds) {
  for (const auto t : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1)}) {
    std::chrono::nanoseconds given{};
    const core::CommandRunner runner = [&](const core::Context& ctx, const std::string&,
                                           const std::vector<std::string>&, const core::CommandOptions& o) {
      given = o.timeout;
      const auto left = *ctx.deadline() - core::Context::Clock::now();
      EXPECT_GT(left, std::chrono::seconds(4));
      EXPECT_LE(left, std::chrono::seconds(5));
      return core::CommandResult{};
    };
    EXPECT_TRUE(runReadonlyCommand(kCtx, t, "pvecm", {"status"}, runner).ok());
    EXPECT_EQ(given, std::chrono::seconds(5));
  }
}

// The real runner: a script standing in for virsh (found through the seam by its absolute path).
class RealRun : public ::testing::Test {
 protected:
  core::CommandRunner script(const std::string& body) {
    const std::string path = dir_.file("tool");
    testing::write_text_file(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return [path](const core::Context& ctx, const std::string&, const std::vector<std::string>& args,
                  const core::CommandOptions& o) { return core::run_command(ctx, path, args, o); };
  }
  testing::TempDir dir_{"tamro-readonly"};
};

TEST_F(RealRun, StandardOutputOnlyAndTheExitStatus) {
  auto r = runReadonlyCommand(kCtx, std::chrono::seconds(5), "virsh", {"list", "--all"},
                              script("echo \"out $*\"; echo err >&2; exit 3\n"));
  EXPECT_EQ(r.output, "out list --all\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "exit status 3");
  EXPECT_FALSE(isTimedOut(*r.error));
  EXPECT_FALSE(isNotAllowed(*r.error));
  EXPECT_TRUE(r.exited);
}

TEST_F(RealRun, MissingToolIsAnErrorThatDidNotAnswer) {
  auto r = runReadonlyCommand(
      kCtx, std::chrono::seconds(5), "virsh", {"nodeinfo"},
      [&](const core::Context& ctx, const std::string&, const std::vector<std::string>& a,
          const core::CommandOptions& o) { return core::run_command(ctx, dir_.file("none"), a, o); });
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.exited);
  EXPECT_FALSE(isTimedOut(*r.error));
}

bool gone(pid_t pid) {
  // Killed and reaped by whoever adopted it, or a zombie waiting for that.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.substr(close + 2, 1) == "Z";
}

// The time-out ends the command and what it started, and hands back what it printed.
TEST_F(RealRun, TimeOutEndsTheCommandAndItsChildren) {
  for (const bool inherited : {false, true}) {
    auto [ctx, cancel] =
        core::Context::with_timeout(kCtx, inherited ? std::chrono::milliseconds(300) : std::chrono::seconds(60));
    auto r = runReadonlyCommand(ctx, inherited ? std::chrono::seconds(30) : std::chrono::milliseconds(300), "virsh",
                                {"list"}, script("sleep 60 & echo $!\nsh -c 'sleep 61' & echo $!\nwait\n"));
    cancel();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "readonly command timed out");
    EXPECT_TRUE(isTimedOut(*r.error));
    EXPECT_FALSE(isNotAllowed(*r.error));
    EXPECT_FALSE(r.exited);
    std::istringstream pids(r.output);
    pid_t pid = 0;
    int n = 0;
    while (pids >> pid) {
      ++n;
      for (int i = 0; i < 100 && !gone(pid); ++i) ::usleep(10'000);
      EXPECT_TRUE(gone(pid)) << pid;
    }
    EXPECT_EQ(n, 2);
  }
}

// A cancelled agent is not a time-out.
TEST_F(RealRun, CancellationIsNotATimeOut) {
  auto [ctx, cancel] = core::Context::with_cancel(kCtx);
  cancel();
  auto r = runReadonlyCommand(ctx, std::chrono::seconds(5), "virsh", {"list"}, script("echo hi\n"));
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(isTimedOut(*r.error));
  EXPECT_FALSE(r.exited);
}

}  // namespace
}  // namespace tamro::collectors
