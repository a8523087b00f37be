// The log collector's row: it follows the journal and log files between cycles and reports its
// counters with every cycle's samples.
#include "agent/runner.h"
#include "agent/sources.h"
#include "logs/collector.h"

namespace tamro::agent {
namespace {

class LogsSource final : public Source {
 public:
  explicit LogsSource(Runner& r) : r_(r) {}

  // Built at start-up whatever logs.enabled says (Start does nothing when it is off). A single cycle
  // follows no logs, so it has no counters to report either; a dry run builds nothing.
  bool begin(bool cycles) override {
    const auto& cfg = *r_.Config;
    auto made = logs::Collector::New(cfg.agent.project, r_.AgentID, r_.Hostname, cfg.agent.environment, cfg.logs,
                                     r_.Sender);
    if (!made) {
      r_.logError("log_collector_init_failed", made.error(), core::Json::object());
      return false;
    }
    if (cycles) collector_ = std::move(*made);
    return cycles;
  }

  void start(const core::Context& ctx) override { collector_->Start(ctx); }

  void samples(Cycle& c) override {
    if (!collector_) return;
    for (auto& s : collector_->Stats()) {
      s.observed_at = c.t;
      c.samples.push_back(std::move(s));
    }
  }

 private:
  Runner& r_;
  std::unique_ptr<logs::Collector> collector_;
};

}  // namespace

std::unique_ptr<Source> makeLogsSource(Runner& r) { return std::make_unique<LogsSource>(r); }

}  // namespace tamro::agent
