// Discovery in the Runner's cycle, against a real backend client on loopback and a real spool; the
// host the scanner sees is made of data.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/runner.h"
#include "agent/source_discovery.h"
#include "backend/client.h"
#include "backend/spool.h"
#include "discovery/fake_host.h"
#include "support/fake_backend.h"

namespace tamro::agent {
namespace {

namespace fs = std::filesystem;
using discovery::testing::FakeHost;
using Strings = std::vector<std::string>;

// The start time for every test; timestamps in the reports are compared with it, and the offsets
// below are added to it.
const Time kT0 = Time::from_unix_nano(1'765'000'000'000'000'000);

// Redis (process, unit, port: 85) with a password on its command line.
FakeHost redisHost() {
  FakeHost h;
  // The report and inventory must show this password argument as [REDACTED], and no request body
  // may contain it.
  h.processes = {{70, "redis-server", "/usr/bin/redis-server 127.0.0.1:6379 --requirepass s3cret --port 6379"}};
  h.units = {{"redis-server.service", "active", "running"}};
  h.ports = {{6379, ""}};
  return h;
}

// KVM (device, module: 35) and Kubernetes (process: 40).
FakeHost virtHost() {
  FakeHost h;
  // A /dev/kvm file and a loaded kvm module are the device and kernel_module sources the KVM check
  // reports.
  h.file("/dev/kvm", 0);
  h.modules = {"kvm"};
  h.processes = {{5, "kubelet", "/usr/bin/kubelet --token=abc123"}};
  return h;
}

// One captured log call, recorded by the hooks in place of real output.
struct LogLine {
  std::string event;
  Json fields;
};

class DiscoveryCycleTest : public ::testing::Test {
 protected:
  // Each test gets a directory named after the process and the test. It is cleared first so that a
  // spool from an earlier run cannot leak in.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tamro-discovery-cycle-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    cfg = std::make_shared<config::Config>();
    // Points the agent at the fake loopback server, which records and answers every request.
    cfg->agent.server_url = backend.url();
    cfg->agent.interval_seconds = 30;
    cfg->spool.enabled = true;
    cfg->spool.path = (dir / "spool").string();
    cfg->discovery = discovery::testing::defaultDiscovery();
    // Returned to the Runner on each cycle; its primary IP appears as host_ip in the discovery
    // report.
    snapshot.PrimaryIP = "127.0.0.1";
  }
  void TearDown() override { fs::remove_all(dir); }

  // The Runner with the configuration as it stands, scanning `host`.
  void build(const FakeHost& host) {
    // Tests change cfg before calling build, since the Runner takes the configuration as it stands
    // at this point.
    auto r = NewRunner(
        cfg, std::make_shared<backend::Client>(backend.url(), "token", std::chrono::seconds(5)),
        [this](const Context&) -> core::Result<HostSnapshot> { return snapshot; },
        std::make_shared<backend::Spool>(cfg->spool.path), "0.1.0");
    ASSERT_TRUE(r);
    runner = std::move(*r);
    // The Runner and the scanner both read the test's clock, so a test moves time by assigning
    // clock.
    runner->now = [this] { return clock; };
    // Both log hooks append to logs, so events() finds events of either level.
    runner->logInfo = [this](std::string_view e, const Json& f) { logs.push_back({std::string(e), f}); };
    runner->logError = [this](std::string_view e, const std::optional<core::Error>&, const Json& f) {
      logs.push_back({std::string(e), f});
    };
    scan(host);
  }
  // From now on the scanner sees `host`.
  void scan(const FakeHost& host) {
    // Copies the current scanner, swaps in the fake host's runtime and clock, and replaces the
    // source's pointer with the copy. The scanner's other settings carry over.
    auto s = std::make_shared<discovery::Scanner>(*discoverySource().scanner);
    s->runtime = host.runtime();
    s->runtime.now = [this] { return clock; };
    discoverySource().scanner = s;
  }

  std::vector<Json> posted(const std::string& path) const {
    std::vector<Json> out;
    for (const auto& r : backend.requests_to(path)) out.push_back(r.json());
    return out;
  }
  std::vector<LogLine> events(const std::string& name) const {
    std::vector<LogLine> out;
    for (const auto& l : logs)
      if (l.event == name) out.push_back(l);
    return out;
  }
  // Reads every spooled file and collects its request path, to see which posts were queued for
  // retry.
  Strings spooledPaths() const {
    Strings out;
    if (!fs::exists(dir / "spool")) return out;
    for (const auto& e : fs::directory_iterator(dir / "spool")) {
      std::ifstream in(e.path());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      out.push_back((*core::parse_json(text))["path"].get<std::string>());
    }
    return out;
  }
  std::vector<backend::CheckResult> checks() const { return discoverySource().checksAt(clock); }
  // Needs the Runner that build creates, with a DiscoverySource registered.
  DiscoverySource& discoverySource() const { return *runner->source<DiscoverySource>(); }

  const Context ctx = Context::background();
  testing::FakeBackend backend;
  fs::path dir;
  std::shared_ptr<config::Config> cfg;
  HostSnapshot snapshot;
  std::unique_ptr<Runner> runner;
  Time clock = kT0;
  std::vector<LogLine> logs;
};

// The discovery report goes between the inventory and the metrics. Both carry the same scan: Redis
// at 85, with its password redacted.
TEST_F(DiscoveryCycleTest, ReportIsPostedAfterTheInventoryWithRedactedEvidence) {
  build(redisHost());
  runner->RunCycle(ctx);

  Strings order;
  for (const auto& r : backend.requests()) order.push_back(r.path);
  // Heartbeat first, then inventory, discovery, metrics and checks; any change of order fails
  // here.
  const Strings expected = {"/api/v1/agents/heartbeat", "/api/v1/ingest/inventory", "/api/v1/ingest/discovery",
                            "/api/v1/ingest/metrics", "/api/v1/ingest/checks"};
  ASSERT_EQ(order, expected);

  const Json doc = posted("/api/v1/ingest/discovery").at(0);
  EXPECT_EQ(doc["agent_id"], runner->AgentID);
  EXPECT_EQ(doc["host_ip"], "127.0.0.1");
  EXPECT_EQ(doc["timestamp"], kT0.rfc3339());
  ASSERT_EQ(doc["discovered_services"].size(), 1u);
  const Json& s = doc["discovered_services"][0];
  EXPECT_EQ(s["service_id"], "redis:redis");
  EXPECT_EQ(s["confidence"], 85);
  EXPECT_EQ(s["confidence_class"], "confirmed");
  EXPECT_EQ(s["sources"], (Json{"port", "process", "systemd"}));
  EXPECT_EQ(s["missing"], Json{"collector_not_implemented"});
  EXPECT_EQ(s["discovered_at"], kT0.rfc3339());
  EXPECT_EQ(s["process"]["cmdline"], "/usr/bin/redis-server 127.0.0.1:6379 --requirepass [REDACTED] --port 6379");
  EXPECT_EQ(s["evidence"], (Json{{"confidence", 85}, {"sources", {"port", "process", "systemd"}}}));
  // Never in any document.
  for (const auto& r : backend.requests()) EXPECT_EQ(r.body.find("s3cret"), std::string::npos) << r.path;

  // The inventory copy holds per-service details; sockets and config files are null when none were
  // found.
  const Json inventory = posted("/api/v1/ingest/inventory").at(0)["metadata"]["discovery"];
  EXPECT_EQ(inventory["enabled"], true);
  EXPECT_EQ(inventory["scanned_at"], kT0.rfc3339());
  ASSERT_EQ(inventory["services"].size(), 1u);
  const Json& i = inventory["services"][0];
  EXPECT_EQ(i["systemd_unit"], "redis-server.service");
  EXPECT_EQ(i["ports"], Json{6379});
  EXPECT_TRUE(i["sockets"].is_null());
  EXPECT_TRUE(i["config_files"].is_null());
  EXPECT_EQ(i["process"]["pid"], 70);

  // One scan logs one start, one detection per service and one completion with the totals.
  EXPECT_EQ(events("service_discovery_started").size(), 1u);
  ASSERT_EQ(events("service_detected").size(), 1u);
  EXPECT_EQ(events("service_detected")[0].fields["collector_status"], "available");
  const auto done = events("service_discovery_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields["discovered_total"], 1);
  EXPECT_EQ(done[0].fields["collecting_total"], 0);
}

TEST_F(DiscoveryCycleTest, ScansOnTheIntervalAndKeepsFirstSeenTimes) {
  build(redisHost());
  runner->RunCycle(ctx);
  auto service = [&] { return posted("/api/v1/ingest/discovery").back()["discovered_services"]; };

  // 299 seconds is one short of the 300-second interval. The kept report is posted again, with its
  // old last_seen_at.
  clock = kT0 + std::chrono::seconds(299);
  runner->RunCycle(ctx);  // not due: the kept result is sent again
  EXPECT_EQ(events("service_discovery_started").size(), 1u);
  EXPECT_EQ(service()[0]["last_seen_at"], kT0.rfc3339());

  clock = kT0 + std::chrono::seconds(300);
  runner->RunCycle(ctx);  // exactly one interval later: due
  EXPECT_EQ(events("service_discovery_started").size(), 2u);
  EXPECT_EQ(service()[0]["discovered_at"], kT0.rfc3339());
  EXPECT_EQ(service()[0]["last_seen_at"], clock.rfc3339());

  // Gone in one scan, back in the next: seen for the first time again.
  scan(FakeHost{});
  // At 600 seconds the empty host drops Redis. At 900 seconds it returns, and discovered_at
  // restarts at the new time rather than at kT0.
  clock = kT0 + std::chrono::seconds(600);
  runner->RunCycle(ctx);
  EXPECT_EQ(service(), Json::array());
  scan(redisHost());
  clock = kT0 + std::chrono::seconds(900);
  runner->RunCycle(ctx);
  EXPECT_EQ(service()[0]["discovered_at"], clock.rfc3339());
}

TEST_F(DiscoveryCycleTest, IntervalDefaultsAndClockSteps) {
  // A zero interval falls back to 300 seconds, as the 299 and 300 steps below show.
  cfg->discovery.scan_interval_seconds = 0;
  build(redisHost());
  // Each pair is an offset from kT0 and whether it should scan. After the clock drops to -3600, a
  // scan runs at once; -3500 is only 100 seconds later and skips; -3300 is 300 seconds later and
  // scans.
  const std::vector<std::pair<int, bool>> cycles = {
      {0, true}, {299, false}, {300, true}, {-3600, true},  // the clock was set back an hour
      {-3500, false}, {-3300, true}};
  for (const auto& [offset, scans] : cycles) {
    const size_t before = events("service_discovery_started").size();
    clock = kT0 + std::chrono::seconds(offset);
    discoverySource().refresh(ctx, clock);
    EXPECT_EQ(events("service_discovery_started").size() - before, scans ? 1u : 0u) << offset;
  }
}

// Each service yields a discovered check plus a second check on its collector: pending needs are
// info, an available collector is ok.
TEST_F(DiscoveryCycleTest, ChecksForEachService) {
  build(redisHost());
  discoverySource().refresh(ctx, clock);
  auto c = checks();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].source, "tamro-discovery");
  EXPECT_EQ(c[0].check_name, "service_discovered");
  EXPECT_EQ(c[0].state, "ok");
  EXPECT_EQ(c[0].output, "Redis discovered via port,process,systemd");
  EXPECT_EQ(c[0].evidence["missing"], Json{"collector_not_implemented"});
  EXPECT_EQ(c[0].evidence["resource"], "redis");
  EXPECT_EQ(c[1].check_name, "discovered_needs_config");
  EXPECT_EQ(c[1].state, "info");
  EXPECT_EQ(c[1].output, "Redis discovered but pending collector_not_implemented");

  scan(virtHost());
  // 300 seconds on, the refresh is due, and the new host replaces Redis entirely.
  clock = clock + std::chrono::seconds(300);
  discoverySource().refresh(ctx, clock);
  c = checks();
  ASSERT_EQ(c.size(), 4u);
  // Kubernetes (40, possible) first, then KVM (35, possible).
  EXPECT_EQ(c[0].output, "Kubernetes discovered via process");
  // Kubernetes at 40 is only possible, so its discovered check is info rather than ok.
  EXPECT_EQ(c[0].state, "info");
  EXPECT_EQ(c[1].check_name, "collector_available");
  EXPECT_EQ(c[1].state, "ok");
  EXPECT_EQ(c[1].output, "Kubernetes collector available");
  EXPECT_FALSE(c[1].evidence.contains("missing"));
  // A service with nothing missing has no missing key in its collector check and a null one in its
  // discovered check.
  EXPECT_TRUE(c[0].evidence["missing"].is_null());
  EXPECT_EQ(c[2].output, "KVM discovered via device,kernel_module");
  EXPECT_EQ(c[3].output, "KVM collector available");


  // The check report carries them after the host's own checks.
  runner->RunCycle(ctx);
  // Discovery checks are appended last, so the final posted entry is KVM's collector check.
  const Json sent = posted("/api/v1/ingest/checks").back()["checks"];
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[sent.size() - 1]["check_name"], "collector_available");
  EXPECT_EQ(sent[sent.size() - 1]["source"], "tamro-discovery");
}

TEST_F(DiscoveryCycleTest, NeedsCredentialsCheckAndLog) {
  FakeHost h;
  // A postgres process alone makes PostgreSQL, whose collector waits for read-only credentials.
  h.processes = {{9, "postgres", "postgres -D /var/lib/postgresql"}};
  build(h);
  discoverySource().refresh(ctx, clock);
  const auto c = checks();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].check_name, "discovered_needs_credentials");
  EXPECT_EQ(c[1].output, "PostgreSQL discovered but pending readonly_credentials");
  ASSERT_EQ(events("collector_needs_credentials").size(), 1u);
  EXPECT_EQ(events("collector_needs_credentials")[0].fields["missing"], Json{"readonly_credentials"});
}

TEST_F(DiscoveryCycleTest, WithoutEvidence) {
  // With evidence off, the report drops evidence, process and config files but keeps endpoints;
  // the inventory also drops endpoints.
  cfg->discovery.send_discovery_evidence = false;
  FakeHost h = redisHost();
  h.processes.push_back({71, "nginx", "nginx"});
  // The status endpoint answers 200, which gives nginx an endpoint in the report.
  h.endpoints["http://127.0.0.1/nginx_status"] = 200;
  build(h);
  runner->RunCycle(ctx);
  const Json services = posted("/api/v1/ingest/discovery").at(0)["discovered_services"];
  ASSERT_EQ(services.size(), 2u);
  // nginx comes second, after Redis.
  const Json& nginx = services[1];
  EXPECT_EQ(nginx["service_type"], "nginx");
  EXPECT_EQ(nginx["endpoints"], Json{"http://127.0.0.1/nginx_status"});
  for (const char* key : {"evidence", "process", "config_files"}) EXPECT_FALSE(nginx.contains(key)) << key;
  const Json inv = posted("/api/v1/ingest/inventory").at(0)["metadata"]["discovery"]["services"][1];
  for (const char* key : {"evidence", "process", "config_files", "endpoints"}) EXPECT_FALSE(inv.contains(key)) << key;
}

TEST_F(DiscoveryCycleTest, NotSendingServicesStillChecksAndSwitchesCollectors) {
  cfg->discovery.send_discovered_services = false;
  cfg->collectors["kvm"].enabled = "auto";
  build(virtHost());
  runner->RunCycle(ctx);
  // The scan still runs: nothing is posted to the discovery path and the inventory says disabled,
  // yet all four checks exist.
  EXPECT_EQ(backend.request_count("/api/v1/ingest/discovery"), 0u);
  EXPECT_EQ(posted("/api/v1/ingest/inventory").at(0)["metadata"]["discovery"], (Json{{"enabled", false}}));
  EXPECT_EQ(checks().size(), 4u);
  // KVM is "possible" (35): not enough to switch it on.
  EXPECT_FALSE(runner->discoveryAutoEnabled("kvm"));
}

TEST_F(DiscoveryCycleTest, AutoModeFollowsTheKeptScan) {
  cfg->collectors["kvm"].enabled = "auto";
  cfg->collectors["qemu"].enabled = "true";
  FakeHost h = virtHost();
  h.processes.push_back({8, "qemu-system-x86", "/usr/bin/qemu-system-x86_64 -enable-kvm"});  // KVM: 75
  build(h);
  EXPECT_FALSE(runner->discoveryAutoEnabled("kvm"));  // no scan yet
  // Until a scan turns it on, an auto collector reads as "false" in the policy-aware view.
  EXPECT_EQ(runner->policyAwareCollector("kvm").enabled, "false");

  discoverySource().refresh(ctx, clock);
  // One scan with KVM at 75 turns the auto collector on, and the policy-aware view then reads
  // "true".
  EXPECT_TRUE(runner->discoveryAutoEnabled("kvm"));
  EXPECT_EQ(runner->policyAwareCollector("kvm").enabled, "true");
  EXPECT_TRUE(runner->collectorEnabled("kvm", false));
  EXPECT_FALSE(runner->discoveryAutoEnabled("qemu"));  // "true" is the configuration's, not discovery's
  EXPECT_FALSE(runner->discoveryAutoEnabled("kubernetes"));  // no collector entry
  const auto enabled = events("collector_auto_enabled");
  ASSERT_EQ(enabled.size(), 1u);
  // The switch-on is logged once, naming the collector and the service behind it.
  EXPECT_EQ(enabled[0].fields, (Json{{"collector", "kvm"}, {"service", "kvm"}}));
  ASSERT_EQ(discoverySource().collectingTotal(), 1u);
  EXPECT_EQ(events("service_discovery_completed")[0].fields["collecting_total"], 1);

  // The service gone at the next scan: off again.
  scan(FakeHost{});
  clock = clock + std::chrono::seconds(300);
  discoverySource().refresh(ctx, clock);
  EXPECT_FALSE(runner->discoveryAutoEnabled("kvm"));
}

// With discovery off nothing scans, nothing goes to the discovery path, the inventory says
// disabled, and auto collectors stay off.
TEST_F(DiscoveryCycleTest, DisabledDiscoveryDoesNothing) {
  cfg->discovery.enabled = false;
  cfg->collectors["kvm"].enabled = "auto";
  build(virtHost());
  runner->RunCycle(ctx);
  EXPECT_TRUE(events("service_discovery_started").empty());
  EXPECT_EQ(backend.request_count("/api/v1/ingest/discovery"), 0u);
  EXPECT_EQ(posted("/api/v1/ingest/inventory").at(0)["metadata"]["discovery"], (Json{{"enabled", false}}));
  EXPECT_TRUE(checks().empty());
  EXPECT_FALSE(runner->discoveryAutoEnabled("kvm"));
}

TEST_F(DiscoveryCycleTest, FailedPostIsSpooledAndA404Reregisters) {
  // Both a server error and a 404 leave the discovery post in the spool; only the 404 also makes a
  // register call.
  for (const int status : {500, 404}) {
    SCOPED_TRACE(status);
    // Each round starts clean: directory, recorded requests and logs are reset, and a new Runner
    // is built.
    fs::remove_all(dir);
    backend.clear();
    logs.clear();
    build(redisHost());
    backend.respond("/api/v1/ingest/discovery", status);
    runner->RunCycle(ctx);
    EXPECT_EQ(events("send_discovery_failed").size(), 1u);
    EXPECT_EQ(spooledPaths(), Strings{"/api/v1/ingest/discovery"});
    EXPECT_EQ(backend.request_count("/api/v1/agents/register"), status == 404 ? 1u : 0u);
    // Sets the discovery path back to 200 before the next round.
    backend.respond("/api/v1/ingest/discovery", 200);
  }
}

}  // namespace
}  // namespace tamro::agent
