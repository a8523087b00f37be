// The virtualization row: one pass of the KVM, QEMU, libvirt and Proxmox VE collectors per cycle, in
// the samples phase; its checks wait in the object for the checks phase.
#include "agent/runner.h"
#include "agent/sources.h"
#include "collectors/virt/virt.h"

namespace tamro::agent {
namespace {

class VirtualizationSource final : public Source {
 public:
  explicit VirtualizationSource(Runner& r) : r_(r) {}

  void samples(Cycle& c) override {
    collectors::VirtEnv env;
    env.settings = [this](std::string_view name) { return r_.policyAwareCollector(name); };
    env.logError = [this](std::string_view event, const core::Error& e) {
      r_.logError(event, e, core::Json::object());
    };
    env.host.run = r_.runCommand;
    auto pass = collectors::collectVirtualization(env, c.ctx, c.t);
    checks_ = std::move(pass.checks);
    c.samples.insert(c.samples.end(), std::make_move_iterator(pass.samples.begin()),
                     std::make_move_iterator(pass.samples.end()));
  }

  core::Status checks(Cycle& c) override {
    c.checks.insert(c.checks.end(), std::make_move_iterator(checks_.begin()), std::make_move_iterator(checks_.end()));
    checks_.clear();
    return {};
  }

 private:
  Runner& r_;
  std::vector<core::CheckResult> checks_;  // from this cycle's pass, until the checks phase
};

}  // namespace

std::unique_ptr<Source> makeVirtualizationSource(Runner& r) { return std::make_unique<VirtualizationSource>(r); }

}  // namespace tamro::agent
