/*
 * Tests default gateway detection from a fixture route table, the parser that turns ping output
 * into latency, loss and jitter, and CollectGatewayPing. That function picks a manual target or
 * the route-table gateway and runs whatever ping is found on PATH. The probe tests point PATH at
 * the test bin directory, so their results follow that script's behavior. A ping that cannot run,
 * or that fails, is reported as 100% loss rather than an error; only a missing default gateway
 * makes the collection fail.
 */
#include "collectors/host/gateway_ping.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "collectors/host/host_test_support.h"

namespace tamro::collectors {
namespace {

using testing::fixturePaths;
using testing::hostData;

TEST(HostGatewayRoute, DefaultGatewayFromRouteTable) {
  // The first default route wins: 0101A8C0 is 192.168.1.1 in little-endian order.
  auto gw = DetectDefaultGateway(fixturePaths());
  ASSERT_TRUE(gw) << gw.error().message();
  EXPECT_EQ(*gw, "192.168.1.1");

  // Only a default route without a gateway: none.
  auto none = DetectDefaultGateway(fixturePaths("proc-sparse"));
  // proc-sparse has only a gateway-less default route, which does not count as a default gateway.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "default gateway not found");

  HostPaths missing;
  missing.proc_root = hostData("does-not-exist");
  auto err = DetectDefaultGateway(missing);
  ASSERT_FALSE(err);
  // The open failure is wrapped with "open net route: " and names the full route file path under
  // proc_root.
  EXPECT_EQ(err.error().message(),
            "open net route: open " + hostData("does-not-exist") + "/net/route: no such file or directory");
}

TEST(HostGatewayPingParse, Outputs) {
  struct Case {
    const char* name;
    const char* output;
    double latency, loss, jitter;
  };
  // Latency is the mean of the reply times: (0.5 + 1.5 + 1 + 1 + 1) / 5 = 1.0. Jitter is the mean
  // absolute difference between consecutive replies: (1 + 0.5 + 0 + 0) / 4 = 0.375, not ping's own
  // mdev of 0.316.
  const Case cases[] = {
      {"all replies",
       "PING 10.0.0.1 (10.0.0.1) 56(84) bytes of data.\n"
       "64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=0.500 ms\n"
       "64 bytes from 10.0.0.1: icmp_seq=2 ttl=64 time=1.500 ms\n"
       "64 bytes from 10.0.0.1: icmp_seq=3 ttl=64 time=1.000 ms\n"
       "64 bytes from 10.0.0.1: icmp_seq=4 ttl=64 time=1.000 ms\n"
       "64 bytes from 10.0.0.1: icmp_seq=5 ttl=64 time=1.000 ms\n\n"
       "--- 10.0.0.1 ping statistics ---\n"
       "5 packets transmitted, 5 received, 0% packet loss, time 4006ms\n"
       "rtt min/avg/max/mdev = 0.500/1.000/1.500/0.316 ms\n",
       1.0, 0, 0.375},
      {"partial loss",
       "64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=1.0 ms\n"
       "64 bytes from 10.0.0.1: icmp_seq=2 ttl=64 time=3.0 ms\n"
       "64 bytes from 10.0.0.1: icmp_seq=4 ttl=64 time=2.0 ms\n"
       "64 bytes from 10.0.0.1: icmp_seq=5 ttl=64 time=2.0 ms\n"
       "5 packets transmitted, 4 received, 20% packet loss, time 4006ms\n",
       2.0, 20, 1.0},
      {"every reply lost",
       "PING 10.0.0.1 (10.0.0.1) 56(84) bytes of data.\n\n"
       "--- 10.0.0.1 ping statistics ---\n"
       "5 packets transmitted, 0 received, 100% packet loss, time 4100ms\n",
       0, 100, 0},
      {"one reply", "64 bytes: time=7 ms\n1 packets transmitted, 1 received, 0% packet loss\n", 7, 0, 0},
      {"no summary", "64 bytes: time=2.5ms\n", 2.5, 100, 0},
      {"unparsable time skipped", "time=1.2.3 ms\ntime=4 ms\n0% packet loss\n", 4, 0, 0},
  };
  for (const auto& c : cases) {
    GatewayPingInfo info = parseGatewayPingOutput("10.0.0.1", c.output);
    EXPECT_EQ(info.Target, "10.0.0.1") << c.name;
    EXPECT_DOUBLE_EQ(info.LatencyMs, c.latency) << c.name;
    EXPECT_DOUBLE_EQ(info.LossPercent, c.loss) << c.name;
    EXPECT_DOUBLE_EQ(info.JitterMs, c.jitter) << c.name;
  }
}

// Every probe below runs with PATH holding only the stand-in ping, which refuses any target that
// is not a loopback address: whatever the target, nothing leaves the machine.
class HostGatewayPingProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The probe tests depend on the executable ping in the test bin directory; the ScopedPath
    // holds PATH on that directory until TearDown releases it.
    ASSERT_EQ(::access((testing::fakeBinDir() + "/ping").c_str(), X_OK), 0) << "stand-in ping missing";
    path_ = std::make_unique<testing::ScopedPath>(testing::fakeBinDir());
  }
  void TearDown() override { path_.reset(); }

  // A manual-target configuration, whose target CollectGatewayPing uses instead of the route
  // table.
  static config::CollectorRaw manual(const std::string& target) {
    config::CollectorRaw cfg;
    cfg.enabled = "true";
    cfg.target_mode = "manual";
    cfg.target_ip = target;
    return cfg;
  }

  std::unique_ptr<testing::ScopedPath> path_;
};

TEST_F(HostGatewayPingProbe, ManualLoopbackTarget) {
  auto info = CollectGatewayPing(core::Context::background(), manual("127.0.0.1"), fixturePaths());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Target, "127.0.0.1");
  // The stand-in answers 0.045, 0.052, 0.038, 0.061, 0.049 ms.
  EXPECT_NEAR(info->LatencyMs, 0.049, 1e-12);
  EXPECT_EQ(info->LossPercent, 0);
  EXPECT_NEAR(info->JitterMs, (0.007 + 0.014 + 0.023 + 0.012) / 4, 1e-12);
}

TEST_F(HostGatewayPingProbe, FailingPingMeansFullLoss) {
  // The stand-in refuses (exit 2) a target outside loopback, as a real ping fails without replies.
  auto info = CollectGatewayPing(core::Context::background(), manual("192.0.2.10"), fixturePaths());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Target, "192.0.2.10");
  EXPECT_EQ(info->LossPercent, 100);
  EXPECT_EQ(info->LatencyMs, 0);
  EXPECT_EQ(info->JitterMs, 0);
}

TEST_F(HostGatewayPingProbe, DefaultGatewayTarget) {
  struct Case {
    const char* enabled;
    const char* mode;
    const char* target;
  };
  // Anything short of enabled "true" + manual + a target falls back to the route table.
  const Case cases[] = {{"auto", "manual", "127.0.0.1"}, {"true", "gateway", "127.0.0.1"}, {"true", "manual", ""},
                        {"", "", ""}};
  for (const auto& c : cases) {
    config::CollectorRaw cfg;
    cfg.enabled = c.enabled;
    cfg.target_mode = c.mode;
    cfg.target_ip = c.target;
    auto info = CollectGatewayPing(core::Context::background(), cfg, fixturePaths());
    ASSERT_TRUE(info);
    // Every row falls back to the first default gateway in the fixture route table.
    EXPECT_EQ(info->Target, "192.168.1.1") << c.enabled << "/" << c.mode;
    EXPECT_EQ(info->LossPercent, 100);  // refused by the stand-in
  }
}

TEST_F(HostGatewayPingProbe, NoGatewayNoResult) {
  auto info = CollectGatewayPing(core::Context::background(), config::CollectorRaw{}, fixturePaths("proc-sparse"));
  ASSERT_FALSE(info);
  // With no usable target, the route-table error is returned unchanged.
  EXPECT_EQ(info.error().message(), "default gateway not found");
}

TEST_F(HostGatewayPingProbe, OptionLikeTargetIsNotAnOption) {
  auto info = CollectGatewayPing(core::Context::background(), manual("-f"), fixturePaths());
  ASSERT_TRUE(info);
  // "-f" is kept as the target, and the probe fails as a refused host would, with 100% loss.
  EXPECT_EQ(info->Target, "-f");
  EXPECT_EQ(info->LossPercent, 100);
}

TEST_F(HostGatewayPingProbe, MissingPingMeansFullLoss) {
  // PATH now points at a directory without ping; failing to start ping still gives a result, with
  // 100% loss.
  testing::ScopedPath empty("/nonexistent-dir-for-tests");
  auto info = CollectGatewayPing(core::Context::background(), manual("127.0.0.1"), fixturePaths());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->LossPercent, 100);
}

}  // namespace
}  // namespace tamro::collectors
