// The Runner: the agent's central object. It registers, runs one cycle at once and one per interval,
// sends the cycle's reports, keeps the remote policy and spools what cannot be delivered.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/payloads.h"
#include "backend/sender.h"
#include "backend/spool.h"
#include "collectors/host/host_metrics.h"
#include "collectors/host/host_snapshot.h"
#include "agent/sources.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/process.h"
#include "core/time.h"
#include "runtime/identity.h"

namespace tamro::agent {

using backend::CheckResult;
using backend::MetricSample;
using collectors::HostSnapshot;
using core::Context;
using core::Json;
using core::Time;

using SnapshotCollector = std::function<core::Result<HostSnapshot>(const Context&)>;

class Runner {
 public:
  // Read-only after start; per-cycle settings come from policyAwareCollector and collectorEnabled.
  std::shared_ptr<const config::Config> Config;
  std::shared_ptr<backend::Sender> Sender;
  SnapshotCollector Collector;
  std::shared_ptr<backend::Spooler> Spool;  // may be empty: nothing is spooled
  std::string Version;
  std::string Hostname;
  std::string AgentID;
  std::string AgentName;
  runtime::OSProfile OSProfile;

  backend::AgentPolicyPayload policy;
  Time lastPolicyFetch;
  // Where the last fetched policy is kept for when the backend cannot be reached; empty: nowhere
  // (nothing is written or read).
  std::string policyCacheFile;

  std::function<Time()> now;
  core::SleepFn sleep;
  core::CommandRunner runCommand;
  std::function<void(std::string_view event, const Json& fields)> logInfo;
  std::function<void(std::string_view event, const std::optional<core::Error>& err, const Json& fields)> logError;

  // False for a dry run (-test): no action on the host (reset-failed, remediation), no state file.
  bool changesHost = true;

  // The objects of the source table's rows, in table order, made by NewRunner.
  std::vector<std::unique_ptr<Source>> sources;
  // The row object of type T; none when no row has one.
  template <class T>
  T* source() const {
    for (const auto& s : sources)
      if (auto* p = dynamic_cast<T*>(s.get())) return p;
    return nullptr;
  }

  // Asked at each tick, before its cycle: true makes Run return without running it (the entry point
  // then goes on with a new configuration). Empty: never.
  std::function<bool()> reloadWanted;

  // Returns when the context is cancelled, or when reloadWanted says so; always succeeds.
  core::Status Run(const Context& ctx);
  core::Status Register(const Context& ctx);
  void reregister(const Context& ctx);
  // One cycle on its own (no next one to make way for).
  void RunCycle(const Context& ctx);

  bool sendHeartbeat(const Context& ctx, Time t, const HostSnapshot& snap);
  // Spools a document that could not be delivered; one that could not be encoded is logged under
  // `failureEvent` instead.
  void enqueue(std::string_view path, const core::Result<std::string>& document, std::string_view failureEvent);
  // Replays until the spool is done, the backend fails as a whole, or `nextCycle` has come.
  void replaySpool(const Context& ctx, Context::Clock::time_point nextCycle);

  // Reports.
  bool sendInventory(const Context& ctx, const HostSnapshot& snap);
  // The cycle's samples and checks, gathered from the source table (sources.h).
  bool sendMetrics(const Context& ctx, std::vector<MetricSample> samples);
  // `delivered` (when given) tells whether the backend accepted the report.
  bool sendChecks(const Context& ctx, std::vector<CheckResult> checks, const HostSnapshot& snap,
                  bool* delivered = nullptr);
  collectors::HostSwitches hostSwitches() const;
  std::vector<MetricSample> enabledMetricSamples(Time t, const HostSnapshot& snap) const;
  std::vector<CheckResult> enabledHostChecks(Time t, const HostSnapshot& snap) const;
  std::vector<CheckResult> enrichChecksWithHostIdentity(std::vector<CheckResult> checks, const HostSnapshot& snap) const;
  bool collectorEnabled(std::string_view name, bool def) const;

  // Remote policy.
  void refreshPolicy(const Context& ctx);
  core::Result<backend::AgentPolicyPayload> loadPolicyCache() const;
  core::Status savePolicyCache(const backend::AgentPolicyPayload& p) const;
  config::CollectorRaw policyAwareCollector(std::string_view name) const;
  std::vector<CheckResult> filterIgnoredSystemdChecks(std::vector<CheckResult> results) const;

  // Discovery's part in the policy and the inventory (source_discovery.cpp): whether it switches on a
  // collector whose mode is "auto", and its inventory summary.
  bool discoveryAutoEnabled(std::string_view name) const;
  Json discoveryInventoryMetadata() const;

  // Encodes a report once and posts it at its endpoint; a failed send is logged under `failedEvent`
  // and the document spooled. True when the backend answered 404; `delivered` (when given) tells
  // whether the backend accepted it.
  template <class P>
  bool deliver(const Context& ctx, const P& payload, std::string_view failedEvent, std::string_view spoolEvent,
               bool* delivered = nullptr) {
    using Report = backend::Report<P>;
    const auto document = Report::encode(payload);
    auto st = backend::post(*Sender, ctx, Report::path, document);
    if (delivered) *delivered = st.has_value();
    if (st) return false;
    logError(failedEvent, st.error(), Json::object());
    enqueue(Report::path, document, spoolEvent);
    return st.error().status_code() == 404;
  }

 private:
  // One cycle; the next one is due at `nextCycle`.
  void runCycle(const Context& ctx, Context::Clock::time_point nextCycle);
  Json registrationMetadata(const HostSnapshot& snap) const;
};

// Builds a Runner: host name, agent ID, OS profile and the production function-valued fields.
// Errors: "config is required", "read hostname: %w".
core::Result<std::unique_ptr<Runner>> NewRunner(std::shared_ptr<const config::Config> cfg,
                                                std::shared_ptr<backend::Sender> sender, SnapshotCollector collector,
                                                std::shared_ptr<backend::Spooler> spool, std::string version);

// Production command runner: the options' capture, 30 s when their time-out is not positive.
core::CommandResult defaultCommandRunner(const Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args, const core::CommandOptions& options);
core::Status sleepWithContext(const Context& ctx, std::chrono::nanoseconds d);

std::vector<std::string> mergeStrings(const std::vector<const std::vector<std::string>*>& lists);
std::set<std::string> stringSet(const std::vector<std::string>& list);

// Where /etc/os-release is read from (tests point it at fixtures).
inline std::string osReleasePath = "/etc/os-release";

}  // namespace tamro::agent
