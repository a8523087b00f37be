// Service discovery on this very host: real nginx and redis-server started here on loopback, the
// private Docker engine, the real /proc and ss, and the agent binary reporting what it found.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>

#include "core/process.h"
#include "discovery/guarded_transport.h"
#include "discovery/host_probes.h"
#include "discovery/scanner.h"
#include "integration/agent_process.h"
#include "integration/service_process.h"
#include "support/fake_backend.h"
#include "support/scratch.h"
#include "support/raw_http_server.h"

namespace {

using namespace tamro;
using discovery::DiscoveredService;
namespace tt = tamro::testing;
using tt::ServiceProcess;
using tt::TempDir;
using Strings = std::vector<std::string>;

const core::Context kCtx = core::Context::background();
constexpr int kHTTPPort = 80;     // where the nginx detector looks
constexpr int kRedisPort = 6379;  // where the redis detector looks

// The tests that start services on the well-known ports run one at a time, across processes.
class PortLock {
 public:
  // Opens the lock file, creating it if needed, and blocks in flock until no other process holds
  // it exclusively. If the open fails, fd_ stays negative and the test runs without the lock
  // instead of failing. O_CLOEXEC matters here: a flock belongs to the open file description, so a
  // copy of this descriptor inherited by nginx, redis or the agent would keep the lock held after
  // this process closes its own.
  PortLock() : fd_(::open("/tmp/tamro-discovery-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  // Closing the descriptor is what releases the flock; nothing unlocks it explicitly.
  ~PortLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// Every scanner in this file starts from this configuration: discovery switched on in mode "safe",
// with both auto-enable flags set.
config::DiscoveryConfig discoveryOn() {
  config::DiscoveryConfig d;
  d.enabled = true;
  d.mode = "safe";
  d.auto_enable_collectors = true;
  d.auto_enable_safe_collectors = true;
  return d;
}

// Linear search that returns the first service of the given type, or nullptr. The pointer points
// into s.Services, so it is valid only while that snapshot lives unchanged.
const DiscoveredService* find(const discovery::Snapshot& s, std::string_view type) {
  for (const auto& d : s.Services)
    if (d.ServiceType == type) return &d;
  return nullptr;
}

TEST(DiscoveryHost, FindsNginxAndRedisStartedHere) {
  PortLock lock;
  // The check runs after the lock is taken, so servers from another locked test are already gone.
  // The detectors look only at these fixed ports, so a foreign listener would be counted as the
  // service; the test skips rather than fails.
  if (tt::loopback_port_open(kHTTPPort) || tt::loopback_port_open(kRedisPort))
    GTEST_SKIP() << "port 80 or 6379 is taken on this host";
  TempDir dir;
  auto nginx = tt::start_nginx(dir, kHTTPPort);
  // On a failed start, the server's own log is printed as the failure message.
  ASSERT_TRUE(nginx) << tt::read_text_file(dir.file("nginx-error.log"));
  auto redis = tt::start_redis(dir, kRedisPort);
  ASSERT_TRUE(redis) << tt::read_text_file(dir.file("redis.out"));

  // No collectors map, so there are no configured endpoints and every detector uses its defaults.
  const auto scanner = discovery::NewScanner(discoveryOn(), nullptr);
  const auto snap = scanner.Scan(kCtx);

  const DiscoveredService* n = find(snap, "nginx");
  ASSERT_NE(n, nullptr);
  // All four kinds of evidence are expected, listed in alphabetical order.
  EXPECT_EQ(n->Sources, (Strings{"config_file", "endpoint", "port", "process"}));
  EXPECT_EQ(n->Confidence, 85);
  EXPECT_EQ(n->ConfidenceClass, "confirmed");
  EXPECT_EQ(n->CollectorStatus, "available");
  EXPECT_TRUE(n->Missing.empty());
  EXPECT_EQ(n->Endpoints, Strings{"http://127.0.0.1/nginx_status"});
  EXPECT_EQ(n->Ports, std::vector<int64_t>{kHTTPPort});
  ASSERT_TRUE(n->Process);
  EXPECT_EQ(n->Process->Name, "nginx");  // the master or its worker, whichever /proc lists first
  ASSERT_EQ(n->ConfigFiles.size(), 1u);
  EXPECT_EQ(n->ConfigFiles[0].Path, "/etc/nginx/nginx.conf");
  // A listening port 80 with no HAProxy or Apache evidence makes neither.
  EXPECT_EQ(find(snap, "haproxy"), nullptr);
  EXPECT_EQ(find(snap, "apache"), nullptr);

  const DiscoveredService* r = find(snap, "redis");
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->Process);
  EXPECT_EQ(r->Process->PID, redis->pid());
  EXPECT_EQ(r->Ports, std::vector<int64_t>{kRedisPort});
  EXPECT_EQ(r->CollectorStatus, "available");
  // Status "available" and a "collector_not_implemented" entry in Missing are expected together
  // for redis.
  EXPECT_EQ(r->Missing, Strings{"collector_not_implemented"});

  // The same scanner scans again after both servers stop. A type may then vanish entirely, so the
  // check applies only to types still reported.
  nginx->stop();
  redis->stop();
  const auto after = scanner.Scan(kCtx);
  // Debian's configuration files alone are 10 points, "possible".
  for (const char* type : {"nginx", "redis"})
    if (const auto* left = find(after, type)) {
      EXPECT_EQ(left->Sources, Strings{"config_file"}) << type;
    }
}

TEST(DiscoveryHost, PrivateDockerEngineWithSwarm) {
  TAMRO_SKIP_UNLESS_PEER(tamro::testing::missingTestEngine());
  const std::string socket = tamro::testing::env("TAMRO_TEST_DOCKER_SOCKET");
  // This call goes straight to the test engine's socket from the environment, with no scanner
  // involved.
  auto info = discovery::inspectDockerInfo(kCtx, socket);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->Manager);  // the test engine is a Swarm manager

  // The engine's socket stands where the detectors look for it.
  auto scanner = discovery::NewScanner(discoveryOn(), nullptr);
  // The real stat function is copied out and captured by value. The wrapper stored in
  // scanner.runtime.stat then calls the original rather than itself.
  const auto realStat = scanner.runtime.stat;
  const std::string sock = socket;
  // Only the well-known socket path is redirected to the test engine's socket; every other path
  // reaches the real stat unchanged.
  scanner.runtime.stat = [realStat, sock](const std::string& path) {
    return realStat(path == "/var/run/docker.sock" ? sock : path);
  };
  // The EXPECT confirms that the detector asked for the default socket path; the query itself goes
  // to the test engine.
  scanner.runtime.readDockerInfo = [sock](const core::Context& c, const std::string& path) {
    EXPECT_EQ(path, "/var/run/docker.sock");
    return discovery::inspectDockerInfo(c, sock);
  };
  const auto snap = scanner.Scan(kCtx);
  const DiscoveredService* d = find(snap, "docker");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Confidence, 80);
  EXPECT_EQ(d->Sources, (Strings{"docker_api", "process", "socket"}));
  const DiscoveredService* s = find(snap, "docker_swarm");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Confidence, 80);
  EXPECT_EQ(s->Orchestrator, "swarm");
}

TEST(DiscoveryHost, ListeningPortsFromSs) {
  if (!core::look_path("ss")) GTEST_SKIP() << "no ss";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port in the address lets the kernel pick a free loopback port; getsockname then
  // reads back which one.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  // The listing is taken while the socket still listens. The socket is closed before any ASSERT,
  // so a failure cannot leak it.
  auto ports = discovery::listListeningPorts(kCtx);
  ::close(fd);
  ASSERT_TRUE(ports) << ports.error().message();
  const auto mine = std::find_if(ports->begin(), ports->end(), [&](const auto& p) { return p.Port == port; });
  ASSERT_NE(mine, ports->end());
  // ProcessName carries the users text reported by ss. The trailing comma keeps pid 12 from
  // matching "pid=123,".
  EXPECT_NE(mine->ProcessName.find("pid=" + std::to_string(::getpid()) + ","), std::string::npos) << mine->ProcessName;
}

// Every HTTP request of a whole scan goes to loopback: the defaults are loopback, a configured
// endpoint here is too, and a status page that redirects elsewhere is not followed.
TEST(DiscoveryHost, ProbesStayOnLoopback) {
  // This server answers every request with a redirect away from loopback, so a probe that followed
  // it would leave the host.
  tt::RawHttpServer away(tt::RawHttpServer::fixed(
      "HTTP/1.1 302 Found\r\nLocation: http://192.0.2.7/stats\r\nContent-Length: 0\r\n\r\n"));
  // Both configured endpoints point at that loopback server, one for haproxy and one for apache.
  auto collectors = std::make_shared<discovery::CollectorsMap>();
  (*collectors)["haproxy"].stats_url = away.url() + "/stats";
  (*collectors)["apache"].endpoints = {away.url() + "/server-status"};
  auto scanner = discovery::NewScanner(discoveryOn(), collectors);
  // Every detector that probes runs: each has a process to start from.
  const auto realList = scanner.runtime.listProcesses;
  // Three fake entries with PID 1 (haproxy, nginx, apache2) are added to the real process list, so
  // every probing detector has a process to start from. They are added only when the real listing
  // succeeded.
  scanner.runtime.listProcesses = [realList](const core::Context& c) {
    auto list = realList(c);
    if (list)
      for (const char* name : {"haproxy", "nginx", "apache2"}) list->push_back({1, name, name});
    return list;
  };
  discovery::testing::GuardedTransport guard;
  // guard is captured by reference and records each URL the probe transport is given; it outlives
  // the scan below.
  scanner.runtime.probeEndpoint = [&guard](const core::Context& c, const std::string& url) {
    return discovery::probeHTTPEndpoint(c, url, guard);
  };
  const auto snap = scanner.Scan(kCtx);
  const auto urls = guard.urls();
  EXPECT_TRUE(guard.allLoopback()) << ::testing::PrintToString(urls);
  EXPECT_NE(std::find(urls.begin(), urls.end(), away.url() + "/stats"), urls.end());
  EXPECT_NE(std::find(urls.begin(), urls.end(), away.url() + "/server-status"), urls.end());
  // Exactly two requests reached the redirecting server, one per configured URL.
  EXPECT_EQ(away.requests().size(), 2u);
  const DiscoveredService* h = find(snap, "haproxy");
  ASSERT_NE(h, nullptr);
  // haproxy is still reported because of its process, but its stats URL only redirected, so it has
  // no endpoint.
  EXPECT_TRUE(h->Endpoints.empty());
}

// The agent binary: the report posted after the inventory, the inventory summary, the discovery
// checks, and collectors in mode "auto" switched on by what the scan found.
TEST(DiscoveryAgent, ReportsWhatTheHostRuns) {
  PortLock lock;
  if (tt::loopback_port_open(kHTTPPort)) GTEST_SKIP() << "port 80 is taken on this host";
  TempDir dir;
  auto nginx = tt::start_nginx(dir, kHTTPPort);
  ASSERT_TRUE(nginx) << tt::read_text_file(dir.file("nginx-error.log"));
  // A QEMU guest as discovery sees one: a process whose command line names qemu-system, and that
  // program on the search path (sleep under another name).
  const std::string bin = dir.file("bin");
  std::filesystem::create_directories(bin);
  // A copy of sleep under the QEMU name puts that program on the search path. Its running instance
  // is also the guest process that discovery looks for.
  std::filesystem::copy_file("/bin/sleep", bin + "/qemu-system-x86_64");
  // The argument 600 keeps the fake guest alive for far longer than one agent cycle.
  ServiceProcess guest({bin + "/qemu-system-x86_64", "600"}, dir.file("guest.out"));
  ASSERT_TRUE(guest.started());

  tt::FakeBackend backend;
  tt::AgentConfig cfg;
  cfg.server_url = backend.url();
  cfg.dir = dir.path();
  cfg.discovery = "  enabled: true\n";
  // The three collectors in mode "auto" are switched on only by what the scan finds.
  cfg.collectors_extra = "  kvm:\n    enabled: auto\n  qemu:\n    enabled: auto\n  libvirt:\n    enabled: auto\n";
  auto env = tt::agent_environment({{"TAMRO_AGENT_TOKEN", "discovery-token"}});
  // The agent's PATH is extended with the bin directory so that it finds the qemu-system program.
  for (auto& e : env)
    if (e.starts_with("PATH=")) e += ":" + bin;
  tt::AgentProcess agent;
  // -once runs a single cycle; exit code 0 is required before the backend's requests are examined.
  ASSERT_EQ(agent.run({"-config", cfg.write(), "-once"}, env), 0) << agent.stderr_text();

  Strings order;
  for (const auto& r : backend.requests()) order.push_back(r.path);
  const Strings expected = {"/api/v1/agents/register", "/api/v1/agents/heartbeat", "/api/v1/ingest/inventory",
                            "/api/v1/ingest/discovery", "/api/v1/ingest/metrics", "/api/v1/ingest/checks"};
  // The discovery report must be posted after the inventory and before metrics and checks.
  ASSERT_EQ(order, expected) << agent.stderr_text();

  const auto report = backend.requests_to("/api/v1/ingest/discovery").at(0).json();
  std::map<std::string, core::Json> services;
  for (const auto& s : report["discovered_services"]) services[s["service_type"].get<std::string>()] = s;
  ASSERT_TRUE(services.contains("nginx")) << report.dump();
  EXPECT_EQ(services["nginx"]["collector_status"], "available");
  EXPECT_EQ(services["nginx"]["process"]["name"], "nginx");
  ASSERT_TRUE(services.contains("qemu")) << report.dump();
  EXPECT_EQ(services["qemu"]["confidence"], 50);
  EXPECT_EQ(services["qemu"]["sources"], (core::Json{"binary", "process"}));
  EXPECT_EQ(services["qemu"]["process"]["pid"], guest.pid());
  EXPECT_EQ(services["kvm"]["confidence_class"], "likely");

  const auto inventory = backend.requests_to("/api/v1/ingest/inventory").at(0).json()["metadata"]["discovery"];
  EXPECT_EQ(inventory["enabled"], true);
  EXPECT_EQ(inventory["services"].size(), report["discovered_services"].size());
  // Only the first four characters (the year) are compared, so the two timestamps need not come
  // from the same instant.
  EXPECT_EQ(inventory["scanned_at"].get<std::string>().substr(0, 4), report["timestamp"].get<std::string>().substr(0, 4));

  Strings discoveryChecks;
  const auto checks = backend.requests_to("/api/v1/ingest/checks").at(0).json();
  for (const auto& c : checks["checks"])
    if (c["source"] == "tamro-discovery") discoveryChecks.push_back(c["output"].get<std::string>());
  EXPECT_NE(std::find(discoveryChecks.begin(), discoveryChecks.end(), "Nginx collector available"),
            discoveryChecks.end())
      << ::testing::PrintToString(discoveryChecks);
  EXPECT_NE(std::find(discoveryChecks.begin(), discoveryChecks.end(), "QEMU discovered via binary,process"),
            discoveryChecks.end());

  Strings enabled;
  for (const auto& e : agent.events("collector_auto_enabled")) enabled.push_back(e["collector"].get<std::string>());
  // libvirt has no evidence on this host, so only kvm and qemu are switched on; the completion
  // event below counts those two.
  EXPECT_EQ(enabled, (Strings{"kvm", "qemu"}));  // libvirt: nothing found
  const auto done = agent.events("service_discovery_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["collecting_total"], 2);
}

}  // namespace
