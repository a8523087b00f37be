// The two systemd rows: the expected services, and systemd health with the automatic reset-failed
// that may follow a delivered check report. The steps themselves are in systemd_cycle.cpp.
#include "agent/runner.h"
#include "agent/sources.h"
#include "agent/systemd_cycle.h"
#include "backend/sender.h"
#include "collectors/systemd/systemctl.h"

namespace tamro::agent {
namespace {

// The steps' view of the Runner, through its current fields.
SystemdCycleEnv systemdEnv(Runner& r) {
  SystemdCycleEnv env;
  env.agentID = r.AgentID;
  env.hostname = r.Hostname;
  env.osProfile = r.OSProfile;
  env.statePath = systemdHealthStatePath(r.Config->spool.path);
  env.now = r.now;
  env.sleep = r.sleep;
  env.filterIgnoredSystemdChecks = [&r](std::vector<CheckResult> c) { return r.filterIgnoredSystemdChecks(std::move(c)); };
  env.post = [&r](const Context& c, const std::string& path, const Json& v) {
    return backend::post(*r.Sender, c, path, core::encode_json(v));
  };
  env.sendChecks = [&r](const Context& c, const backend::ChecksPayload& p) { return backend::send(*r.Sender, c, p); };
  env.enqueue = [&r](const std::string& path, const core::Result<std::string>& document, std::string_view e) {
    r.enqueue(path, document, e);
  };
  env.logInfo = r.logInfo;
  env.logError = r.logError;
  return env;
}

// Runs only when its entry is switched on: nothing else of it costs a cycle.
class SystemdServicesSource final : public Source {
 public:
  explicit SystemdServicesSource(Runner& r) : r_(r) {}
  core::Status checks(Cycle& c) override {
    const auto settings = r_.policyAwareCollector("systemd");
    if (settings.enabled == "true") addSystemdServiceChecks(c.ctx, systemdEnv(r_), settings, c.t, c.checks);
    return {};
  }

 private:
  Runner& r_;
};

class SystemdHealthSource final : public Source {
 public:
  explicit SystemdHealthSource(Runner& r) : r_(r) {}

  core::Status checks(Cycle& c) override {
    seen_ = {};
    const auto settings = r_.policyAwareCollector("systemd_health");
    if (settings.enabled == "true") seen_ = addSystemdHealthChecks(c.ctx, env(), settings, c.t, c.checks);
    return {};
  }

  // The reset works from what this cycle's checks saw, once the backend holds the report that names
  // the failed units; a dry run never acts on the host.
  void afterChecks(Cycle& c) override {
    if (!c.checksDelivered || !r_.changesHost) return;
    const auto settings = r_.policyAwareCollector("systemd_health");
    if (settings.enabled == "true") maybeResetFailedUnits(c.ctx, env(), seen_, settings, c.t);
  }

 private:
  SystemdCycleEnv env() const {
    auto e = systemdEnv(r_);
    e.collectSystemdHealth = [](const Context& c, const config::CollectorRaw& raw, Time t, const runtime::OSProfile& p) {
      return collectors::CollectSystemdHealth(c, t, raw, p);
    };
    e.resetFailed = [](const Context& c, std::chrono::nanoseconds limit) { return collectors::ResetFailed(c, limit); };
    return e;
  }

  Runner& r_;
  SystemdHealthSnapshot seen_;  // from the checks phase to afterChecks
};

}  // namespace

std::unique_ptr<Source> makeSystemdServicesSource(Runner& r) { return std::make_unique<SystemdServicesSource>(r); }
std::unique_ptr<Source> makeSystemdHealthSource(Runner& r) { return std::make_unique<SystemdHealthSource>(r); }

}  // namespace tamro::agent
