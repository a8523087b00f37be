/*
 * Tests the libvirt collector in two layers. First the virsh table parsers, parseVirshDomains and
 * countVirshTableRows, run on literal text. Then CollectLibvirt runs through a fixture whose run
 * hook answers systemctl is-active from the active_ map and passes virsh calls to the real virsh,
 * pointed at libvirt's test driver loaded from a host XML file. Tests compare check names, states
 * and outputs, the evidence shared by all checks and the count samples. They also cover configured
 * socket paths, a virsh that cannot connect and a deadline already spent.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "collectors/virt/virt.h"
#include "support/scratch.h"

namespace tamro::collectors {
namespace {

using core::Json;
const core::Context kCtx = core::Context::background();
const core::Time kT = core::Time::from_unix_nano(1'797'000'000'000'000'000);
// Host description read by libvirt's test driver; through virsh it yields 4 domains (2 running, 1
// shut off), 3 pools and 2 networks.
const std::string kNode = std::string(TAMRO_TEST_DATA) + "/virt/libvirt/host.xml";

TEST(Virsh, ParsesDomainsAndTables) {
  struct Case {
    std::string text;
    int64_t total, running, shutoff, rows;
  };
  for (const auto& c : std::vector<Case>{
           {" Id   Name    State\n------------------------\n 1    web     running\n -    old     shut off\n\n", 2, 1, 1,
            3},
           {"", 0, 0, 0, 0},
           {"\n\n", 0, 0, 0, 0},
           // Each parser skips only its own table's header: "Id" rows count as table rows, "Name" rows as domains.
           // Two fields are no domain; "in shutdown" is neither running nor shut off.
           {" 3 gamma\n 4 x in shutdown\n 5 y shut  off\n", 2, 0, 1, 3},
           {" Name State Autostart\n---\n pool1 active no\n pool2 inactive yes\n", 3, 0, 0, 2},
       }) {
    // In the first case, the domain parser skips the header and the dashes, and "1 web running"
    // and "- old shut off" give total 2, running 1 and shutoff 1. The row counter keeps the "Id"
    // header line as well, giving 3 rows.
    const auto d = parseVirshDomains(c.text);
    EXPECT_EQ(d.total, c.total) << c.text;
    EXPECT_EQ(d.running, c.running) << c.text;
    EXPECT_EQ(d.shutoff, c.shutoff) << c.text;
    EXPECT_EQ(countVirshTableRows(c.text), c.rows) << c.text;
  }
}

// systemctl answers from a table; virsh is the real one on libvirt's test driver.
class Libvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.enabled = "true";
    s_.use_virsh = true;
    // The run hook asserts that this becomes a 5-second timeout on every command.
    s_.command_timeout_seconds = 5;
    host_.root = dir_.path();
    // Every command must ask for stdout only. virsh runs for real through env, so
    // LIBVIRT_DEFAULT_URI selects the test driver, and uri_ is read at call time, so a test may
    // change it before collecting.
    host_.run = [this](const core::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                       const core::CommandOptions& o) {
      EXPECT_EQ(o.timeout, std::chrono::seconds(5));
      EXPECT_EQ(o.capture, core::Capture::StdoutOnly);
      if (program == "virsh") {
        std::vector<std::string> env = {"LIBVIRT_DEFAULT_URI=test://" + uri_, "virsh"};
        env.insert(env.end(), args.begin(), args.end());
        return core::run_command(ctx, "env", env, o);
      }
      EXPECT_EQ(program, "systemctl");
      // args[0] is "is-active" and args[1] is the unit. Units missing from active_ answer
      // inactive, and any answer other than active carries exit code 3 and an error.
      const auto it = active_.find(args.at(1));
      core::CommandResult r;
      r.output = it == active_.end() ? "inactive\n" : it->second + "\n";
      if (r.output != "active\n") {
        r.exit_code = 3;
        r.error_text = "exit status 3";
        r.error = core::Error(r.error_text);
      }
      return r;
    };
  }

  // Returns the first check with that name; an absent name fails the test and yields an empty
  // CheckResult so the caller can go on.
  core::CheckResult checkNamed(const VirtReport& r, const std::string& name) {
    for (const auto& c : r.checks)
      if (c.check_name == name) return c;
    ADD_FAILURE() << "no check " << name;
    return {};
  }

  testing::TempDir dir_{"tamro-libvirt"};
  config::CollectorRaw s_;
  VirtHost host_;
  std::string uri_ = kNode;
  std::map<std::string, std::string> active_;
};

// Among the daemon units only virtqemud is active. libvirtd is probed first, as commands_used
// shows, but it is absent from active_, so the check names virtqemud. The socket is created under
// root, but it is reported with its host path.
TEST_F(Libvirt, CountsFromRealVirsh) {
  active_["virtqemud.service"] = "active";
  active_["virtlogd.service"] = "active";
  std::filesystem::create_directories(dir_.file("var/run/libvirt"));
  testing::write_text_file(dir_.file("var/run/libvirt/libvirt-sock"), "");

  auto r = CollectLibvirt(kCtx, kT, s_, host_);
  ASSERT_TRUE(r);
  std::vector<std::string> got;
  for (const auto& c : r->checks) {
    EXPECT_EQ(c.source, "pexil-agent");
    EXPECT_EQ(c.checked_at, kT);
    got.push_back(c.check_name + "|" + c.state + "|" + c.output);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "libvirt_daemon_active|ok|Daemon libvirt (virtqemud) ativo",
                     "libvirt_socket_available|ok|Socket libvirt encontrado em /var/run/libvirt/libvirt-sock",
                     "libvirt_domains_health|ok|Dominios libvirt: 4 total, 2 em execucao",
                     "libvirt_storage_pools_health|ok|Storage pools libvirt: 3",
                     "libvirt_networks_health|ok|Redes libvirt: 2",
                 }));
  EXPECT_EQ(r->checks[0].evidence.dump(),
            R"({"resource":"libvirt","service":"virtqemud","active":true,"socket":"/var/run/libvirt/libvirt-sock",)"
            R"("domains_total":4,"domains_running":2,"domains_shutoff":1,"storage_pools":3,"networks":2,)"
            R"("commands_used":["systemctl is-active libvirtd.service","systemctl is-active virtqemud.service",)"
            R"("virsh list --all","virsh nodeinfo","virsh pool-list --all","virsh net-list --all"],"partial":false})");
  // All five checks carry the same evidence object.
  for (const auto& c : r->checks) EXPECT_EQ(c.evidence, r->checks[0].evidence);
  std::vector<std::string> samples;
  for (const auto& s : r->samples) {
    EXPECT_EQ(s.labels.dump(), R"({"resource":"libvirt"})");
    EXPECT_EQ(s.unit, "count");
    samples.push_back(s.name + "=" + std::to_string(int(s.value)));
  }
  EXPECT_EQ(samples, (std::vector<std::string>{"libvirt_domains_total=4", "libvirt_domains_running=2",
                                               "libvirt_domains_shutoff=1", "libvirt_storage_pools_total=3",
                                               "libvirt_networks_total=2"}));
}

// No unit is active, so the daemon check warns. socket_paths are looked up under root, and only
// /b.sock exists.
TEST_F(Libvirt, ConfiguredSocketsAndNoDaemon) {
  testing::write_text_file(dir_.file("b.sock"), "");
  s_.socket_paths = {"/a.sock", "/b.sock"};
  s_.use_virsh = false;
  auto r = CollectLibvirt(kCtx, kT, s_, host_);
  EXPECT_EQ(checkNamed(*r, "libvirt_daemon_active").output, "Nenhum daemon libvirt (libvirtd/virtqemud) ativo");
  EXPECT_EQ(checkNamed(*r, "libvirt_daemon_active").state, "warning");
  EXPECT_EQ(checkNamed(*r, "libvirt_socket_available").output, "Socket libvirt encontrado em /b.sock");
  // Without virsh: zero counts, not partial; the four daemon probes all recorded.
  const auto& ev = r->checks[0].evidence;
  // Four daemon probes and no virsh commands.
  EXPECT_EQ(ev["commands_used"].size(), 4u);
  EXPECT_EQ(ev["partial"], false);
  EXPECT_EQ(checkNamed(*r, "libvirt_domains_health").output, "Dominios libvirt: 0 total, 0 em execucao");

  s_.socket_paths = {"/a.sock"};
  // With only the missing path configured, no socket is reported.
  EXPECT_EQ(checkNamed(*CollectLibvirt(kCtx, kT, s_, host_), "libvirt_socket_available").output,
            "Nenhum socket libvirt encontrado");
}

TEST_F(Libvirt, FailingVirshMakesItPartial) {
  uri_ = dir_.file("missing.xml");  // every virsh call fails to connect
  auto r = CollectLibvirt(kCtx, kT, s_, host_);
  const auto c = checkNamed(*r, "libvirt_domains_health");
  EXPECT_EQ(c.state, "degraded");
  EXPECT_EQ(c.output, "Coleta parcial de dominios libvirt (virsh falhou ou expirou)");
  EXPECT_EQ(c.evidence["partial"], true);
  EXPECT_EQ(c.evidence["domains_total"], 0);
  // The four daemon probes plus four virsh calls that each failed; the counts stay at zero and the
  // check degrades.
  EXPECT_EQ(c.evidence["commands_used"].size(), 8u);
}

TEST_F(Libvirt, SpentDeadlineSkipsVirshAndIsPartial) {
  // A 1 ns timeout plus a 1 ms sleep ensure the deadline has passed before collecting.
  auto [ctx, cancel] = core::Context::with_timeout(kCtx, std::chrono::nanoseconds(1));
  ::usleep(1000);
  auto r = CollectLibvirt(ctx, kT, s_, host_);
  cancel();
  const auto c = checkNamed(*r, "libvirt_domains_health");
  EXPECT_EQ(c.state, "degraded");
  EXPECT_EQ(c.evidence["commands_used"].size(), 4u);  // the daemon probes only
}

}  // namespace
}  // namespace tamro::collectors
