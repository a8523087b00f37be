// The remediation row: after the check report, the backend's remediation tasks are fetched and run
// (src/remediation). Its object owns the background runs and the one-run-per-plan guard.
#include "agent/runner.h"
#include "agent/sources.h"
#include "remediation/remediation.h"

namespace tamro::agent {
namespace {

class RemediationSource final : public Source {
 public:
  explicit RemediationSource(Runner& r) : r_(r) {}

  // A dry run changes nothing on the host.
  void afterChecks(Cycle& c) override {
    if (r_.changesHost) remediation_.processRemediationTasks(c.ctx, env());
  }

  remediation::Remediation& remediation() { return remediation_; }

  // A plan runs at most once in the agent's lifetime, a reload included: the new object shares the
  // plans (finished and running) of the one it replaces.
  void takeOver(Source& previous) override { remediation_ = static_cast<RemediationSource&>(previous).remediation_; }

 private:
  // The Runner's current fields, copied: a background run keeps its own and never reaches back into
  // the Runner.
  remediation::Env env() const {
    remediation::Env e;
    e.config = r_.Config;
    e.sender = r_.Sender;
    e.agentID = r_.AgentID;
    e.now = r_.now;
    e.sleep = r_.sleep;
    e.runCommand = r_.runCommand;
    e.dockerCommand = defaultCommandRunner;  // the save-node's kill never goes through a replaced runner
    e.hostLoad = [collect = r_.Collector](const Context& ctx) -> core::Result<remediation::HostLoad> {
      auto snap = collect(ctx);
      if (!snap) return std::unexpected(snap.error());
      return remediation::HostLoad{snap->CPU.UsagePercent, snap->Memory.UsagePercent};
    };
    e.logError = r_.logError;
    return e;
  }

  Runner& r_;
  remediation::Remediation remediation_;
};

}  // namespace

std::unique_ptr<Source> makeRemediationSource(Runner& r) { return std::make_unique<RemediationSource>(r); }

}  // namespace tamro::agent
