// Remediation tasks from the backend: fetched once per cycle, refused unless the configuration allows
// them, run inside the cycle or in the background (at most once per plan in the agent's lifetime),
// dispatched to their action, and reported as results and progress events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "backend/payloads.h"
#include "backend/sender.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/process.h"
#include "core/time.h"

namespace tamro::remediation {

using backend::RemediationResultPayload;
using backend::RemediationTask;
using core::Context;
using core::Json;
using core::Time;

// The two figures of a host snapshot the save-node reads.
struct HostLoad {
  double cpuPercent = 0;
  double memoryPercent = 0;
};

// What remediation needs from the agent. The caller fills it at each cycle from its current fields;
// a background run keeps its own copy, so nothing in it may point into an object that can go away.
struct Env {
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<backend::Sender> sender;  // none: the step does nothing
  std::string agentID;
  std::function<Time()> now;
  core::SleepFn sleep;                // the re-validation pause
  core::CommandRunner runCommand;     // the clean-up's and the vacuum's commands (empty: core::run_command)
  core::CommandRunner dockerCommand;  // the save-node's docker commands (empty: core::run_command)
  std::function<core::Result<HostLoad>(const Context&)> hostLoad;
  std::function<void(std::string_view event, const std::optional<core::Error>& err, const Json& fields)> logError;
};

// A background run is wanted when the task may take longer than a minute and than a cycle period.
bool runsInBackground(int64_t timeoutSeconds, int64_t intervalSeconds);

// The one-run-per-plan guard. A positive plan ID is claimed before it runs and finished with its
// result; while it runs a new claim is refused, and after it ran the stored result is given back
// instead of a second run. The last kMaxFinishedPlans finished plans are remembered. Plan IDs of 0 or
// less identify nothing: they always run and are not recorded.
class PlanGuard {
 public:
  static constexpr size_t kMaxFinishedPlans = 1000;
  // Background runs at once; a task beyond them waits for a later cycle.
  static constexpr size_t kMaxBackgroundRuns = 16;

  enum class Claim { Run, Running, Finished, Busy };
  struct Outcome {
    Claim claim = Claim::Run;
    std::optional<RemediationResultPayload> result;  // Finished: what the run reported, if anything
  };

  Outcome tryStart(int64_t planID, bool background);
  void finish(int64_t planID, bool background, std::optional<RemediationResultPayload> result);
  // A claim that never ran (the background thread could not start): the plan may run later.
  void release(int64_t planID, bool background);
  bool waitIdle(std::chrono::nanoseconds max);
  size_t running() const;

 private:
  mutable std::mutex remediationMu;
  std::condition_variable idle_;
  std::set<int64_t> activeRemediations;
  size_t background_ = 0;
  std::deque<int64_t> finishedOrder_;
  std::map<int64_t, std::optional<RemediationResultPayload>> finished_;
};

// The remediation step of the cycle and the background runs it starts (which it owns: they share
// its guard and end with the process, never waited for at shutdown).
class Remediation {
 public:
  Remediation() : plans_(std::make_shared<PlanGuard>()) {}

  void processRemediationTasks(const Context& ctx, const Env& env);
  // Until no run is left or `max` passed; true when none is left.
  bool waitIdle(std::chrono::nanoseconds max) { return plans_->waitIdle(max); }
  PlanGuard& plans() { return *plans_; }

 private:
  std::shared_ptr<PlanGuard> plans_;
};

// Dispatches a task by its action ID, reports its result and returns it; an unknown action does
// nothing and returns nothing.
std::optional<RemediationResultPayload> executeRemediationTask(const Context& ctx, const Env& env,
                                                               const RemediationTask& task);

// Results are neither spooled nor retried: a failed send is logged as "send_remediation_result_failed".
void reportRemediationResult(const Context& ctx, const Env& env, const RemediationResultPayload& result);

// The progress notification posted to /api/v1/ingest/actions, keys sorted; a failed send is logged as
// "send_remediation_progress_failed" and the action goes on.
Json actionEvent(const Env& env, const RemediationTask& task, std::string_view status, std::string_view severity,
                 std::string_view title, std::string_view message, const Json& evidence);
void postActionEvent(const Context& ctx, const Env& env, const RemediationTask& task, std::string_view status,
                     std::string_view severity, std::string_view title, std::string_view message, const Json& evidence);

}  // namespace tamro::remediation
