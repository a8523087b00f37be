/*
 * Tests drive agent::Runner through single cycles, its run loop, spool replay and its helper
 * methods, using a fake backend sender, a fake spool, a fixture-controlled clock and captured log
 * lines. FakeSender gives each request a short name taken from its path, can fail per name, and
 * keeps every posted document so tests can decode it. FakeSpool records what was enqueued and each
 * replay deadline. The fixture's rebuild() creates a runner with fresh fakes and rewires its now,
 * logInfo and logError seams. Each test gets its own temporary directory, removed both before and
 * after it runs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <cmath>
#include <map>

#include "agent/runner.h"
#include "backend/client.h"
#include "backend/spool.h"
#include "core/files.h"

namespace {

using namespace tamro;
using agent::Runner;
using core::Json;
using core::Time;

// Records every request by its endpoint's name; an endpoint answers with the error configured for
// it. The reports a test inspects are kept as the documents that were posted.
class FakeSender final : public backend::Sender {
 public:
  // Names are appended in request order, including requests that then fail, because answer()
  // records before it looks up failures.
  std::vector<std::string> calls;
  // Keyed by the short name from name(); an entry makes every request to that endpoint fail for as
  // long as it stays in the map, not only the first one.
  std::map<std::string, core::Error> failures;
  // Every POST is kept, failed ones too, so tests can compare what was posted with what was
  // spooled.
  std::vector<std::pair<std::string, std::string>> posted;  // path, document
  // Encoded and handed to the caller's reader on every policy GET that is not configured to fail.
  backend::AgentPolicyPayload policyAnswer;

  // Builds a backend status error for an HTTP code; the path is always "/x", whatever request it
  // is used for. For example, status(404) carries status "404 X".
  static core::Error status(int code) {
    backend::StatusError se;
    se.path = "/x";
    se.status_code = code;
    se.status = std::to_string(code) + " X";
    return backend::status_error(std::move(se));
  }
  // Fixed endpoints map to short names; any path ending in "/policy" becomes "policy" whatever
  // agent id it holds; any other path becomes "post " plus the path, which is how the
  // remediation-tasks request is named.
  static std::string name(std::string_view path) {
    static const std::map<std::string, std::string, std::less<>> names = {
        {"/api/v1/agents/register", "register"}, {"/api/v1/agents/heartbeat", "heartbeat"},
        {"/api/v1/ingest/inventory", "inventory"}, {"/api/v1/ingest/metrics", "metrics"},
        {"/api/v1/ingest/checks", "checks"}};
    // find() can take a string_view here because the map's std::less<> comparator is transparent.
    if (auto it = names.find(path); it != names.end()) return it->second;
    if (path.ends_with("/policy")) return "policy";
    return "post " + std::string(path);
  }
  // Records first, then returns the configured failure, so a failed request still appears in
  // calls.
  core::Status answer(const std::string& op) {
    calls.push_back(op);
    if (auto it = failures.find(op); it != failures.end()) return core::fail(it->second);
    return {};
  }
  // Runs after the document is recorded and before the answer, so a cancel placed here takes
  // effect while the first replayed item is being sent.
  std::function<void()> onPost;  // runs before each POST is answered
  core::Status Post(const core::Context&, std::string_view path, std::string_view document) override {
    posted.emplace_back(std::string(path), std::string(document));
    if (onPost) onPost();
    return answer(name(path));
  }
  // A configured failure returns before read is called; otherwise policyAnswer is encoded to JSON
  // and passed to read.
  core::Status Get(const core::Context&, std::string_view path, const BodyReader& read) override {
    if (auto st = answer(name(path)); !st) return st;
    return read(*core::encode_json(backend::to_json(policyAnswer)));
  }

  // The documents posted to one endpoint, decoded.
  std::vector<Json> documents(const std::string& op) const {
    // Names are derived again for each stored path, so the documents are grouped under the same
    // names that calls uses.
    std::vector<Json> out;
    for (const auto& [path, doc] : posted)
      if (name(path) == op) out.push_back(*core::parse_json(doc));
    return out;
  }
  // Needs at least one document posted to op, because back() is taken on the decoded list.
  Json last(const std::string& op) const { return documents(op).back(); }
};

// Records enqueued items unless a failure is set; a failed Enqueue records nothing.
class FakeSpool final : public backend::Spooler {
 public:
  std::vector<std::string> paths;
  std::vector<std::string> documents;
  std::optional<core::Error> failure;
  int dropped = 0;
  core::Result<int> Enqueue(const std::string& path, std::string_view document) override {
    if (failure) return core::fail(*failure);
    paths.push_back(path);
    documents.emplace_back(document);
    // The returned count is what the runner reports as dropped items; a non-zero value drives the
    // spool_items_dropped event.
    return dropped;
  }
  // One deadline per Replay call; Replay itself sends nothing and always returns 0.
  std::vector<core::Context::Clock::time_point> replayedUntil;
  core::Result<int> Replay(const core::Context&, const SendFn&, core::Context::Clock::time_point until) override {
    replayedUntil.push_back(until);
    return 0;
  }
};

// error is empty for info lines and for error lines logged without an error.
struct LogLine {
  std::string event;
  std::string error;
  Json fields;
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name holds the pid and the test name, so separate test processes and tests
    // never share a policy cache file; remove_all clears anything left from an earlier run.
    dir = std::filesystem::temp_directory_path() / ("tamro-runner-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    cfg = std::make_shared<config::Config>();
    cfg->agent.server_url = "http://127.0.0.1:1";
    cfg->agent.site = "Local";
    cfg->agent.project = "Default";
    cfg->agent.agent_group = "linux";
    // With a 30 s interval and a 60 s policy refresh, a policy fetch is due every second cycle
    // when the clock is stepped by 30 s per cycle.
    cfg->agent.interval_seconds = 30;
    cfg->spool.enabled = true;
    cfg->remote_policy.refresh_interval_seconds = 60;
    // The cache sits in a subdirectory that does not exist until the runner writes it.
    cfg->remote_policy.cache_file = (dir / "cache" / "policy-cache.json").string();
    // These snapshot values give the host checks and metric samples something to report, and the
    // primary IP is compared with check evidence.
    snapshot.PrimaryIP = "10.0.0.5";
    snapshot.PrimaryIFace = "eth0";
    snapshot.Arch = "amd64";
    snapshot.Memory.Total = 1000;
    snapshot.Memory.UsagePercent = 50;
    snapshot.CPU.UsagePercent = 10;
    rebuild();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Replaces the sender and spool with new fakes, so earlier records and configured failures are
  // lost; logs are kept.
  void rebuild() {
    sender = std::make_shared<FakeSender>();
    spool = std::make_shared<FakeSpool>();
    // The collector lambda returns the fixture's snapshot as it is at call time, so tests can
    // change the snapshot without rebuilding.
    auto r = agent::NewRunner(cfg, sender, [this](const core::Context&) -> core::Result<collectors::HostSnapshot> {
      return snapshot;
    }, spool, "0.1.0");
    // ASSERT in a void helper only returns from rebuild(), not from the calling test.
    ASSERT_TRUE(r.has_value());
    runner = std::move(*r);
    // The runner's time comes from the fixture's clock, which tests advance by hand.
    runner->now = [this] { return clock; };
    runner->logInfo = [this](std::string_view e, const Json& f) { logs.push_back({std::string(e), "", f}); };
    runner->logError = [this](std::string_view e, const std::optional<core::Error>& err, const Json& f) {
      logs.push_back({std::string(e), err ? err->message() : "", f});
    };
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& l : logs) out.push_back(l.event);
    return out;
  }
  size_t count(const std::string& event) const {
    size_t n = 0;
    // The bool comparison adds 0 or 1.
    for (const auto& l : logs) n += l.event == event;
    return n;
  }
  // Whether a list of records (decoded or as posted) has one whose `key` is `name`.
  static bool has(const Json& list, const char* key, const std::string& name) {
    // Works on an array produced by records() or on a decoded posted list; a record without the
    // key is compared using the fallback value.
    for (const auto& e : list)
      if (e.value(key, "") == name) return true;
    return false;
  }
  template <class T>
  static Json records(const std::vector<T>& list) {
    // Each record goes through backend::to_json, so has() searches the same shape the runner would
    // post.
    Json a = Json::array();
    for (const auto& e : list) a.push_back(backend::to_json(e));
    return a;
  }

  std::filesystem::path dir;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<FakeSender> sender;
  std::shared_ptr<FakeSpool> spool;
  std::unique_ptr<Runner> runner;
  collectors::HostSnapshot snapshot;
  // Advanced by hand only in the policy interval test.
  Time clock = Time::from_unix_nano(1'797'221'964'000'000'000);
  std::vector<LogLine> logs;
  // Never cancelled; tests derive cancellable children from it with with_cancel.
  core::Context ctx = core::Context::background();
};

TEST_F(RunnerTest, CycleSendsReportsInOrderAndCompletes) {
  // A clean cycle posts the four reports in a fixed order, ends with the cycle-completed event and
  // spools nothing.
  runner->RunCycle(ctx);
  EXPECT_EQ(sender->calls, (std::vector<std::string>{"heartbeat", "inventory", "metrics", "checks"}));
  EXPECT_EQ(events().back(), "pexil_agent_cycle_completed");
  EXPECT_TRUE(spool->paths.empty());
  // Every check carries the host identity; every sample a labels object.
  const Json checks = sender->last("checks"), metrics = sender->last("metrics");
  for (const auto& c : checks["checks"]) {
    EXPECT_EQ(c["evidence"]["hostname"], runner->Hostname);
    EXPECT_EQ(c["evidence"]["primary_ip"], "10.0.0.5");
    // Checks are stamped with the runner's now(), which is the fixture clock.
    EXPECT_EQ(c["checked_at"], clock.rfc3339());
  }
  for (const auto& s : metrics["samples"]) EXPECT_TRUE(s["labels"].is_object());
}

TEST_F(RunnerTest, CancelledContextRunsNothing) {
  // A context cancelled before the cycle starts stops it before any request is made.
  auto [c, cancel] = core::Context::with_cancel(ctx);
  cancel();
  runner->RunCycle(c);
  EXPECT_TRUE(sender->calls.empty());
}

TEST_F(RunnerTest, EveryFailedSendIsSpooledAndA404Reregisters) {
  // A 404 on the heartbeat makes the runner register right after it and then carry on; the failed
  // heartbeat is still spooled.
  sender->failures["heartbeat"] = FakeSender::status(404);
  sender->failures["metrics"] = FakeSender::status(503);
  // A plain error without a status code is spooled the same way as the status failures.
  sender->failures["checks"] = core::Error("post /api/v1/ingest/checks: connection refused");
  runner->RunCycle(ctx);
  EXPECT_EQ(sender->calls,
            (std::vector<std::string>{"heartbeat", "register", "inventory", "metrics", "checks"}));
  EXPECT_EQ(spool->paths, (std::vector<std::string>{"/api/v1/agents/heartbeat", "/api/v1/ingest/metrics",
                                                    "/api/v1/ingest/checks"}));
  EXPECT_EQ(count("agent_not_registered_reregistering"), 1u);
  EXPECT_EQ(count("send_heartbeat_failed"), 1u);
  EXPECT_EQ(count("send_metrics_failed"), 1u);
  EXPECT_EQ(count("send_checks_failed"), 1u);
  // What is spooled is each document as it was posted.
  std::vector<std::string> failed;
  // Register and inventory succeeded, so the remaining posted documents, in posting order, must
  // equal the spooled ones byte for byte.
  for (const auto& [path, doc] : sender->posted)
    if (path != "/api/v1/agents/register" && path != "/api/v1/ingest/inventory") failed.push_back(doc);
  EXPECT_EQ(spool->documents, failed);
}

// A report that cannot be encoded is not posted; its failure is logged for the send and the spool
// with the encoder's words.
TEST_F(RunnerTest, UnencodableReportIsNeitherSentNorSpooled) {
  // A NaN usage makes the metrics document fail to encode, so nothing is posted to the metrics
  // endpoint, and both the send and the spool log lines carry the encoder's error.
  snapshot.CPU.UsagePercent = std::nan("");
  runner->RunCycle(ctx);
  EXPECT_EQ(std::count(sender->calls.begin(), sender->calls.end(), "metrics"), 0);
  EXPECT_EQ(std::count(spool->paths.begin(), spool->paths.end(), "/api/v1/ingest/metrics"), 0);
  for (const char* event : {"send_metrics_failed", "spool_metrics_failed"}) {
    ASSERT_EQ(count(event), 1u) << event;
    for (const auto& l : logs) {
      if (l.event == event) {
        EXPECT_EQ(l.error, "marshal payload: json: unsupported value: NaN") << event;
      }
    }
  }
}

// The replay at the end of a cycle goes on only until the next cycle is due; a cycle run on its own
// (-once) has no next one.
TEST_F(RunnerTest, ReplayEndsWhenTheNextCycleIsDue) {
  using Clock = core::Context::Clock;
  // Cancelling from the logger when the cycle completes makes Run return at its first wait, after
  // exactly one cycle.
  auto [c, cancel] = core::Context::with_cancel(ctx);
  // The fixture's logger is kept and called first, so the lines are still recorded.
  auto wrapped = runner->logInfo;
  runner->logInfo = [&, wrapped](std::string_view e, const Json& f) {
    wrapped(e, f);
    if (e == "pexil_agent_cycle_completed") cancel();
  };
  // The deadline is taken from the context clock, not from the fixture clock, so it is bracketed
  // with real readings taken before and after Run.
  const auto before = Clock::now();
  ASSERT_TRUE(runner->Run(c).has_value());
  const auto after = Clock::now();
  ASSERT_EQ(spool->replayedUntil.size(), 1u);
  EXPECT_GE(spool->replayedUntil[0], before + std::chrono::seconds(30));
  EXPECT_LE(spool->replayedUntil[0], after + std::chrono::seconds(30));

  // A cycle run directly has no next cycle, so its replay gets the largest time point as its
  // deadline.
  runner->RunCycle(ctx);
  ASSERT_EQ(spool->replayedUntil.size(), 2u);
  EXPECT_EQ(spool->replayedUntil[1], Clock::time_point::max());
}

// A stop during the replay of a real spool ends it between items without an error line; the items
// not yet sent stay. A spool that cannot be read is still an error.
TEST_F(RunnerTest, AStopDuringTheSpoolReplayIsNotAFailure) {
  const auto spoolDir = dir / "spool";
  // A real spool on disk with three items, so the test can see which items stay after a stop.
  auto real = std::make_shared<backend::Spool>(spoolDir.string());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(real->Enqueue("/api/v1/ingest/actions", R"({"n":)" + std::to_string(i) + "}"));
  runner->Spool = real;
  auto [c, cancel] = core::Context::with_cancel(ctx);
  sender->onPost = cancel;  // the signal arrives while the first item is being sent
  runner->replaySpool(c, core::Context::Clock::time_point::max());
  EXPECT_EQ(sender->posted.size(), 1u);
  EXPECT_EQ(count("replay_spool_failed"), 0u);
  // One item was sent when the cancel arrived; the other two entries stay in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(spoolDir), std::filesystem::directory_iterator()), 2);

  std::filesystem::remove_all(spoolDir);
  // A regular file in place of the spool directory makes the directory read fail, which is logged
  // as a replay failure with the open error.
  std::ofstream(spoolDir.string()) << "not a directory";
  sender->onPost = nullptr;
  runner->replaySpool(ctx, core::Context::Clock::time_point::max());
  ASSERT_EQ(count("replay_spool_failed"), 1u);
  EXPECT_EQ(logs.back().error, "read spool dir: open " + spoolDir.string() + ": not a directory");
}

TEST_F(RunnerTest, FailedReregistrationIsLoggedAndSpooled) {
  // A 404 on inventory starts re-registration, which fails with 500, so both the inventory and the
  // register documents end up in the spool, in that order.
  sender->failures["inventory"] = FakeSender::status(404);
  sender->failures["register"] = FakeSender::status(500);
  runner->RunCycle(ctx);
  EXPECT_EQ(count("re_register_failed"), 1u);
  EXPECT_EQ(spool->paths, (std::vector<std::string>{"/api/v1/ingest/inventory", "/api/v1/agents/register"}));
}

TEST_F(RunnerTest, SpoolFailuresAndDropsAreReported) {
  // First cycle: the heartbeat fails and its enqueue fails too, which is logged as a spool failure
  // for the heartbeat.
  spool->failure = core::Error("create spool dir: permission denied");
  sender->failures["heartbeat"] = FakeSender::status(503);
  runner->RunCycle(ctx);
  EXPECT_EQ(count("spool_heartbeat_failed"), 1u);

  spool->failure.reset();
  // Second cycle: the heartbeat failure is still configured, so it is enqueued again, and the 3
  // dropped items reported by the spool appear in one event with count 3.
  spool->dropped = 3;
  runner->RunCycle(ctx);
  ASSERT_EQ(count("spool_items_dropped"), 1u);
  for (const auto& l : logs) {
    if (l.event == "spool_items_dropped") {
      EXPECT_EQ(l.fields["count"], 3);
    }
  }
}

TEST_F(RunnerTest, CollectorSwitchesFilterHostChecksAndSamples) {
  struct Case {
    const char* name;
    // An empty enabled value, "false" and "auto" without discovery all turn the collector off in
    // these cases; an explicit "true" or no entry keeps it on.
    std::map<std::string, std::string> modes;  // collector → enabled
    std::vector<std::string> absentChecks, absentSamples, presentChecks, presentSamples;
  } cases[] = {
      {"no entries", {}, {}, {}, {"cpu_usage", "memory_usage"}, {"cpu_usage_percent", "memory_usage_percent", "host_uptime_seconds"}},
      {"cpu off", {{"cpu", "false"}}, {"cpu_usage"}, {"cpu_usage_percent"}, {"memory_usage"}, {"memory_usage_percent"}},
      {"memory without enabled key", {{"memory", ""}}, {"memory_usage"}, {"memory_total_bytes", "memory_free_bytes", "memory_usage_percent"}, {"cpu_usage"}, {"cpu_usage_percent"}},
      {"host auto stays off without discovery", {{"host", "auto"}}, {}, {"host_uptime_seconds"}, {"cpu_usage"}, {"cpu_usage_percent"}},
      {"cpu explicitly on", {{"cpu", "true"}}, {}, {}, {"cpu_usage"}, {"cpu_usage_percent"}},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty collector map, so settings do not carry over from the case
    // before.
    cfg->collectors.clear();
    for (const auto& [n, m] : c.modes) cfg->collectors[n].enabled = m;
    // Called directly, without a cycle; the configuration changes are seen without a rebuild
    // because the runner reads cfg through the shared pointer.
    auto checks = runner->enabledHostChecks(clock, snapshot);
    auto samples = runner->enabledMetricSamples(clock, snapshot);
    const Json cp = records(checks), mp = records(samples);
    for (const auto& n : c.absentChecks) EXPECT_FALSE(has(cp, "check_name", n)) << c.name << " " << n;
    for (const auto& n : c.presentChecks) EXPECT_TRUE(has(cp, "check_name", n)) << c.name << " " << n;
    for (const auto& n : c.absentSamples) EXPECT_FALSE(has(mp, "name", n)) << c.name << " " << n;
    for (const auto& n : c.presentSamples) EXPECT_TRUE(has(mp, "name", n)) << c.name << " " << n;
  }
}

TEST_F(RunnerTest, HostIdentityReplacesSourceKeysAndNetworkIsAddedOnlyWithAddresses) {
  // This check brings its own hostname and network keys: the hostname is replaced with the
  // runner's, while the network value is kept.
  backend::CheckResult own{"pexil-agent", "x", "ok", "o", Json{{"hostname", "other"}, {"network", "mine"}}, clock};
  backend::CheckResult bare{"pexil-agent", "y", "ok", "o", Json(), clock};
  auto out = runner->enrichChecksWithHostIdentity({own, bare}, snapshot);
  EXPECT_EQ(out[0].evidence["hostname"], runner->Hostname);
  EXPECT_EQ(out[0].evidence["network"], "mine");
  EXPECT_EQ(out[1].evidence["agent_id"], runner->AgentID);
  // The network key is added only when the snapshot has at least one address.
  EXPECT_FALSE(out[1].evidence.contains("network"));  // the snapshot has no addresses

  // With one address present, a network object is built whose primary_ip comes from the snapshot's
  // network data.
  snapshot.Network.IPs.push_back({"eth0", "10.0.0.5", "ipv4", "private", false});
  out = runner->enrichChecksWithHostIdentity({bare}, snapshot);
  EXPECT_EQ(out[0].evidence["network"]["primary_ip"], snapshot.Network.PrimaryIP);
}

TEST_F(RunnerTest, ResourceTopChecksJoinOnlyWhenSwitchedOn) {
  runner->RunCycle(ctx);
  // Resource-top checks are off by default; turning them on with sending even without an alert
  // adds both the CPU and the memory result.
  EXPECT_FALSE(has(sender->last("checks")["checks"], "check_name", "resource_top_cpu"));
  cfg->collectors["resource_top"].enabled = "true";
  cfg->collectors["resource_top"].send_even_without_alert = true;
  runner->RunCycle(ctx);
  EXPECT_TRUE(has(sender->last("checks")["checks"], "check_name", "resource_top_cpu"));
  EXPECT_TRUE(has(sender->last("checks")["checks"], "check_name", "resource_top_memory"));
}

TEST_F(RunnerTest, InventoryCarriesTheDiscoverySummary) {
  cfg->discovery.enabled = false;
  runner->RunCycle(ctx);
  // With discovery off, the inventory metadata holds only the enabled flag.
  EXPECT_EQ(sender->last("inventory")["metadata"]["discovery"], (Json{{"enabled", false}}));
  cfg->discovery.enabled = true;
  cfg->discovery.send_discovered_services = true;
  cfg->discovery.mode = "safe";
  runner->RunCycle(ctx);
  const Json inventory = sender->last("inventory");
  const Json& d = inventory["metadata"]["discovery"];
  EXPECT_EQ(d["enabled"], true);
  // Compared against the zero time, which shows the cycle ran a scan.
  EXPECT_NE(d["scanned_at"], "0001-01-01T00:00:00Z");  // that cycle scanned
  EXPECT_EQ(d["services"], Json::array());  // with the scanner's settings of the start: disabled
  EXPECT_EQ(inventory["asset_type"], "linux");
}

TEST_F(RunnerTest, PolicyIsFetchedOncePerIntervalAlsoWhenFetchesFail) {
  cfg->remote_policy.enabled = true;
  sender->failures["policy"] = core::Error("get /api/v1/agents/x/policy: connection refused");
  std::vector<int> fetchedAt;
  // Six cycles, 30 s apart, with a 60 s refresh: fetches happen at 0 s, 60 s and 120 s (cycles 0,
  // 2 and 4), so a failed fetch still counts as the attempt for its interval.
  for (int cycle = 0; cycle < 6; ++cycle) {
    const size_t before = std::count(sender->calls.begin(), sender->calls.end(), "policy");
    runner->RunCycle(ctx);
    // The count before the cycle is compared with the count after it to tell whether this cycle
    // fetched.
    if (std::count(sender->calls.begin(), sender->calls.end(), "policy") > static_cast<long>(before))
      fetchedAt.push_back(cycle);
    clock = clock + std::chrono::seconds(30);
  }
  EXPECT_EQ(fetchedAt, (std::vector<int>{0, 2, 4}));
  // No cache file: only the fetch failure is logged, the policy stays empty.
  EXPECT_EQ(count("remote_policy_fetch_failed"), 3u);
  // Without a cache file a failed fetch loads nothing.
  EXPECT_EQ(count("remote_policy_cache_loaded"), 0u);

  // A clock set back does not hold the fetch off until it catches up with the last one.
  clock = clock + std::chrono::hours(-24);
  runner->RunCycle(ctx);
  EXPECT_EQ(count("remote_policy_fetch_failed"), 4u);
  clock = clock + std::chrono::seconds(30);
  runner->RunCycle(ctx);
  EXPECT_EQ(count("remote_policy_fetch_failed"), 4u);
}

TEST_F(RunnerTest, PolicyIsCachedAndReloadedWhenTheBackendFails) {
  cfg->remote_policy.enabled = true;
  sender->policyAnswer.agent_id = runner->AgentID;
  sender->policyAnswer.policy_version = 7;
  // A successful fetch writes the cache file with mode 0600 and indented JSON, which the search
  // for a newline and two spaces before the key relies on.
  sender->policyAnswer.systemd.ignored_services = std::vector<std::string>{"nginx"};
  runner->refreshPolicy(ctx);
  struct stat st {};
  ASSERT_EQ(::stat(cfg->remote_policy.cache_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = core::read_regular_file(cfg->remote_policy.cache_file, 1 << 20, false);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\n  \"policy_version\": 7"), std::string::npos);

  // rebuild() does not reset cfg, so the cache file path and the written cache carry over to the
  // new runner.
  rebuild();  // a restart: empty policy in memory
  cfg->remote_policy.enabled = true;
  // With the backend failing, the runner falls back to the cache and logs one cache-loaded event.
  sender->failures["policy"] = FakeSender::status(500);
  runner->refreshPolicy(ctx);
  EXPECT_EQ(runner->policy.policy_version, 7);
  ASSERT_EQ(count("remote_policy_cache_loaded"), 1u);
}

TEST_F(RunnerTest, PolicyMergesIntoCollectorSettings) {
  // The configured lists come first, then the policy's entries; values are trimmed, empties
  // dropped and duplicates removed, so {"a"," b "} with {"b","c",""} gives a, b, c.
  cfg->collectors["systemd"].ignored_services = {"a", " b "};
  cfg->collectors["systemd_health"].ignored_units = {"x.service"};
  cfg->collectors["docker"].enabled = "auto";
  runner->policy.systemd.ignored_services = std::vector<std::string>{"b", "c", ""};
  EXPECT_EQ(runner->policyAwareCollector("systemd").ignored_services, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(runner->policyAwareCollector("systemd_health").ignored_units,
            (std::vector<std::string>{"x.service", "b", "c"}));
  EXPECT_EQ(runner->policyAwareCollector("docker").enabled, "false");  // auto without discovery
  // A collector with no configuration entry still gets the policy's list.
  EXPECT_EQ(runner->policyAwareCollector("absent").ignored_services, (std::vector<std::string>{"b", "c"}));
  // The untrimmed " b " is still there, so the merge works on a copy.
  EXPECT_TRUE(cfg->collectors["systemd"].ignored_services.size() == 2);  // the configuration is not changed
}

TEST_F(RunnerTest, IgnoredServicesRemoveOnlySystemdServiceResults) {
  // Only systemd_service results whose string service matches the trimmed policy name are removed;
  // another check name, a non-string service and other services stay, in their original order.
  runner->policy.systemd.ignored_services = std::vector<std::string>{" nginx "};
  auto mk = [&](const char* name, Json evidence) { return backend::CheckResult{"pexil-agent", name, "critical", "", evidence, clock}; };
  auto kept = runner->filterIgnoredSystemdChecks({mk("systemd_service", Json{{"service", "nginx"}}),
                                                  mk("systemd_unit_failed", Json{{"service", "nginx"}}),
                                                  mk("systemd_service", Json{{"service", 5}}),
                                                  mk("systemd_service", Json{{"service", "ssh"}})});
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].check_name, "systemd_unit_failed");
  EXPECT_EQ(kept[2].evidence["service"], "ssh");
}

TEST(AgentHelpers, MergeStringsAndStringSet) {
  // mergeStrings keeps first occurrences in order after trimming and dropping empties, so "
  // x","y","","x" and "z ","y" give x, y, z.
  std::vector<std::string> a{" x", "y", "", "x"}, b{"z ", "y"};
  EXPECT_EQ(agent::mergeStrings({&a, &b}), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_TRUE(agent::mergeStrings({}).empty());
  // stringSet also trims and drops empty entries.
  EXPECT_EQ(agent::stringSet({" a ", "", "a", "b"}), (std::set<std::string>{"a", "b"}));
}

TEST(AgentHelpers, DefaultCommandRunnerAndSleep) {
  auto ctx = core::Context::background();
  // Standard output and standard error are collected into one output string, and a non-zero exit
  // gives both an "exit status N" text and the code.
  auto r = agent::defaultCommandRunner(ctx, "/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, {});
  EXPECT_NE(r.output.find("out"), std::string::npos);
  EXPECT_NE(r.output.find("err"), std::string::npos);
  EXPECT_EQ(r.error_text, "exit status 3");
  EXPECT_EQ(r.exit_code, 3);
  // A program that cannot be started is reported with exit code 1.
  EXPECT_EQ(agent::defaultCommandRunner(ctx, "tamro-no-such-program", {}, {.timeout = std::chrono::seconds(1)}).exit_code, 1);

  auto [c, cancel] = core::Context::with_cancel(ctx);
  cancel();
  // A zero wait succeeds even on a cancelled context; a non-zero wait fails with the cancellation
  // error.
  EXPECT_TRUE(agent::sleepWithContext(c, std::chrono::seconds(0)).has_value());
  auto st = agent::sleepWithContext(c, std::chrono::seconds(30));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context canceled");
}

TEST_F(RunnerTest, RunRaisesAMissingIntervalRegistersAndStopsOnCancel) {
  // A zero interval is replaced by a 30 s period for the run only; the configuration keeps its 0.
  cfg->agent.interval_seconds = 0;
  auto [c, cancel] = core::Context::with_cancel(ctx);
  // Run registers before the first cycle; a failed registration is logged and the run goes on to
  // the cycle.
  sender->failures["register"] = FakeSender::status(503);
  // Cancel from inside the first cycle's last send so Run ends at its first wait.
  runner->Sender = sender;
  auto wrapped = runner->logInfo;
  runner->logInfo = [&, wrapped](std::string_view e, const Json& f) {
    wrapped(e, f);
    if (e == "pexil_agent_cycle_completed") cancel();
  };
  const auto before = core::Context::Clock::now();
  EXPECT_TRUE(runner->Run(c).has_value());
  // The configuration stays as loaded; the cycle period is 30 s.
  EXPECT_EQ(cfg->agent.interval_seconds, 0);
  ASSERT_EQ(spool->replayedUntil.size(), 1u);
  // The replay deadline is at least 30 s after the start, which shows the 30 s period was used.
  EXPECT_GE(spool->replayedUntil[0], before + std::chrono::seconds(30));
  EXPECT_EQ(count("tamro_agent_register_failed"), 1u);
  EXPECT_EQ(sender->calls.front(), "register");
  ASSERT_EQ(events().back(), "tamro_agent_shutdown");
  // The shutdown line is last and carries the context's error text as its reason.
  EXPECT_EQ(logs.back().fields["reason"], "context canceled");
}

}  // namespace

namespace {

// The remediation tasks are fetched after the check report, last in the cycle, and never in a dry run.
TEST_F(RunnerTest, RemediationTasksComeLastAndNeverInADryRun) {
  // Remediation is switched on before rebuild() so the new runner is built with it; the tasks
  // request comes after the check report.
  cfg->remediation.enabled = true;
  rebuild();
  runner->RunCycle(ctx);
  // This path is not in FakeSender's table, so it is recorded under "post " plus the path.
  const std::string tasks = "post /api/v1/agents/" + runner->AgentID + "/remediation/tasks";
  EXPECT_EQ(sender->calls, (std::vector<std::string>{"heartbeat", "inventory", "metrics", "checks", tasks}));
  // With changesHost false, the cycle makes no tasks request at all.
  runner->changesHost = false;
  sender->calls.clear();
  runner->RunCycle(ctx);
  EXPECT_EQ(sender->calls, (std::vector<std::string>{"heartbeat", "inventory", "metrics", "checks"}));
}

}  // namespace
