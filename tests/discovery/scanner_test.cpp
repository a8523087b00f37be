/*
 * Table-driven tests for service discovery. Each DetectorCase seeds a FakeHost and per-collector
 * settings, runs a full Scan with the default discovery config, and checks the one record of the
 * named type field by field. The remaining tests call finalize directly for confidence classes and
 * list normalisation. They also check how Scan ranks, filters and survives failing listings, and
 * cover ShouldAutoEnable and the endpoint, string and process helpers.
 */
#include "discovery/scanner.h"

#include <gtest/gtest.h>

#include <functional>

#include "discovery/fake_host.h"

namespace tamro::discovery {
namespace {

using testing::defaultDiscovery;
using testing::FakeHost;
using testing::kScanTime;
using testing::scannerFor;
using Strings = std::vector<std::string>;

// One background context shared by every Scan call below; nothing here cancels it.
const core::Context kCtx = core::Context::background();

// Returns the first service of the given type, or null when the scan did not report it; the
// pointer points into s.Services, so it is valid only while that snapshot lives.
const DiscoveredService* find(const Snapshot& s, std::string_view type) {
  for (const auto& d : s.Services)
    if (d.ServiceType == type) return &d;
  return nullptr;
}

// One host, one service type, and what the scan must report for it (confidence 0: not found).
struct DetectorCase {
  // Also becomes the gtest parameter name through the instantiation below, so it must be unique
  // and hold only letters, digits and underscores.
  std::string name;
  // Runs before the scanner is built, filling the fake host and the collector settings keyed by
  // collector name.
  std::function<void(FakeHost&, CollectorsMap&)> setup;
  std::string type;
  // Zero means the type must be absent; the remaining expectations are then never read.
  int64_t confidence = 0;
  std::string confidenceClass{};
  std::string collectorStatus{};
  Strings missing{};
  // Compared as a whole vector against finalized output, and finalize sorts sources, so expected
  // sources are written alphabetically.
  Strings sources{};
  // Optional extra checks, run only after every common check has passed.
  std::function<void(const DiscoveredService&)> more{};
};

class DetectorTest : public ::testing::TestWithParam<DetectorCase> {};

TEST_P(DetectorTest, FindsWhatTheEvidenceSupports) {
  const auto& c = GetParam();
  FakeHost host;
  CollectorsMap collectors;
  // Setup must come first: scannerFor takes the host and collectors as they stand at this point.
  c.setup(host, collectors);
  const Snapshot snap = scannerFor(host, defaultDiscovery(), collectors).Scan(kCtx);
  const DiscoveredService* d = find(snap, c.type);
  if (c.confidence == 0) {
    // The streamed message is built only when the check fails, which means d is non-null, so the
    // dereference is reached only then.
    EXPECT_EQ(d, nullptr) << "found with " << d->Confidence;
    return;
  }
  // ASSERT rather than EXPECT, because every check below dereferences d.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Confidence, c.confidence);
  EXPECT_EQ(d->ConfidenceClass, c.confidenceClass);
  EXPECT_EQ(d->CollectorStatus, c.collectorStatus);
  EXPECT_EQ(d->Missing, c.missing);
  EXPECT_EQ(d->Sources, c.sources);
  // ServiceID joins type and name with a colon, and in every case here both halves equal the type,
  // e.g. "haproxy:haproxy".
  EXPECT_EQ(d->ServiceID, c.type + ":" + c.type);
  // finalize also writes the final confidence and sources into Evidence, so they must match the
  // record fields.
  EXPECT_EQ(d->Evidence["confidence"], c.confidence);
  EXPECT_EQ(d->Evidence["sources"], Json(c.sources));
  EXPECT_EQ(d->DiscoveredAt, kScanTime);
  EXPECT_EQ(d->LastSeenAt, kScanTime);
  if (c.more) c.more(*d);
}

// Builds a processInfo from pid, name and command line; cmdline defaults to empty, so such
// processes can only be found by name.
processInfo proc(int64_t pid, std::string name, std::string cmdline = "") {
  return {pid, std::move(name), std::move(cmdline)};
}

// Read together, the expected totals fit fixed points per source: process 40, systemd 30, socket
// 20, endpoint 20, device 20, port 15, kernel_module 15, config_file 10, binary 10. docker_api is
// worth 20 for docker and 40 for docker_swarm. Classes fall at 80 (confirmed) and 50 (likely).
const std::vector<DetectorCase> kDetectorCases = {
    {"HAProxyProcessAndUnit",
     [](FakeHost& h, CollectorsMap&) {
       h.processes = {proc(1, "systemd"), proc(20, "haproxy", "/usr/sbin/haproxy -f /etc/haproxy/haproxy.cfg")};
       h.units = {{"haproxy.service", "active", "running"}};
     },
     "haproxy", 70, "likely", "needs_config", {"collector_not_implemented"}, {"process", "systemd"},
     [](const DiscoveredService& d) {
       // Process 40 plus unit 30 gives 70, likely; the collector still needs configuration,
       // reported as collector_not_implemented. The detector picks pid 20 over the first listed
       // process, systemd.
       ASSERT_TRUE(d.Process);
       EXPECT_EQ(d.Process->PID, 20);
       EXPECT_EQ(d.SystemdUnit, "haproxy.service");
     }},
    {"HAProxyEverything",
     [](FakeHost& h, CollectorsMap&) {
       h.processes = {proc(20, "haproxy")};
       // A failed unit still adds the systemd points, and its active state becomes the service
       // Status.
       h.units = {{"haproxy.service", "failed", "failed"}};
       // 8404 twice and 443 are kept once each and sorted, 22 is dropped as not a haproxy port,
       // and the port source adds its 15 once: 40+30+20+20+15+10 = 135.
       h.ports = {{8404, ""}, {443, ""}, {8404, ""}, {22, ""}};
       h.file("/etc/haproxy/haproxy.cfg", 321);
       h.file("/run/haproxy/admin.sock");
       // Both default stats URLs answer 200; the expectation below shows only one is kept.
       h.endpoints["http://127.0.0.1:8404/metrics"] = 200;
       h.endpoints["http://127.0.0.1:8404/stats;csv"] = 200;
     },
     "haproxy", 135, "confirmed", "available", {}, {"config_file", "endpoint", "port", "process", "socket", "systemd"},
     [](const DiscoveredService& d) {
       EXPECT_EQ(d.Status, "failed");
       EXPECT_EQ(d.Ports, (std::vector<int64_t>{443, 8404}));
       // Probing stops at the first that answers, in sorted order.
       EXPECT_EQ(d.Endpoints, Strings{"http://127.0.0.1:8404/metrics"});
       ASSERT_EQ(d.ConfigFiles.size(), 1u);
       EXPECT_EQ(d.ConfigFiles[0].Path, "/etc/haproxy/haproxy.cfg");
       EXPECT_EQ(d.ConfigFiles[0].Size, 321);
       EXPECT_EQ(d.Sockets, Strings{"/run/haproxy/admin.sock"});
     }},
    {"HAProxyConfiguredStatsSocket",
     [](FakeHost& h, CollectorsMap& c) {
       h.processes = {proc(20, "haproxy")};
       h.file("/srv/haproxy.sock");
       h.file("/run/haproxy/admin.sock");  // not a candidate once sockets are configured
       // The configured list replaces the default socket paths; /srv/missing.sock does not exist
       // and is left out, so process 40 plus socket 20 gives 60.
       c["haproxy"].stats_socket_paths = {"/srv/haproxy.sock", "/srv/missing.sock"};
     },
     "haproxy", 60, "likely", "available", {}, {"process", "socket"},
     [](const DiscoveredService& d) { EXPECT_EQ(d.Sockets, Strings{"/srv/haproxy.sock"}); }},
    {"PortEightyAloneIsNoHAProxy", [](FakeHost& h, CollectorsMap&) { h.ports = {{80, "users:((\"x\",pid=1,fd=3))"}}; },
     "haproxy"},
    {"PortEightyAloneIsNoNginx", [](FakeHost& h, CollectorsMap&) { h.ports = {{80, ""}}; }, "nginx"},
    {"PortEightyAloneIsNoApache", [](FakeHost& h, CollectorsMap&) { h.ports = {{80, ""}}; }, "apache"},
    {"NginxStatusPageUnreachable",
     [](FakeHost& h, CollectorsMap&) {
       // The default status page answering 404 gives no endpoint source, so stub_status stays
       // missing and the status is needs_config even at 80 points.
       h.processes = {proc(7, "nginx", "nginx: master process /usr/sbin/nginx")};
       h.units = {{"nginx.service", "active", "running"}};
       h.file("/etc/nginx/nginx.conf");
       h.endpoints["http://127.0.0.1/nginx_status"] = 404;
     },
     "nginx", 80, "confirmed", "needs_config", {"stub_status"}, {"config_file", "process", "systemd"},
     [](const DiscoveredService& d) { EXPECT_TRUE(d.Endpoints.empty()); }},
    {"NginxNameCaseMattersForUnitsOnly",
     [](FakeHost& h, CollectorsMap&) {
       // The process name matches regardless of case but the unit name does not, so only the
       // process counts: 40, possible.
       h.processes = {proc(7, "NGINX")};
       h.units = {{"Nginx.service", "active", "running"}};
     },
     "nginx", 40, "possible", "needs_config", {"stub_status"}, {"process"}},
    {"NginxConfiguredStatusURL",
     [](FakeHost& h, CollectorsMap& c) {
       h.processes = {proc(7, "nginx")};
       h.ports = {{80, ""}};
       // Setting status_url replaces the default candidate, so only the 8080 URL is probed and
       // listed; port 80 counts here alongside the process (40+20+15 = 75).
       c["nginx"].status_url = "http://127.0.0.1:8080/basic_status";
       h.endpoints["http://127.0.0.1/nginx_status"] = 200;  // the default is no candidate any more
       h.endpoints["http://127.0.0.1:8080/basic_status"] = 200;
     },
     "nginx", 75, "likely", "available", {}, {"endpoint", "port", "process"},
     [](const DiscoveredService& d) { EXPECT_EQ(d.Endpoints, Strings{"http://127.0.0.1:8080/basic_status"}); }},
    {"ApacheSecondNameAndDefaultEndpoint",
     [](FakeHost& h, CollectorsMap&) {
       // httpd is accepted as an apache process name.
       h.processes = {proc(9, "httpd")};
       // An inactive, dead unit still adds the systemd points and sets Status to inactive.
       h.units = {{"httpd.service", "inactive", "dead"}};
       h.ports = {{8080, ""}};
       h.file("/etc/httpd/conf/httpd.conf");
       // A 302 redirect counts as an answering endpoint.
       h.endpoints["http://127.0.0.1/server-status?auto"] = 302;
     },
     "apache", 115, "confirmed", "available", {}, {"config_file", "endpoint", "port", "process", "systemd"},
     [](const DiscoveredService& d) { EXPECT_EQ(d.Status, "inactive"); }},
    {"PostfixMasterByCommandLine",
     [](FakeHost& h, CollectorsMap&) {
       // The process is named master and is found because its command line contains postfix.
       // postqueue on the path leaves the status available without adding a binary source.
       h.processes = {proc(31, "master", "/usr/lib/postfix/sbin/master -w")};
       h.executables = {"postqueue"};
     },
     "postfix", 40, "possible", "available", {}, {"process"}},
    {"PostfixWithoutPostqueue",
     [](FakeHost& h, CollectorsMap&) {
       // No process: unit 30, two ports counted once 15, main.cf 10 give 55. Without postqueue,
       // collector_not_implemented is listed as missing while the status stays available.
       h.units = {{"postfix.service", "active", "exited"}};
       h.ports = {{25, ""}, {587, ""}};
       h.file("/etc/postfix/main.cf");
     },
     "postfix", 55, "likely", "available", {"collector_not_implemented"}, {"config_file", "port", "systemd"}},
    {"PostgreSQLVersionDirectoryOnly", [](FakeHost& h, CollectorsMap&) { h.dir("/etc/postgresql/15"); },
     "postgresql", 10, "possible", "needs_credentials", {"readonly_credentials"}, {"config_file"},
     [](const DiscoveredService& d) { EXPECT_TRUE(d.ConfigFiles.empty()); }},
    {"PostgreSQLWithDSNVariable",
     [](FakeHost& h, CollectorsMap&) {
       // The bare directory scores as config_file (10) but is never listed in ConfigFiles.
       h.dir("/etc/postgresql/15");
       // With this variable set, the credentials requirement is met: the status is available and
       // nothing is missing.
       h.env["TAMRO_POSTGRES_DSN"] = "postgres://monitor@localhost/postgres";
     },
     "postgresql", 10, "possible", "available", {}, {"config_file"}},
    {"PostgreSQLFirstUnitAndSocketFiles",
     [](FakeHost& h, CollectorsMap&) {
       // Process 40, unit 30, port 15, sockets 20 and config 10 make 115, confirmed; no
       // credentials are set, so readonly_credentials stays missing.
       h.processes = {proc(50, "postgres", "/usr/lib/postgresql/15/bin/postgres -D /var/lib/postgresql/15/main")};
       // Of two matching units, the first listed is the one reported.
       h.units = {{"postgresql@15-main.service", "active", "running"}, {"postgresql.service", "active", "exited"}};
       h.ports = {{5432, ""}, {5432, ""}};
       // The socket file and its lock file are both reported as sockets.
       h.file("/var/run/postgresql/.s.PGSQL.5432", 0);
       h.file("/var/run/postgresql/.s.PGSQL.5432.lock", 70);
       // A zero-size file at this path still gives the config_file source.
       h.file("/etc/postgresql/15", 0);
     },
     "postgresql", 115, "confirmed", "needs_credentials", {"readonly_credentials"},
     {"config_file", "port", "process", "socket", "systemd"},
     [](const DiscoveredService& d) {
       EXPECT_EQ(d.SystemdUnit, "postgresql@15-main.service");
       EXPECT_EQ(d.Ports, std::vector<int64_t>{5432});
       EXPECT_EQ(d.Sockets, (Strings{"/var/run/postgresql/.s.PGSQL.5432", "/var/run/postgresql/.s.PGSQL.5432.lock"}));
     }},
    {"MariaDBWithConfiguredPasswordVariable",
     [](FakeHost& h, CollectorsMap& c) {
       // mariadbd counts as a mysql process.
       h.processes = {proc(60, "mariadbd")};
       h.ports = {{3306, ""}};
       h.file("/run/mysqld/mysqld.sock", 0);
       h.file("/etc/mysql/my.cnf", 1200);
       // The conf.d directory adds no ConfigFiles entry; only my.cnf is listed.
       h.dir("/etc/mysql/conf.d");
       // dsn_env is only whitespace while password_env names a variable that is set; the expected
       // status is available with nothing missing.
       c["mysql"].dsn_env = "  ";
       c["mysql"].password_env = "DB_MONITOR_PASSWORD";
       h.env["DB_MONITOR_PASSWORD"] = "x";
     },
     "mysql", 85, "confirmed", "available", {}, {"config_file", "port", "process", "socket"},
     [](const DiscoveredService& d) {
       ASSERT_EQ(d.ConfigFiles.size(), 1u);
       EXPECT_EQ(d.ConfigFiles[0].Path, "/etc/mysql/my.cnf");
     }},
    {"RedisProcessUnitPort",
     [](FakeHost& h, CollectorsMap&) {
       // Process 40, unit 30 and port 15 make 85, confirmed; collector_not_implemented is still
       // listed even though the status is available.
       h.processes = {proc(70, "redis-server", "/usr/bin/redis-server 127.0.0.1:6379")};
       h.units = {{"redis-server.service", "active", "running"}};
       h.ports = {{6379, "users:((\"redis-server\",pid=70,fd=6))"}};
     },
     "redis", 85, "confirmed", "available", {"collector_not_implemented"}, {"port", "process", "systemd"}},
    {"DockerSocketWithoutEngine",
     [](FakeHost& h, CollectorsMap&) {
       // With h.docker unset the engine gives no answer, so there is no docker_api source: process
       // and socket make 60.
       h.processes = {proc(80, "dockerd")};
       h.file("/run/docker.sock", 0);
     },
     "docker", 60, "likely", "available", {}, {"process", "socket"},
     [](const DiscoveredService& d) { EXPECT_EQ(d.Sockets, Strings{"/run/docker.sock"}); }},
    {"NoSwarmWithoutEngine",
     [](FakeHost& h, CollectorsMap&) {
       // Without an engine answer no swarm record is made, even with dockerd and a socket present.
       h.processes = {proc(80, "dockerd")};
       h.file("/run/docker.sock", 0);
     },
     "docker_swarm"},
    {"DockerEngineAnswers",
     [](FakeHost& h, CollectorsMap&) {
       h.processes = {proc(80, "dockerd")};
       // Two sockets exist but only /var/run/docker.sock is reported; docker_api adds 20, making
       // 80.
       h.file("/var/run/docker.sock", 0);
       h.file("/run/docker.sock", 0);
       h.docker = dockerInfo{false};
     },
     "docker", 80, "confirmed", "available", {}, {"docker_api", "process", "socket"},
     [](const DiscoveredService& d) { EXPECT_EQ(d.Sockets, Strings{"/var/run/docker.sock"}); }},
    {"NoSwarmOnAnInactiveNode",
     [](FakeHost& h, CollectorsMap&) {
       h.processes = {proc(80, "dockerd")};
       h.file("/var/run/docker.sock", 0);
       // The engine answers with the flag false, so docker is found but no swarm record is made.
       h.docker = dockerInfo{false};
     },
     "docker_swarm"},
    {"SwarmWorker",
     [](FakeHost& h, CollectorsMap&) {
       h.processes = {proc(80, "dockerd")};
       h.file("/var/run/docker.sock", 0);
       // With the flag true, the swarm record is process 40 plus docker_api 40 = 80; the socket is
       // listed but is not among its sources.
       h.docker = dockerInfo{true};
     },
     "docker_swarm", 80, "confirmed", "available", {}, {"docker_api", "process"},
     [](const DiscoveredService& d) {
       EXPECT_EQ(d.Orchestrator, "swarm");
       EXPECT_EQ(d.Sockets, Strings{"/var/run/docker.sock"});
     }},
    {"SwarmWithoutDockerd",
     [](FakeHost& h, CollectorsMap&) {
       // Without dockerd, the engine answer alone gives 40, possible.
       h.file("/var/run/docker.sock", 0);
       h.docker = dockerInfo{true};
     },
     "docker_swarm", 40, "possible", "available", {}, {"docker_api"}},
    {"KubernetesByK3s", [](FakeHost& h, CollectorsMap&) { h.processes = {proc(90, "k3s", "/usr/local/bin/k3s server")}; },
     "kubernetes", 40, "possible", "discovery_only", {}, {"process"},
     [](const DiscoveredService& d) { EXPECT_EQ(d.Orchestrator, "kubernetes"); }},
    {"KVMDeviceOnly", [](FakeHost& h, CollectorsMap&) { h.file("/dev/kvm", 0); }, "kvm", 20, "possible", "available", {},
     {"device"},
     [](const DiscoveredService& d) {
       // Evidence records whether /dev/kvm exists and which kvm modules were seen, as an empty
       // array when there were none.
       EXPECT_EQ(d.Evidence["dev_kvm"], true);
       EXPECT_EQ(d.Evidence["modules"], Json::array());
     }},
    {"KVMEverything",
     [](FakeHost& h, CollectorsMap&) {
       h.file("/dev/kvm", 0);
       // Only kvm_intel and kvm are kept, in listing order rather than sorted; kvmgt and nf_tables
       // are left out.
       h.modules = {"kvm_intel", "nf_tables", "kvm", "kvmgt"};
       // Device 20, modules 15, this process 40 and the qemu-img binary 10 make 85.
       h.processes = {proc(100, "qemu-kvm", "/usr/bin/QEMU-SYSTEM-x86_64 -name guest=vm1")};
       h.executables = {"qemu-img"};
     },
     "kvm", 85, "confirmed", "available", {}, {"binary", "device", "kernel_module", "process"},
     [](const DiscoveredService& d) {
       EXPECT_EQ(d.Evidence["modules"], Json::array({"kvm_intel", "kvm"}));
       EXPECT_EQ(d.Evidence["confidence"], 85);
     }},
    {"KVMModulesWithoutDevice",
     [](FakeHost& h, CollectorsMap&) { h.modules = {"kvm"}; },
     "kvm", 15, "possible", "available", {}, {"kernel_module"},
     [](const DiscoveredService& d) { EXPECT_EQ(d.Evidence["dev_kvm"], false); }},
    {"QEMUProcessAndBinary",
     [](FakeHost& h, CollectorsMap&) {
       // Process 40 plus binary 10 reaches exactly the likely threshold of 50.
       h.processes = {proc(100, "qemu-system-x86", "/usr/bin/qemu-system-x86_64 -m 512")};
       h.executables = {"qemu-system-x86_64"};
     },
     "qemu", 50, "likely", "available", {}, {"binary", "process"}},
    {"LibvirtDirectoryOnly", [](FakeHost& h, CollectorsMap&) { h.dir("/etc/libvirt"); }, "libvirt", 10, "possible",
     "available", {}, {"config_file"}, [](const DiscoveredService& d) { EXPECT_TRUE(d.ConfigFiles.empty()); }},
    {"LibvirtEverything",
     [](FakeHost& h, CollectorsMap&) {
       h.processes = {proc(110, "libvirtd")};
       // virtqemud is listed first, yet libvirtd.service is the unit reported.
       h.units = {{"virtqemud.service", "active", "running"}, {"libvirtd.service", "active", "running"}};
       // Both socket paths are kept, and the socket source still adds 20 only once.
       h.file("/run/libvirt/libvirt-sock", 0);
       h.file("/var/run/libvirt/libvirt-sock", 0);
       h.executables = {"virsh"};
       // The directory gives config_file: 40+30+20+10+10 = 110.
       h.dir("/var/lib/libvirt");
     },
     "libvirt", 110, "confirmed", "available", {}, {"binary", "config_file", "process", "socket", "systemd"},
     [](const DiscoveredService& d) {
       EXPECT_EQ(d.SystemdUnit, "libvirtd.service");
       EXPECT_EQ(d.Sockets, (Strings{"/run/libvirt/libvirt-sock", "/var/run/libvirt/libvirt-sock"}));
     }},
    {"ProxmoxVEEverything",
     [](FakeHost& h, CollectorsMap&) {
       h.file("/etc/pve/storage.cfg", 400);
       h.executables = {"pvesh", "qm"};
       h.units = {{"corosync.service", "active", "running"}, {"pve-cluster.service", "active", "running"}};
       h.processes = {proc(1, "corosync"), proc(2, "pmxcfs")};
       // Config 10, binaries 10, units 30, processes 40 and port 15 make 105.
       h.ports = {{8006, ""}};
     },
     "proxmox_ve", 105, "confirmed", "available", {}, {"binary", "config_file", "port", "process", "systemd"},
     [](const DiscoveredService& d) {
       // Units and names are tried in the order given, whatever the listing order.
       EXPECT_EQ(d.SystemdUnit, "pve-cluster.service");
       EXPECT_EQ(d.Process->Name, "pmxcfs");
       ASSERT_EQ(d.ConfigFiles.size(), 1u);
       EXPECT_EQ(d.ConfigFiles[0].Path, "/etc/pve/storage.cfg");
     }},
    {"ProxmoxBackupPortOnly", [](FakeHost& h, CollectorsMap&) { h.ports = {{8007, ""}}; }, "proxmox_backup", 15,
     "possible", "discovery_only", {}, {"port"}},
};

// The name generator reuses each case name as the test's suffix.
INSTANTIATE_TEST_SUITE_P(Detectors, DetectorTest, ::testing::ValuesIn(kDetectorCases),
                         [](const auto& info) { return info.param.name; });

// Boundaries: 80 and above is confirmed, 50 to 79 likely, 1 to 49 possible; finalize leaves the
// number itself unchanged.
TEST(Finalize, ClassesTheConfidenceAtItsThresholds) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {135, "confirmed"}, {80, "confirmed"}, {79, "likely"}, {50, "likely"}, {49, "possible"}, {1, "possible"}};
  for (const auto& [confidence, cls] : cases) {
    DiscoveredService d;
    d.ServiceType = d.ServiceName = "redis";
    d.Confidence = confidence;
    d.Sources = {"process"};
    const auto f = finalize(d);
    EXPECT_EQ(f.ConfidenceClass, cls) << confidence;
    EXPECT_EQ(f.Confidence, confidence);
  }
  // A service with confidence 0 and no sources finalizes to an empty result.
  DiscoveredService zero;
  zero.ServiceType = "redis";
  EXPECT_TRUE(finalize(zero).empty());
}

TEST(Finalize, SortsTheListsAndKeepsDetectorEvidence) {
  DiscoveredService d;
  d.ServiceType = d.ServiceName = "haproxy";
  d.Confidence = 35;
  d.Sources = {"socket", "port"};
  // Duplicate ports merge and sort; sockets are trimmed and blanks dropped, so " /b " and "/b"
  // become one "/b".
  d.Ports = {8404, 80, 8404};
  d.Sockets = {" /b ", "/a", "/b", ""};
  d.Missing = {};
  // Evidence already set by a detector is kept, and confidence and the sorted sources are added
  // beside it.
  d.Evidence = Json{{"extra", 1}};
  const auto f = finalize(d);
  EXPECT_EQ(f.Sources, (Strings{"port", "socket"}));
  EXPECT_EQ(f.Ports, (std::vector<int64_t>{80, 8404}));
  EXPECT_EQ(f.Sockets, (Strings{"/a", "/b"}));
  EXPECT_TRUE(f.Missing.empty());
  EXPECT_EQ(f.ServiceID, "haproxy:haproxy");
  EXPECT_EQ(f.Evidence, (Json{{"extra", 1}, {"confidence", 35}, {"sources", {"port", "socket"}}}));
}

// A host where Docker (80), Redis (85), KVM (40) and QEMU (40) are found.
FakeHost busyHost() {
  // The unit here is redis.service, not redis-server.service; Redis still totals process 40, unit
  // 30, port 15 = 85.
  FakeHost h;
  // This one qemu process gives both KVM and QEMU their 40.
  h.processes = {proc(80, "dockerd"), proc(70, "redis-server"), proc(100, "qemu", "qemu-system-x86_64")};
  h.units = {{"redis.service", "active", "running"}};
  h.ports = {{6379, ""}};
  h.file("/var/run/docker.sock", 0);
  h.docker = dockerInfo{false};
  return h;
}

// Keeps the snapshot order, so tests can compare the ranking directly.
Strings types(const Snapshot& s) {
  Strings out;
  for (const auto& d : s.Services) out.push_back(d.ServiceType);
  return out;
}

// Redis 85 comes before Docker 80; KVM and QEMU tie at 40 and fall back to type-name order.
TEST(Scan, OrdersByConfidenceThenType) {
  const Snapshot snap = scannerFor(busyHost()).Scan(kCtx);
  EXPECT_EQ(types(snap), (Strings{"redis", "docker", "kvm", "qemu"}));
  EXPECT_EQ(snap.ScannedAt, kScanTime);
}

TEST(Scan, DisabledFindsNothing) {
  for (auto change : std::vector<std::function<void(config::DiscoveryConfig&)>>{
           [](auto& d) { d.enabled = false; }, [](auto& d) { d.mode = "Disabled"; }}) {
    auto cfg = defaultDiscovery();
    change(cfg);
    const Snapshot snap = scannerFor(busyHost(), cfg).Scan(kCtx);
    EXPECT_TRUE(snap.Services.empty());
    // Even a disabled scan stamps ScannedAt.
    EXPECT_EQ(snap.ScannedAt, kScanTime);
  }
}

TEST(Scan, IncludeListAllowsAndIgnoreListWins) {
  auto cfg = defaultDiscovery();
  // Include names are trimmed and matched regardless of case.
  cfg.include_services = {"  Docker "};
  EXPECT_EQ(types(scannerFor(busyHost(), cfg).Scan(kCtx)), Strings{"docker"});
  // A type that is both included and ignored is dropped: ignore wins.
  cfg.ignore_services = {"docker"};
  EXPECT_TRUE(scannerFor(busyHost(), cfg).Scan(kCtx).Services.empty());
  // An empty include list allows every type; ignore entries are also trimmed and case-folded,
  // leaving docker and qemu.
  cfg.include_services = {};
  cfg.ignore_services = {" REDIS", "kvm"};
  EXPECT_EQ(types(scannerFor(busyHost(), cfg).Scan(kCtx)), (Strings{"docker", "qemu"}));
}

TEST(Scan, FailingListingsOnlyReduceWhatIsFound) {
  Scanner s = scannerFor(busyHost());
  // Replaces the listings in place on the built scanner, so only these runtime hooks change.
  s.runtime.listProcesses = [](const core::Context&) -> core::Result<std::vector<processInfo>> {
    return core::fail("open /proc: permission denied");
  };
  s.runtime.listUnits = [](const core::Context&) -> core::Result<std::vector<unitInfo>> {
    return core::fail("exec: \"systemctl\": executable file not found in $PATH");
  };
  // A null module reader is tolerated like a failed listing.
  s.runtime.readKernelModules = nullptr;
  // Neither failure makes Scan fail: processes and units simply vanish, so KVM and QEMU are lost
  // and Redis keeps only its port.
  const Snapshot snap = s.Scan(kCtx);
  EXPECT_EQ(types(snap), (Strings{"docker"}));  // socket and engine: 40; Redis's port alone is not enough
  EXPECT_EQ(snap.Services[0].Confidence, 40);
}

TEST(ShouldAutoEnable, FollowsSettingsRegistryStatusAndClass) {
  auto service = [](std::string collector, std::string cls, std::string status = "available") {
    DiscoveredService d;
    // Collector name and service type are the same string in every case here.
    d.ServiceType = d.CollectorName = std::move(collector);
    d.ConfidenceClass = std::move(cls);
    d.CollectorStatus = std::move(status);
    return d;
  };
  config::CollectorRaw autoMode;
  autoMode.enabled = "auto";
  config::CollectorRaw onMode;
  onMode.enabled = "true";
  auto with = [](std::function<void(config::DiscoveryConfig&)> f) {
    auto cfg = defaultDiscovery();
    f(cfg);
    return cfg;
  };
  const auto defaults = defaultDiscovery();
  struct Case {
    const char* name;
    config::DiscoveryConfig cfg;
    config::CollectorRaw raw;
    DiscoveredService service;
    bool want;
  };
  // In these cases auto-enable holds only when the collector is set to auto and the class is
  // confirmed or likely. The mode must be other than exactly inventory_only or manual_promote,
  // auto-enable and discovery must both be on, and the status must be available or collecting.
  // Collectors named postgresql (with auto_enable_requires_credentials set), redis, mongodb and
  // kubernetes are refused.
  const std::vector<Case> cases = {
      {"docker confirmed", defaults, autoMode, service("docker", "confirmed"), true},
      {"docker likely", defaults, autoMode, service("docker", "likely"), true},
      {"docker possible", defaults, autoMode, service("docker", "possible"), false},
      {"collector on, not auto", defaults, onMode, service("docker", "confirmed"), false},
      {"mode inventory_only", with([](auto& d) { d.mode = "inventory_only"; }), autoMode,
       service("docker", "confirmed"), false},
      {"mode manual_promote", with([](auto& d) { d.mode = "manual_promote"; }), autoMode,
       service("docker", "confirmed"), false},
      {"mode compared exactly", with([](auto& d) { d.mode = "INVENTORY_ONLY"; }), autoMode,
       service("docker", "confirmed"), true},
      {"auto-enable off", with([](auto& d) { d.auto_enable_collectors = false; }), autoMode,
       service("docker", "confirmed"), false},
      {"discovery off", with([](auto& d) { d.enabled = false; }), autoMode, service("docker", "confirmed"), false},
      {"status needs_config", defaults, autoMode, service("kvm", "confirmed", "needs_config"), false},
      {"status collecting", defaults, autoMode, service("kvm", "confirmed", "collecting"), true},
      {"postgresql not implemented",
       with([](auto& d) { d.auto_enable_requires_credentials = true; }), autoMode,
       service("postgresql", "confirmed"), false},
      {"redis not implemented", defaults, autoMode, service("redis", "confirmed"), false},
      {"unknown collector", defaults, autoMode, service("mongodb", "confirmed"), false},
      {"kubernetes not implemented", defaults, autoMode, service("kubernetes", "confirmed", "discovery_only"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldAutoEnable(c.cfg, c.raw, c.service), c.want) << c.name;
}

TEST(Helpers, UniqueSortedStringsTrimsAndDropsBlanks) {
  EXPECT_TRUE(uniqueSortedStrings({}).empty());
  // " a" and "a " both trim to "a", the blank entry is dropped, duplicates merge and the result is
  // sorted.
  EXPECT_EQ(uniqueSortedStrings({"b", " a", "a ", "  ", "b"}), (Strings{"a", "b"}));
  EXPECT_EQ(uniqueSortedInts({3, 1, 3}), (std::vector<int64_t>{1, 3}));
}

TEST(Helpers, EndpointLists) {
  config::CollectorRaw raw;
  // With nothing configured, both default 8404 URLs are candidates.
  EXPECT_EQ(statsEndpoints(raw), (Strings{"http://127.0.0.1:8404/metrics", "http://127.0.0.1:8404/stats;csv"}));
  raw.stats_url = "http://127.0.0.1:9000/stats";
  // A stats_url replaces the defaults.
  EXPECT_EQ(statsEndpoints(raw), Strings{"http://127.0.0.1:9000/stats"});
  raw.stats_http_endpoints = {"http://127.0.0.1:9001/x", "http://127.0.0.1:9000/stats"};
  // stats_http_endpoints are merged with stats_url, deduplicated and sorted: the 9000 URL appears
  // once.
  EXPECT_EQ(statsEndpoints(raw), (Strings{"http://127.0.0.1:9000/stats", "http://127.0.0.1:9001/x"}));
  // Empty settings leave the defaults as the only candidates.
  EXPECT_EQ(endpointCandidates({"http://127.0.0.1/d"}, {}), Strings{"http://127.0.0.1/d"});
  config::CollectorRaw nginx;
  nginx.endpoints = {"http://127.0.0.1:81/s"};
  nginx.status_url = "http://127.0.0.1:80/s";
  // Once endpoints or status_url are set, the defaults are dropped and the configured URLs are
  // merged in sorted order.
  EXPECT_EQ(endpointCandidates({"http://127.0.0.1/d"}, nginx), (Strings{"http://127.0.0.1:80/s", "http://127.0.0.1:81/s"}));
}

TEST(Helpers, FindProcessesByNameOrderAndCommandLine) {
  const std::vector<processInfo> ps = {proc(1, "Pveproxy"), proc(2, "pvedaemon"), proc(3, "x", "/usr/lib/PostFix/master")};
  EXPECT_EQ(findAnyProcess(ps, {"pvedaemon", "pveproxy"})->PID, 2);  // the first name that matches wins
  // Names are compared regardless of case, so PVEPROXY finds Pveproxy.
  EXPECT_EQ(findAnyProcess(ps, {"nothing", "PVEPROXY"})->PID, 1);
  EXPECT_EQ(findAnyProcess(ps, {"nothing"}), nullptr);
  // A substring search over the command line, regardless of case: postfix matches "PostFix".
  EXPECT_EQ(findProcessContains(ps, "postfix")->PID, 3);
  EXPECT_EQ(findProcessContains(ps, "qemu"), nullptr);
}

}  // namespace
}  // namespace tamro::discovery
