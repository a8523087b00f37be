/*
 * Builds a Runner and drives its cycles. NewRunner fills in identity, the OS profile, the cache
 * path and replaceable hooks for clock, sleep, commands and logging, then one source per
 * SourceTable row. Run registers, runs a first cycle, then ticks at a fixed period until the
 * context ends or reloadWanted returns true. Each cycle refreshes the policy, collects a snapshot,
 * then sends heartbeat, inventory, source reports, metrics and checks, and finally replays the
 * spool up to the next cycle's start. Any send that returns true triggers a re-registration.
 */
#include "agent/runner.h"

#include <unistd.h>

#include <climits>

#include "config/defaults.h"
#include "core/http.h"
#include "runtime/log.h"

namespace tamro::agent {
namespace {

core::Result<std::string> osHostname() {
  // The buffer has room for HOST_NAME_MAX characters plus a terminator and starts zeroed.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0) return core::fail(core::Error(core::errno_text(errno)).wrap("read hostname"));
  return std::string(buf);
}

}  // namespace

core::Status sleepWithContext(const Context& ctx, std::chrono::nanoseconds d) { return core::sleep_with_context(ctx, d); }

core::CommandResult defaultCommandRunner(const Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args, const core::CommandOptions& options) {
  auto o = options;
  // A timeout left at zero, or negative, becomes 30 seconds.
  if (o.timeout <= std::chrono::nanoseconds::zero()) o.timeout = std::chrono::seconds(30);
  return core::run_command(ctx, program, args, o);
}

core::Result<std::unique_ptr<Runner>> NewRunner(std::shared_ptr<const config::Config> cfg,
                                                std::shared_ptr<backend::Sender> sender, SnapshotCollector collector,
                                                std::shared_ptr<backend::Spooler> spool, std::string version) {
  if (!cfg) return core::fail("config is required");
  auto hostname = osHostname();
  // Failing to read the hostname fails construction, since identity depends on it.
  if (!hostname) return core::fail(hostname.error());

  auto r = std::make_unique<Runner>();
  r->Config = std::move(cfg);
  r->Sender = std::move(sender);
  r->Collector = std::move(collector);
  r->Spool = std::move(spool);
  r->Version = std::move(version);
  r->Hostname = *hostname;
  // The id is derived from the hostname and the site only.
  r->AgentID = runtime::StableAgentID(r->Hostname, r->Config->agent.site);
  // An empty configured name falls back to the hostname.
  r->AgentName = r->Config->agent.name.empty() ? r->Hostname : r->Config->agent.name;
  r->OSProfile = runtime::detectOSProfileFromFile(osReleasePath);
  r->policyCacheFile = r->Config->remote_policy.cache_file;
  // Defaults for the replaceable hooks; every cycle reaches the clock, commands and logging
  // through these fields.
  r->now = [] { return Time::now(); };
  r->sleep = sleepWithContext;
  r->runCommand = defaultCommandRunner;
  r->logInfo = [](std::string_view e, const Json& f) { runtime::Info(e, f); };
  r->logError = [](std::string_view e, const std::optional<core::Error>& err, const Json& f) { runtime::Error(e, err, f); };
  // Sources are built last because each factory receives the Runner; sources[i] lines up with
  // SourceTable()[i], and runCycle relies on that for error events.
  for (const auto& row : SourceTable()) r->sources.push_back(row.make(*r));
  return r;
}

core::Status Runner::Run(const Context& ctx) {
  // A failed registration is logged, and the tick loop still runs.
  if (auto st = Register(ctx); !st)
    logError("tamro_agent_register_failed", st.error(), Json{{"server_url", core::redacted_url(Config->agent.server_url)}});

  // A ticker that keeps at most one pending tick: a cycle that outlasts the period is followed by
  // one immediate cycle, never by a burst. It starts when the first cycle ends; that cycle makes
  // way for the next one a period after its own start.
  using Clock = std::chrono::steady_clock;
  // An interval below one second falls back to the default.
  const auto period = std::chrono::seconds(Config->agent.interval_seconds < 1 ? config::kDefaultIntervalSeconds : Config->agent.interval_seconds);
  runCycle(ctx, Clock::now() + period);
  auto next = Clock::now() + period;
  while (true) {
    const auto wait = next - Clock::now();
    // wait_for returns true when the context ends during the wait. A late tick (wait ≤ 0) runs
    // with no wait.
    if (wait > Clock::duration::zero() && ctx.wait_for(wait)) break;
    if (ctx.done()) break;
    // Checked only between cycles, so a reload never cuts a cycle short; returning lets the caller
    // build the next Runner.
    if (reloadWanted && reloadWanted()) return {};
    next += period;
    // `next` is now the following tick, passed so the spool replay stops in time for it.
    runCycle(ctx, next);
    const auto after = Clock::now();
    // Skips whole missed periods without catching up. With a 60 s period, next = 120 and a cycle
    // ending at 250: (250 − 120) / 60 = 2, so next = 240. That is already past, so one immediate
    // cycle follows, then regular ticks resume.
    if (after >= next) next += ((after - next) / period) * period;
  }
  // Without an error on the context, the reason reads "context canceled".
  logInfo("tamro_agent_shutdown", Json{{"reason", ctx.err() ? ctx.err()->message() : std::string("context canceled")}});
  return {};
}

// Shared by registration and the inventory report.
Json Runner::registrationMetadata(const HostSnapshot& snap) const {
  Json m = Json::object();
  m["os"] = runtime::os_profile_json(OSProfile);
  m["arch"] = snap.Arch;
  m["ip"] = snap.PrimaryIP;
  m["host_ip"] = snap.PrimaryIP;
  m["primary_ip"] = snap.PrimaryIP;
  m["primary_interface"] = snap.PrimaryIFace;
  m["network"] = collectors::to_json(snap.Network);
  m["project"] = Config->agent.project;
  m["agent_group"] = Config->agent.agent_group;
  return m;
}

core::Status Runner::Register(const Context& ctx) {
  HostSnapshot snap;
  // A failed collection is logged and registration goes ahead with a default snapshot.
  if (auto s = Collector(ctx); s)
    snap = std::move(*s);
  else
    logError("collect_host_data_failed", s.error(), Json::object());

  const auto& a = Config->agent;
  backend::AgentRegisterPayload p;
  p.agent_id = AgentID;
  p.name = AgentName;
  p.hostname = Hostname;
  p.project = a.project;
  p.host_ip = snap.PrimaryIP;
  p.primary_ip = snap.PrimaryIP;
  p.primary_interface = snap.PrimaryIFace;
  p.site = a.site;
  p.environment = a.environment;
  p.agent_group = a.agent_group;
  p.version = Version;
  p.tags = a.tags;
  p.metadata = registrationMetadata(snap);
  using Report = backend::Report<backend::AgentRegisterPayload>;
  const auto document = Report::encode(p);
  auto st = backend::post(*Sender, ctx, Report::path, document);
  // The document is encoded once and reused for the spool when the post fails; the post's error is
  // still returned.
  if (!st) enqueue(Report::path, document, "spool_register_failed");
  return st;
}

// Only registers again; the report that triggered it is not resent here.
void Runner::reregister(const Context& ctx) {
  logInfo("agent_not_registered_reregistering", Json{{"agent_id", AgentID}});
  if (auto st = Register(ctx); !st) logError("re_register_failed", st.error(), Json::object());
}

// A deadline of time_point::max puts no cycle-start bound on the spool replay.
void Runner::RunCycle(const Context& ctx) { runCycle(ctx, Context::Clock::time_point::max()); }

void Runner::runCycle(const Context& ctx, Context::Clock::time_point nextCycle) {
  // A context that has already ended skips the whole cycle, policy refresh included.
  if (ctx.done()) return;
  refreshPolicy(ctx);

  HostSnapshot snap;
  if (auto s = Collector(ctx); s)
    snap = std::move(*s);
  else
    logError("collect_host_data_failed", s.error(), Json::object());
  const Time t = now();

  Cycle cycle{ctx, t, snap};
  // The heartbeat goes out before the sources scan, so it never waits on source work.
  if (sendHeartbeat(ctx, t, snap)) reregister(ctx);
  for (const auto& s : sources) s->scan(cycle);
  if (sendInventory(ctx, snap)) reregister(ctx);
  for (const auto& s : sources)
    if (s->report(cycle)) reregister(ctx);

  for (const auto& s : sources) s->samples(cycle);
  if (sendMetrics(ctx, std::move(cycle.samples))) reregister(ctx);
  const auto table = SourceTable();
  // Pairs sources[i] with table[i] for the error event, assuming SourceTable returns the same rows
  // in the same order as when the sources were built.
  for (size_t i = 0; i < sources.size(); ++i)
    if (auto st = sources[i]->checks(cycle); !st) logError(table[i].errorEvent, st.error(), Json::object());
  if (sendChecks(ctx, std::move(cycle.checks), snap, &cycle.checksDelivered)) reregister(ctx);
  // afterChecks runs after sendChecks has set cycle.checksDelivered.
  for (const auto& s : sources) s->afterChecks(cycle);

  // Replay comes last, after this cycle's own documents.
  replaySpool(ctx, nextCycle);
  logInfo("pexil_agent_cycle_completed", Json{{"agent_id", AgentID}, {"server_url", core::redacted_url(Config->agent.server_url)}});
}

bool Runner::sendHeartbeat(const Context& ctx, Time t, const HostSnapshot& snap) {
  const auto& a = Config->agent;
  // The free-form payload repeats the identity fields and adds uptime and the project, site and
  // group.
  Json payload = Json::object();
  payload["hostname"] = Hostname;
  payload["uptime"] = snap.UptimeSeconds;
  payload["host_ip"] = snap.PrimaryIP;
  payload["primary_ip"] = snap.PrimaryIP;
  payload["primary_interface"] = snap.PrimaryIFace;
  payload["project"] = a.project;
  payload["site"] = a.site;
  payload["agent_group"] = a.agent_group;

  backend::HeartbeatPayload hb;
  hb.agent_id = AgentID;
  hb.hostname = Hostname;
  hb.host_ip = snap.PrimaryIP;
  hb.primary_ip = snap.PrimaryIP;
  hb.primary_interface = snap.PrimaryIFace;
  hb.status = "ok";
  hb.observed_at = t;
  hb.payload = std::move(payload);
  return deliver(ctx, hb, "send_heartbeat_failed", "spool_heartbeat_failed");
}

void Runner::enqueue(std::string_view path, const core::Result<std::string>& document, std::string_view failureEvent) {
  // With the spool disabled or absent, as in the dry run, nothing is kept.
  if (!Config->spool.enabled || !Spool) return;
  if (!document) {
    // An encoding failure is logged under the caller's event and nothing is spooled.
    logError(failureEvent, document.error().wrap("marshal payload"), Json::object());
    return;
  }
  auto dropped = Spool->Enqueue(std::string(path), *document);
  if (!dropped) {
    logError(failureEvent, dropped.error(), Json::object());
    return;
  }
  // A positive count from Enqueue is logged as dropped items.
  if (*dropped > 0) logError("spool_items_dropped", std::nullopt, Json{{"count", *dropped}});
}

void Runner::replaySpool(const Context& ctx, Context::Clock::time_point nextCycle) {
  if (!Config->spool.enabled || !Spool) return;
  // Replay posts through the Sender directly and passes nextCycle to Replay as its bound.
  auto post = [this](const Context& c, const std::string& path, const std::string& document) {
    return Sender->Post(c, path, document);
  };
  auto sent = Spool->Replay(ctx, post, nextCycle);
  if (!sent) {
    // A stop ends the replay between items and leaves the rest for the next start: not a failure.
    if (sent.error().is_canceled() && ctx.done()) return;
    logError("replay_spool_failed", sent.error(), Json::object());
    return;
  }
  // Logged only when at least one item was sent.
  if (*sent > 0) logInfo("replayed_spool_items", Json{{"count", *sent}});
}

}  // namespace tamro::agent
