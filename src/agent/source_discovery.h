// Discovery's row: scans on their interval, the inventory summary, the discovery report and checks,
// and the collectors that discovery switches on.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "agent/sources.h"
#include "core/json.h"
#include "discovery/scanner.h"

namespace tamro::agent {

class DiscoverySource final : public Source {
 public:
  explicit DiscoverySource(Runner& r);

  void scan(Cycle& c) override { refresh(c.ctx, c.t); }
  bool report(Cycle& c) override { return send(c.ctx, c.t, c.snap); }
  core::Status checks(Cycle& c) override;

  // Scans when the scan interval has passed (5 seconds at most) and keeps the result.
  void refresh(const core::Context& ctx, core::Time t);
  // Whether discovery switches on a collector whose mode is "auto": only after a scan found its service.
  bool autoEnabled(std::string_view name) const;
  size_t collectingTotal() const;
  core::Json inventoryMetadata() const;
  std::vector<core::CheckResult> checksAt(core::Time t) const;
  // True when the backend answered 404.
  bool send(const core::Context& ctx, core::Time t, const collectors::HostSnapshot& snap);

  std::shared_ptr<const discovery::Scanner> scanner;  // none: discovery does nothing
  discovery::Snapshot snapshot;                       // the latest scan's result
  core::Time lastScan;                                // the cycle time of that scan

 private:
  Runner& r_;
};

}  // namespace tamro::agent
