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
#include "config/config.h"
#include "core/context.h"
#include "core/json.h"
#include "core/http.h"
#include "core/process.h"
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
               "    \trun one cycle without a backend, print every document to stdout and exit\n",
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
    } else if (name == "once" || name == "test") {
      bool on = true;
      if (value) {
        auto b = parse_bool(*value);
        if (!b) return bad("invalid boolean value " + core::quote(*value) + " for -" + name + ": parse error");
        on = *b;
      }
      (name == "once" ? out.once : out.test) = on;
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

  auto loaded = config::Load(cl.config);
  if (!loaded) runtime::Fatal("load_config_failed", loaded.error(), Json{{"config", cl.config}});
  config::Config cfg = std::move(*loaded);
  if (auto st = config::ApplyEnvOverrides(cfg); !st)
    runtime::Fatal("load_config_failed", st.error(), Json{{"config", cl.config}});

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
  Runner& r = **runner;

  core::Context root = core::signal_context();
  runtime::Info("tamro_agent_started", Json{{"config", cl.config},
                                         {"server_url", core::redacted_url(r.Config->agent.server_url)},
                                         {"token_env", token->source},
                                         {"interval", interval}});
  if (cl.once || cl.test) {
    if (auto st = r.Register(root); !st)
      r.logError("tamro_agent_register_failed", st.error(), Json{{"server_url", core::redacted_url(r.Config->agent.server_url)}});
    r.RunCycle(root);
    // A background remediation run may still use the Runner's sender and functions: end the process
    // without destroying them under it (the run ends with the process, as it does on a stop).
    std::fflush(nullptr);
    std::_Exit(0);
  }
  // Sources that work between cycles (log collection) stop with the context. The exit waits a few
  // seconds for them, so that they can save where they are (a restart then sends nothing twice),
  // but never longer: one stuck in a request does not hold the process.
  struct Running {
    std::mutex mu;
    std::condition_variable done;
    int left = 0;
  };
  auto running = std::make_shared<Running>();
  for (const auto& s : r.sources) {
    if (!s->begin()) continue;
    {
      std::lock_guard lock(running->mu);
      ++running->left;
    }
    std::thread([source = s.get(), root, running] {
      source->start(root);
      std::lock_guard lock(running->mu);
      --running->left;
      running->done.notify_all();
    }).detach();
  }
  if (auto st = r.Run(root); !st) runtime::Fatal("tamro_agent_run_failed", st.error());
  {
    std::unique_lock lock(running->mu);
    running->done.wait_for(lock, std::chrono::seconds(5), [&] { return running->left == 0; });
  }
  // Exit without running static destructors under threads that may still run.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace tamro::agent
