/*
 * Runs the five virtualization collectors once per pass, in a fixed order, and appends their
 * checks and samples into one report. A collector that returns an error is logged and skipped, and
 * the collectors after it still run.
 */
#include "collectors/virt/virt.h"

namespace tamro::collectors {
namespace {

template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

VirtReport collectVirtualization(const VirtEnv& passEnv, const core::Context& ctx, core::Time t) {
  // One listing of /proc serves KVM, the QEMU checks and the QEMU metrics.
  VirtEnv env = passEnv;
  // An empty optional means not listed yet; the first collector to ask fills it for the rest.
  env.host.qemuListing = std::make_shared<std::optional<std::vector<virtProcess>>>();
  VirtReport out;
  // Without logError a failure is dropped silently.
  auto fail = [&](std::string_view event, const core::Error& e) {
    if (env.logError) env.logError(event, e);
  };
  if (auto r = env.kvmChecks(ctx, t, env.settings("kvm"), env.host))
    append(out.checks, std::move(*r));
  else
    fail("collect_kvm_checks_failed", r.error());

  // Fetched once and shared by the QEMU checks and metrics.
  const auto qemu = env.settings("qemu");
  if (auto r = env.qemuChecks(ctx, t, qemu, env.host))
    append(out.checks, std::move(*r));
  else
    fail("collect_qemu_checks_failed", r.error());
  if (auto r = env.qemuMetrics(ctx, t, qemu, env.host))
    append(out.samples, std::move(*r));
  else
    fail("collect_qemu_metrics_failed", r.error());

  if (auto r = env.libvirt(ctx, t, env.settings("libvirt"), env.host)) {
    append(out.checks, std::move(r->checks));
    append(out.samples, std::move(r->samples));
  } else {
    fail("collect_libvirt_failed", r.error());
  }
  if (auto r = env.proxmox(ctx, t, env.settings("proxmox_ve"), env.host)) {
    append(out.checks, std::move(r->checks));
    append(out.samples, std::move(r->samples));
  } else {
    fail("collect_proxmox_ve_failed", r.error());
  }
  return out;
}

}  // namespace tamro::collectors
