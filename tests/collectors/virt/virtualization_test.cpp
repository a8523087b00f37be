#include <gtest/gtest.h>

#include "collectors/virt/virt.h"

namespace tamro::collectors {
namespace {

const core::Context kCtx = core::Context::background();
const core::Time kT = core::Time::from_unix_nano(1'797'000'000'000'000'000);

core::CheckResult check(const std::string& name) { return {"pexil-agent", name, "ok", "", nullptr, kT}; }
core::MetricSample sample(const std::string& name) { return {name, 1, "count", nullptr, kT}; }

// The pass over stand-in collectors: which entry each is given, the order of what they return, and
// the event logged for each one that fails.
TEST(VirtualizationPass, OrderSettingsAndErrors) {
  struct Case {
    std::set<std::string> failing;
    std::vector<std::string> checks, samples, events;
  };
  const std::vector<Case> cases = {
      {{}, {"kvm", "qemu", "libvirt", "pve"}, {"qemu_m", "libvirt_m", "pve_m"}, {}},
      {{"kvm", "qemu_checks", "qemu_metrics", "libvirt", "proxmox_ve"},
       {},
       {},
       {"collect_kvm_checks_failed", "collect_qemu_checks_failed", "collect_qemu_metrics_failed",
        "collect_libvirt_failed", "collect_proxmox_ve_failed"}},
      {{"qemu_checks", "libvirt"},
       {"kvm", "pve"},
       {"qemu_m", "pve_m"},
       {"collect_qemu_checks_failed", "collect_libvirt_failed"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked, events;
    VirtEnv env;
    env.settings = [&](std::string_view name) {
      asked.emplace_back(name);
      config::CollectorRaw s;
      s.enabled = std::string(name);  // tells each stand-in which entry it got
      return s;
    };
    env.logError = [&](std::string_view event, const core::Error& e) {
      EXPECT_EQ(e.message(), "boom " + std::string(event));
      events.emplace_back(event);
    };
    auto fails = [&](const std::string& who) { return c.failing.contains(who); };
    auto err = [](const char* event) { return core::fail(std::string("boom ") + event); };
    env.kvmChecks = [&](auto&, core::Time, const config::CollectorRaw& s,
                        auto&) -> core::Result<std::vector<core::CheckResult>> {
      EXPECT_EQ(s.enabled, "kvm");
      if (fails("kvm")) return err("collect_kvm_checks_failed");
      return std::vector{check("kvm")};
    };
    env.qemuChecks = [&](auto&, core::Time, const config::CollectorRaw& s,
                         auto&) -> core::Result<std::vector<core::CheckResult>> {
      EXPECT_EQ(s.enabled, "qemu");
      if (fails("qemu_checks")) return err("collect_qemu_checks_failed");
      return std::vector{check("qemu")};
    };
    env.qemuMetrics = [&](auto&, core::Time, const config::CollectorRaw& s,
                          auto&) -> core::Result<std::vector<core::MetricSample>> {
      EXPECT_EQ(s.enabled, "qemu");
      if (fails("qemu_metrics")) return err("collect_qemu_metrics_failed");
      return std::vector{sample("qemu_m")};
    };
    env.libvirt = [&](auto&, core::Time, const config::CollectorRaw& s, auto&) -> core::Result<VirtReport> {
      EXPECT_EQ(s.enabled, "libvirt");
      if (fails("libvirt")) return err("collect_libvirt_failed");
      return VirtReport{{check("libvirt")}, {sample("libvirt_m")}};
    };
    env.proxmox = [&](auto&, core::Time, const config::CollectorRaw& s, auto&) -> core::Result<VirtReport> {
      EXPECT_EQ(s.enabled, "proxmox_ve");
      if (fails("proxmox_ve")) return err("collect_proxmox_ve_failed");
      return VirtReport{{check("pve")}, {sample("pve_m")}};
    };
    const auto r = collectVirtualization(env, kCtx, kT);
    std::vector<std::string> checks, samples;
    for (const auto& x : r.checks) checks.push_back(x.check_name);
    for (const auto& x : r.samples) samples.push_back(x.name);
    EXPECT_EQ(checks, c.checks);
    EXPECT_EQ(samples, c.samples);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(asked, (std::vector<std::string>{"kvm", "qemu", "libvirt", "proxmox_ve"}));
  }
}

// With every entry absent (all-zero settings) the real collectors add nothing and log nothing.
TEST(VirtualizationPass, AllEntriesAbsent) {
  int logged = 0;
  VirtEnv env;
  env.settings = [](std::string_view) { return config::CollectorRaw{}; };
  env.logError = [&](std::string_view, const core::Error&) { ++logged; };
  env.host.run = [](auto&&...) -> core::CommandResult {
    ADD_FAILURE() << "nothing may run";
    return {};
  };
  const auto r = collectVirtualization(env, kCtx, kT);
  EXPECT_TRUE(r.checks.empty());
  EXPECT_TRUE(r.samples.empty());
  EXPECT_EQ(logged, 0);
}

}  // namespace
}  // namespace tamro::collectors
