// A remediation Env for tests: a real backend on loopback (FakeBackend through the real client), a
// command runner that records every run and answers from a table, a fixed clock and no waits.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/client.h"
#include "config/config.h"
#include "core/json.h"
#include "remediation/remediation.h"
#include "support/fake_backend.h"

namespace tamro::testing {

// Every Env's clock returns this fixed instant, so the executed_at values the backend receives can
// be compared as literal strings.
inline const core::Time kRemediationT = core::Time::from_unix_nano(1781410764123456789);

struct RecordedRun {
  std::string program;
  // The host is split off only when "-H" is docker's first argument, as the runner below checks.
  std::vector<std::string> args;  // without docker's leading "-H unix://..."
  std::string host;               // docker's "-H" value
  // Taken from the CommandOptions of the call, so tests can check the timeout each command was
  // given.
  std::chrono::nanoseconds timeout{0};
};

struct LoggedError {
  std::string event;
  // Empty when logError was called without an error.
  std::string error;
  core::Json fields;
};

// Defaults as the configuration file gives them, with every action switched on and listed.
inline config::Config remediationConfig() {
  config::Config c;
  // The inline-or-background choice compares a task's timeout with this interval.
  c.agent.interval_seconds = 30;
  auto& r = c.remediation;
  r.enabled = true;
  // All five actions are listed, so the gate's list check passes unless a test narrows the list.
  r.allowed_actions = {"docker_disk_cleanup_controlled", "docker_disk_cleanup_dry_run", "journald_vacuum",
                       "journald_vacuum_dry_run", "docker_swarm_save_node"};
  auto& d = r.docker_disk_cleanup;
  d = {.enabled = true,
       .mode = "safe_auto",
       .partition = "/",
       .threshold_percent = 90,
       .critical_threshold_percent = 95,
       .action_delay_seconds = 30,
       .cooldown_seconds = 86400,
       .revalidate_after_seconds = 10,
       .prune_images = true,
       .prune_build_cache = true,
       .prune_containers = true,
       .truncate_container_logs = true,
       .container_log_max_size_mb = 100,
       .truncate_only_if_disk_above_threshold = true,
       .protected_labels = {}};
  auto& j = r.journald_vacuum;
  j = {.enabled = true,
       .mode = "approval_required",
       .partition = "/",
       .threshold_percent = 85,
       .action_delay_seconds = 30,
       .cooldown_seconds = 86400,
       .revalidate_after_seconds = 10,
       .vacuum_time_days = 7,
       .vacuum_size_mb = 500};
  auto& s = r.docker_swarm_save_node;
  s.enabled = true;
  // With this mode, saveNodeKillAllowed refuses the kill even though allow_kill_container is set
  // below.
  s.mode = "approval_required";
  s.revalidate_after_seconds = 60;
  s.allow_kill_container = true;
  s.allow_kill_only_if_swarm_task = true;
  // A Swarm service with one replica is blocked, while two replicas pass.
  s.require_service_replicas_gt = 1;
  return c;
}

class RemediationHarness {
 public:
  explicit RemediationHarness(config::Config cfg = remediationConfig())
      : cfg(std::move(cfg)), sender(std::make_shared<backend::Client>(backend.url(), "tok", std::chrono::seconds(5))) {}

  FakeBackend backend;
  config::Config cfg;
  std::shared_ptr<backend::Client> sender;
  // What hostLoad returns while loadFails is false; setting loadFails makes it return a failure
  // instead.
  remediation::HostLoad load{40, 70};
  bool loadFails = false;

  // The answer for a command line (program and arguments joined by blanks, docker's -H left out);
  // an unlisted one succeeds with no output.
  void answer(const std::string& line, core::CommandResult r) {
    // Background runs may call the runner from other threads, so the answers, runs and errors are
    // all guarded by mu_.
    std::lock_guard lock(mu_);
    answers_[line] = std::move(r);
  }
  static core::CommandResult failed(int code, std::string output = "") {
    core::CommandResult r;
    r.output = std::move(output);
    r.exit_code = code;
    // The same text goes into error_text and the Error, so either one shows the exit code.
    r.error_text = "exit status " + std::to_string(code);
    r.error = core::Error(r.error_text);
    return r;
  }
  static core::CommandResult ok(std::string output) {
    core::CommandResult r;
    r.output = std::move(output);
    return r;
  }
  std::vector<RecordedRun> runs() const {
    // The vector is returned as a copy, so callers can iterate over it while background runs keep
    // adding to the original.
    std::lock_guard lock(mu_);
    return runs_;
  }
  // Built from the copy that runs() returns, with docker's -H already removed, which matches the
  // key format answer() uses.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : runs()) {
      std::string l = r.program;
      for (const auto& a : r.args) l += " " + a;
      out.push_back(l);
    }
    return out;
  }
  std::vector<LoggedError> errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }
  // A hook run before each command answers (a test may hold a run here).
  std::function<void(const std::string& line)> beforeAnswer;

  remediation::Env env() {
    remediation::Env e;
    // The configuration is copied into a const snapshot at this call, so edits to cfg reach only
    // Envs built later.
    e.config = std::make_shared<const config::Config>(cfg);
    e.sender = sender;
    e.agentID = "agent-1";
    e.now = [] { return kRemediationT; };
    // Sleeps are only recorded and succeed at once, so action delays add no real time to the
    // tests.
    e.sleep = [this](const core::Context&, std::chrono::nanoseconds d) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      return core::Status{};
    };
    // A single lambda serves both plain and docker commands, so every command lands in one ordered
    // record.
    e.runCommand = e.dockerCommand = [this](const core::Context&, const std::string& program,
                                            const std::vector<std::string>& args, const core::CommandOptions& o) {
      RecordedRun run{program, args, "", o.timeout};
      if (program == "docker" && args.size() >= 2 && args[0] == "-H") {
        run.host = args[1];
        run.args.erase(run.args.begin(), run.args.begin() + 2);
      }
      std::string line = program;
      for (const auto& a : run.args) line += " " + a;
      // The hook runs before the mutex is taken, so a hook that blocks, as in the background test,
      // holds only its own run. The run is recorded only after the hook returns.
      if (beforeAnswer) beforeAnswer(line);
      std::lock_guard lock(mu_);
      runs_.push_back(run);
      auto it = answers_.find(line);
      // The stored answer is copied out, so the same line gets the same answer every time it runs.
      return it == answers_.end() ? core::CommandResult{} : it->second;
    };
    e.hostLoad = [this](const core::Context&) -> core::Result<remediation::HostLoad> {
      if (loadFails) return core::fail("read /proc/stat: no such file or directory");
      return load;
    };
    e.logError = [this](std::string_view event, const std::optional<core::Error>& err, const core::Json& fields) {
      std::lock_guard lock(mu_);
      // Errors are stored as message text, with an empty string for a call without an error.
      errors_.push_back({std::string(event), err ? err->message() : "", fields});
    };
    return e;
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  // What the backend received at the results and actions endpoints, in order.
  std::vector<core::Json> results() const { return bodies("/api/v1/agents/agent-1/remediation/results"); }
  std::vector<core::Json> events() const { return bodies("/api/v1/ingest/actions"); }

  // Serves these tasks (a JSON array) at the agent's task endpoint.
  void serveTasks(const core::Json& tasks) {
    backend.respond("/api/v1/agents/agent-1/remediation/tasks", 200,
                    core::Json{{"agent_id", "agent-1"}, {"tasks", tasks}}.dump());
  }

 private:
  std::vector<core::Json> bodies(const std::string& path) const {
    std::vector<core::Json> out;
    // Each request the backend received at this path is parsed as JSON, in arrival order.
    for (const auto& r : backend.requests_to(path)) out.push_back(r.json());
    return out;
  }
  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::map<std::string, core::CommandResult> answers_;
  std::vector<RecordedRun> runs_;
  std::vector<LoggedError> errors_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// The name and preview are built from the action ID, which lets the processing tests spell out the
// expected result bodies.
inline backend::RemediationTask task(int64_t id, std::string action, int64_t timeout = 0) {
  backend::RemediationTask t;
  t.id = id;
  t.action_id = action;
  t.action_name = "name of " + action;
  t.command_preview = "preview of " + action;
  t.timeout_seconds = timeout;
  return t;
}

inline core::Json taskJson(int64_t id, const std::string& action, int64_t timeout = 0, core::Json extra = {}) {
  core::Json t{{"id", id},
               {"action_id", action},
               {"action_name", "name of " + action},
               {"command_preview", "preview of " + action},
               {"timeout_seconds", timeout}};
  // Keys from extra overwrite the defaults, and an extra that is not an object is ignored.
  if (extra.is_object())
    for (auto& [k, v] : extra.items()) t[k] = v;
  return t;
}

}  // namespace tamro::testing
