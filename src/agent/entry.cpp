#include "agent/entry.h"

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "agent/default_runner.h"
#include "agent/sources.h"
#include "agent/version.h"
#include "config/config.h"
#include "core/context.h"
#include "core/json.h"
#include "core/http.h"
#include "core/process.h"
#include "core/signals.h"
#include "runtime/log.h"

namespace tamro::agent {
namespace {

using core::Json;

void print_usage(const std::string& program) {
  std::fprintf(stderr,
               "Usage of %s:\n"
               "  -config string\n"
               "    \tpath to YAML config (default \"%s\")\n"
               "  -once\n"
               "    \tregister, run one cycle against the backend and exit\n"
               "  -test\n"
               "    \trun one cycle without a backend, print every document to stdout and exit\n"
               "  -version\n"
               "    \tprint the version, the build and the linked libraries and exit\n",
               program.c_str(), kDefaultConfigPath);
}

// Resource top keeps one descriptor per process open across its pause; the usual soft limit of
// 1024 is far below the hard limit a service gets, so take the hard limit as other daemons do.
void raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::optional<bool> parse_bool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// The configuration as a start reads it: the file, then the overrides from the environment.
core::Result<config::Config> loadConfig(const std::string& path) {
  auto loaded = config::Load(path);
  if (!loaded) return loaded;
  if (auto st = config::ApplyEnvOverrides(*loaded); !st) return core::fail(st.error());
  return loaded;
}

std::vector<Source*> beginSources(Runner& r, bool cycles) {
  std::vector<Source*> out;
  for (const auto& s : r.sources)
    if (s->begin(cycles)) out.push_back(s.get());
  return out;
}

// The threads of the sources that work between cycles, each ending when its context does.
class SourceThreads {
 public:
  void start(Source& s, const core::Context& ctx) {
    {
      std::lock_guard lock(state_->mu);
      ++state_->left;
    }
    std::thread([&s, ctx, state = state_] {
      s.start(ctx);
      std::lock_guard lock(state->mu);
      --state->left;
      state->done.notify_all();
    }).detach();
  }
  // True when every thread ended within `limit`.
  bool waitFor(std::chrono::nanoseconds limit) {
    std::unique_lock lock(state_->mu);
    return state_->done.wait_for(lock, limit, [&] { return state_->left == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable done;
    int left = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

std::optional<TokenLookup> lookupAgentToken(std::string_view token_env, std::string_view configured_token) {
  std::set<std::string, std::less<>> tried;
  for (std::string_view name : {token_env, std::string_view("TAMRO_AGENT_TOKEN"), std::string_view("PEXIL_AGENT_TOKEN")}) {
    if (name.empty() || tried.contains(name)) continue;
    tried.emplace(name);
    const char* value = std::getenv(std::string(name).c_str());
    if (value && *value) return TokenLookup{value, std::string(name)};
  }
  if (!configured_token.empty()) return TokenLookup{std::string(configured_token), "server.token"};
  return std::nullopt;
}

std::optional<int> parseCommandLine(const std::vector<std::string>& args, CommandLine& out) {
  const std::string program = args.empty() ? "tamro-agent" : args[0];
  auto bad = [&](const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    print_usage(program);
    return 2;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first positional argument ends the options
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (arg == "--") break;
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      print_usage(program);
      return 0;
    }
    if (name == "config") {
      if (!value) {
        if (i + 1 >= args.size()) return bad("flag needs an argument: -config");
        value = args[++i];
      }
      out.config = *value;
    } else if (name == "once" || name == "test" || name == "version") {
      bool on = true;
      if (value) {
        auto b = parse_bool(*value);
        if (!b) return bad("invalid boolean value " + core::quote(*value) + " for -" + name + ": parse error");
        on = *b;
      }
      (name == "once" ? out.once : name == "test" ? out.test : out.version) = on;
    } else {
      return bad("flag provided but not defined: -" + name);
    }
  }
  return std::nullopt;
}

int Main(int argc, char** argv) {
  raiseOpenFileLimit();
  CommandLine cl;
  if (auto status = parseCommandLine(std::vector<std::string>(argv, argv + argc), cl)) return *status;
  if (cl.version) {
    std::fputs(versionText().c_str(), stdout);
    return 0;
  }

  auto loaded = loadConfig(cl.config);
  if (!loaded) runtime::Fatal("load_config_failed", loaded.error(), Json{{"config", cl.config}});
  config::Config cfg = std::move(*loaded);

  // Children (journalctl, systemctl, docker, ping, ...) have no use for the token.
  core::withhold_from_children({cfg.agent.token_env});
  auto token = lookupAgentToken(cfg.agent.token_env, cfg.server.token);
  if (!token) runtime::Fatal("missing_agent_token", std::nullopt, Json{{"token_env", cfg.agent.token_env}});

  const int64_t interval = cfg.agent.interval_seconds;
  auto shared = std::make_shared<config::Config>(std::move(cfg));
  // Dry run: documents go to stdout; nothing is sent, spooled or cached.
  auto runner = cl.test ? NewTestRunner(std::move(shared), kVersion, stdout)
                        : NewDefaultRunner(std::move(shared), token->token, kVersion);
  if (!runner) runtime::Fatal("create_runner_failed", runner.error());
  std::unique_ptr<Runner> r = std::move(*runner);
  // The sources' start-up (the log collector is built here); a dry run builds nothing.
  std::vector<Source*> betweenCycles;
  if (!cl.test) betweenCycles = beginSources(*r, !cl.once);

  core::Context root = core::signal_context();
  runtime::Info("tamro_agent_started", Json{{"config", cl.config},
                                         {"server_url", core::redacted_url(r->Config->agent.server_url)},
                                         {"token_env", token->source},
                                         {"interval", interval}});
  if (cl.once || cl.test) {
    if (auto st = r->Register(root); !st)
      r->logError("tamro_agent_register_failed", st.error(),
                  Json{{"server_url", core::redacted_url(r->Config->agent.server_url)}});
    r->RunCycle(root);
    return 0;
  }

  // A SIGHUP asks for the configuration file to be read again. The Runner looks at the next tick, so
  // the running cycle finishes with the old configuration; a file that does not load is logged once
  // and the old configuration goes on. A new one stops the sources that work between cycles, waits
  // for them to save where they are, and goes on with a new Runner.
  uint64_t seenHangups = core::hangup_count();
  std::optional<std::pair<config::Config, TokenLookup>> next;
  // Runners replaced by a reload stay: work they started in the background may still use them.
  std::vector<std::unique_ptr<Runner>> retired;
  for (;;) {
    auto [life, stop] = core::Context::with_cancel(root);
    SourceThreads threads;
    for (Source* s : betweenCycles) threads.start(*s, life);
    r->reloadWanted = [&] {
      if (core::hangup_count() == seenHangups) return false;
      seenHangups = core::hangup_count();
      auto fresh = loadConfig(cl.config);
      std::optional<TokenLookup> freshToken;
      if (fresh) freshToken = lookupAgentToken(fresh->agent.token_env, fresh->server.token);
      if (fresh && !freshToken) fresh = core::fail("missing agent token: " + fresh->agent.token_env);
      if (!fresh) {
        runtime::Error("reload_config_failed", fresh.error(), Json{{"config", cl.config}});
        return false;
      }
      next.emplace(std::move(*fresh), std::move(*freshToken));
      return true;
    };
    if (auto st = r->Run(life); !st) runtime::Fatal("tamro_agent_run_failed", st.error());
    stop();
    // Sources that work between cycles stop with the context. The exit waits a few seconds for them,
    // so that they can save where they are (a restart then sends nothing twice), but never longer: one
    // stuck in a request does not hold the process.
    if (root.done() || !next) {
      threads.waitFor(std::chrono::seconds(5));
      break;
    }
    // A new log collector must never work beside the old one on the same files.
    const bool stopped = threads.waitFor(std::chrono::seconds(60));
    auto [newCfg, newToken] = std::move(*next);
    next.reset();
    core::withhold_from_children({newCfg.agent.token_env});
    const int64_t newInterval = newCfg.agent.interval_seconds;
    auto built = NewDefaultRunner(std::make_shared<config::Config>(std::move(newCfg)), newToken.token, kVersion);
    if (!built) runtime::Fatal("create_runner_failed", built.error());
    retired.push_back(std::exchange(r, std::move(*built)));
    betweenCycles.clear();
    if (stopped)
      betweenCycles = beginSources(*r, true);
    else
      runtime::Error("reload_sources_still_running", std::nullopt, Json{{"config", cl.config}});
    runtime::Info("tamro_agent_config_reloaded", Json{{"config", cl.config},
                                                      {"server_url", core::redacted_url(r->Config->agent.server_url)},
                                                      {"token_env", newToken.source},
                                                      {"interval", newInterval}});
  }
  // Exit without running static destructors under threads that may still run.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace tamro::agent
