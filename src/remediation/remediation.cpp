/*
 * Runs the agent's remediation step. It fetches the tasks, refuses any not on the allow-list, and
 * claims each plan in a shared PlanGuard. Each claimed plan runs inline or on a detached thread,
 * and its result is reported. The file also builds and posts progress events. PlanGuard's state
 * sits under one mutex: running plans, the count of background runs, and a bounded record of
 * finished plans with their results. Every successful tryStart is followed by finish, or by
 * release when the run never started; otherwise the plan stays marked running.
 */
#include "remediation/remediation.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "backend/endpoints.h"
#include "remediation/actions.h"
#include "remediation/permission.h"

namespace tamro::remediation {

bool runsInBackground(int64_t timeoutSeconds, int64_t intervalSeconds) {
  // A non-positive interval counts as 30 seconds. A timeout of 120 with an interval of 30 goes to
  // the background; 45 stays inline, and so does 90 with an interval of 120.
  const int64_t period = intervalSeconds > 0 ? intervalSeconds : 30;
  return timeoutSeconds > 60 && timeoutSeconds > period;
}

PlanGuard::Outcome PlanGuard::tryStart(int64_t planID, bool background) {
  std::lock_guard lock(remediationMu);
  if (planID > 0) {
    // Running is checked before Finished, and both come before the background limit. So at
    // capacity a known plan still gets Running or Finished rather than Busy.
    if (activeRemediations.contains(planID)) return {Claim::Running, std::nullopt};
    if (auto it = finished_.find(planID); it != finished_.end()) return {Claim::Finished, it->second};
  }
  if (background && background_ >= kMaxBackgroundRuns) return {Claim::Busy, std::nullopt};
  if (planID > 0) activeRemediations.insert(planID);
  if (background) ++background_;
  return {Claim::Run, std::nullopt};
}

void PlanGuard::finish(int64_t planID, bool background, std::optional<RemediationResultPayload> result) {
  std::lock_guard lock(remediationMu);
  if (planID > 0) {
    activeRemediations.erase(planID);
    // emplace keeps an existing entry, so a repeated finish neither overwrites the result nor
    // queues the ID twice.
    if (finished_.emplace(planID, std::move(result)).second) finishedOrder_.push_back(planID);
    // The plans that finished first are forgotten first. A forgotten plan can run again if it is
    // fetched later.
    while (finishedOrder_.size() > kMaxFinishedPlans) {
      finished_.erase(finishedOrder_.front());
      finishedOrder_.pop_front();
    }
  }
  if (background) --background_;
  // Wakes waitIdle so it can recheck the idle condition.
  idle_.notify_all();
}

void PlanGuard::release(int64_t planID, bool background) {
  std::lock_guard lock(remediationMu);
  // Unlike finish, nothing is recorded, so the plan can be claimed again.
  if (planID > 0) activeRemediations.erase(planID);
  if (background) --background_;
  idle_.notify_all();
}

bool PlanGuard::waitIdle(std::chrono::nanoseconds max) {
  std::unique_lock lock(remediationMu);
  // Idle means no claimed plan ID and no background run. An inline run with a plan ID of 0 or less
  // is counted in neither.
  return idle_.wait_for(lock, max, [this] { return activeRemediations.empty() && background_ == 0; });
}

size_t PlanGuard::running() const {
  std::lock_guard lock(remediationMu);
  // Counts only claimed positive plan IDs.
  return activeRemediations.size();
}

namespace {

// A run that throws still ends as a finished plan, so it is never started again.
std::optional<RemediationResultPayload> guardedRun(const Context& ctx, const Env& env, const RemediationTask& task) {
  try {
    return executeRemediationTask(ctx, env, task);
  } catch (const std::exception& e) {
    if (env.logError)
      env.logError("remediation_task_failed", core::Error(e.what()),
                   Json{{"action_id", task.action_id}, {"plan_id", task.id}});
    // The plan is then recorded as finished with no result, so later fetches of it report nothing.
    return std::nullopt;
  }
}

}  // namespace

void Remediation::processRemediationTasks(const Context& ctx, const Env& env) {
  // Nothing happens without configuration, with remediation switched off, or without a sender.
  if (!env.config || !env.config->remediation.enabled || !env.sender) return;
  auto fetched = backend::fetch_remediation_tasks(*env.sender, ctx, env.agentID);
  if (!fetched) {
    env.logError("remediation_tasks_fetch_failed", fetched.error(), Json{{"agent_id", env.agentID}});
    return;
  }
  // An absent task list is treated as no tasks.
  if (!fetched->tasks) return;
  const auto& cfg = *env.config;
  for (const auto& task : *fetched->tasks) {
    if (ctx.done()) return;  // the agent is stopping: what is left waits for the next start
    // Refusals are not recorded in the guard, so a refused task is refused and reported again
    // every time it is fetched.
    if (!remediationActionAllowed(cfg.remediation, task.action_id)) {
      auto r = blockedResult(env, task, "action_not_allowed_in_agent_config");
      r.evidence = Json{{"allowed_actions", cfg.remediation.allowed_actions}};
      reportRemediationResult(ctx, env, r);
      continue;
    }
    const bool background = runsInBackground(task.timeout_seconds, cfg.agent.interval_seconds);
    auto claim = plans_->tryStart(task.id, background);
    // The stored result is sent again, once per fetch of a finished plan.
    if (claim.claim == PlanGuard::Claim::Finished) {
      if (claim.result) reportRemediationResult(ctx, env, *claim.result);
      continue;
    }
    // Running or Busy plans are skipped without a report and seen again on a later cycle.
    if (claim.claim != PlanGuard::Claim::Run) continue;
    if (!background) {
      // An inline run uses the cycle's context and is finished before the next task is looked at.
      plans_->finish(task.id, false, guardedRun(ctx, env, task));
      continue;
    }
    // Its own context, never cancelled: the run is not cut short by the cycle or by shutdown; it
    // ends with the process.
    try {
      // The thread holds its own copies of env and task and a share of the guard. So it keeps
      // working after this call returns, even after the Remediation object is gone.
      std::thread([plans = plans_, env, task] {
        plans->finish(task.id, true, guardedRun(Context::background(), env, task));
      }).detach();
    } catch (const std::system_error& e) {
      // The thread never started, so the claim is released rather than finished, and a later cycle
      // may run the plan.
      plans_->release(task.id, true);
      env.logError("remediation_task_failed", core::Error(e.what()),
                   Json{{"action_id", task.action_id}, {"plan_id", task.id}});
    }
  }
}

void reportRemediationResult(const Context& ctx, const Env& env, const RemediationResultPayload& result) {
  if (!env.sender) return;
  if (auto st = backend::send_remediation_result(*env.sender, ctx, env.agentID, result); !st)
    env.logError("send_remediation_result_failed", st.error(),
                 Json{{"agent_id", env.agentID}, {"action_id", result.action_id}, {"plan_id", result.plan_id}});
}

Json actionEvent(const Env& env, const RemediationTask& task, std::string_view status, std::string_view severity,
                 std::string_view title, std::string_view message, const Json& evidence) {
  // Keys in byte order, as the backend reads a free-form object.
  Json e = Json::object();
  e["action_id"] = task.action_id;
  e["action_name"] = task.action_name;
  e["action_type"] = "remediation_progress";
  e["agent_id"] = env.agentID;
  e["command_preview"] = task.command_preview;
  // A non-object evidence is replaced by an empty object.
  e["evidence"] = core::sorted_keys(evidence.is_object() ? evidence : Json::object());
  e["executed_at"] = env.now().rfc3339();
  e["notify"] = true;
  e["notify_message"] = message;
  e["notify_severity"] = severity;
  e["notify_title"] = title;
  e["status"] = status;
  return e;
}

void postActionEvent(const Context& ctx, const Env& env, const RemediationTask& task, std::string_view status,
                     std::string_view severity, std::string_view title, std::string_view message,
                     const Json& evidence) {
  if (!env.sender) return;
  const auto event = actionEvent(env, task, status, severity, title, message, evidence);
  if (auto st = backend::post(*env.sender, ctx, backend::kActionsPath, core::encode_json(event)); !st)
    env.logError("send_remediation_progress_failed", st.error(),
                 Json{{"action_id", task.action_id}, {"status", status}});
}

}  // namespace tamro::remediation
