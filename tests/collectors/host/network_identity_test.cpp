#include "collectors/host/network_identity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>
#include <string>
#include <vector>

#include "core/json.h"

namespace tamro::collectors {
namespace {

IPAddr ip(const char* text) {
  auto a = IPAddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IPAddr{});
}

ipCandidate cand(const char* iface, const char* address, bool ignored = false) {
  ipCandidate c;
  c.ifaceName = iface;
  c.ip = ip(address);
  c.family = c.ip.is_v4() ? "ipv4" : "ipv6";
  c.scope = classifyIPScope(c.ip);
  c.ignored = ignored;
  return c;
}

TEST(HostNetworkAddresses, TextForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"192.168.1.10", "192.168.1.10"},
      {"::ffff:10.1.2.3", "10.1.2.3"},  // IPv4-mapped becomes IPv4
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},  // the longer zero run is compressed
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"fe80::1", "fe80::1"},
      {"::", "::"},
      {"FD12:3456:789A::1", "fd12:3456:789a::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ip(c.in).text(), c.out) << c.in;
}

TEST(HostNetworkAddresses, Scopes) {
  struct Case {
    const char* address;
    const char* scope;
    bool priv;
  };
  const Case cases[] = {
      {"127.0.0.1", "loopback", false},      {"::1", "loopback", false},
      {"169.254.10.1", "link_local", false}, {"fe80::abcd", "link_local", false},
      {"10.0.0.1", "private", true},         {"172.16.0.1", "private", true},
      {"172.31.255.255", "private", true},   {"172.32.0.1", "global", false},
      {"172.15.0.1", "global", false},       {"192.168.0.1", "private", true},
      {"fd00::1", "private", true},          {"fc00::1", "private", true},
      {"203.0.113.7", "global", false},      {"2001:db8::1", "global", false},
      {"0.0.0.0", "unknown", false},         {"224.0.0.1", "unknown", false},
      {"255.255.255.255", "unknown", false}, {"ff02::1", "unknown", false},
      {"::", "unknown", false},              {"::ffff:192.168.1.1", "private", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyIPScope(ip(c.address)), c.scope) << c.address;
    EXPECT_EQ(isPrivateIP(ip(c.address)), c.priv) << c.address;
  }
}

TEST(HostNetworkSelection, ScoreTable) {
  struct Case {
    const char* address;
    int preferV4, preferV6;
  };
  const Case cases[] = {
      {"192.168.1.10", 70, 50}, {"203.0.113.7", 60, 40}, {"169.254.1.1", 45, 25},
      {"fd00::1", 40, 55},      {"2001:db8::1", 30, 45}, {"fe80::1", 15, 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidateScore(cand("eth0", c.address), true), c.preferV4) << c.address;
    EXPECT_EQ(candidateScore(cand("eth0", c.address), false), c.preferV6) << c.address;
    EXPECT_EQ(candidateScore(cand("eth0", c.address, true), true), c.preferV4 - 15) << c.address;
  }
}

TEST(HostNetworkSelection, BestCandidate) {
  std::vector<ipCandidate> cs = {cand("eth0", "192.168.1.10"), cand("eth1", "203.0.113.7")};
  EXPECT_EQ(bestCandidate(cs, true, false)->ifaceName, "eth0");  // 70 against 60

  std::vector<ipCandidate> tie = {cand("eth0", "10.0.0.1"), cand("eth1", "10.0.0.2")};
  EXPECT_EQ(bestCandidate(tie, true, false)->ifaceName, "eth0");

  std::vector<ipCandidate> v6 = {cand("eth0", "192.168.1.10"), cand("eth0", "fd00::1")};
  EXPECT_EQ(bestCandidate(v6, false, false)->ip.text(), "fd00::1");  // 55 against 50

  std::vector<ipCandidate> ignored = {cand("docker0", "172.17.0.1", true)};
  EXPECT_FALSE(bestCandidate(ignored, true, false));
  EXPECT_EQ(bestCandidate(ignored, true, true)->ifaceName, "docker0");
  EXPECT_FALSE(bestCandidate({}, true, true));

  std::vector<ipCandidate> perIface = {cand("eth0", "192.168.1.10"), cand("eth1", "fe80::1", true),
                                       cand("eth1", "203.0.113.9", true)};
  EXPECT_EQ(bestCandidateForInterface(perIface, "eth1", true)->ip.text(), "203.0.113.9");
  EXPECT_FALSE(bestCandidateForInterface(perIface, "eth2", true));
  EXPECT_EQ(findCandidateByIP(perIface, "fe80::1")->ifaceName, "eth1");
  EXPECT_FALSE(findCandidateByIP(perIface, "10.9.9.9"));
}

TEST(HostNetworkSelection, InterfaceIgnorePatterns) {
  const config::StringList patterns = {"  docker*  ", "", "veth?", "br-[0-9a-f]*", "[bad"};
  struct Case {
    const char* name;
    bool ignored;
  };
  const Case cases[] = {{"docker0", true}, {"veth1", true},   {"veth12", false}, {"br-1a2b", true},
                        {"eth0", false},   {"[bad", false},   {"xdocker0", false}};
  for (const auto& c : cases) EXPECT_EQ(interfaceIgnored(c.name, patterns), c.ignored) << c.name;
}

TEST(HostNetworkRoute, HostPort) {
  struct Case {
    const char* url;
    const char* hostPort;
  };
  const Case cases[] = {
      {"https://backend.example.com/api", "backend.example.com:443"},
      {"HTTPS://backend.example.com", "backend.example.com:443"},
      {"http://backend.example.com", "backend.example.com:80"},
      {"ftp://files.example.com", "files.example.com:80"},
      {"http://[2001:db8::1]:8080/x", "[2001:db8::1]:8080"},
      {"https://[2001:db8::1]", "[2001:db8::1]:443"},
      {"http://user:secret@10.1.2.3:9000/path?q=1", "10.1.2.3:9000"},
      {"http://127.0.0.1:8080", "127.0.0.1:8080"},
      {"http://host:", "host:80"},
      {"http://host:abc", ""},
      {"127.0.0.1:8080", ""},
      {"backend.example.com", ""},
      {"", ""},
      {"http:///path", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(routeHostPort(c.url), c.hostPort) << c.url;
}

TEST(HostNetworkRoute, LoopbackRouteNeedsNoTraffic) {
  // A connected UDP socket only asks the kernel for the route; towards 127.0.0.1 the source is
  // 127.0.0.1 itself.
  EXPECT_EQ(routeLocalAddress("127.0.0.1:9"), "127.0.0.1");
  std::vector<ipCandidate> cs = {cand("eth0", "192.168.1.10"), cand("lo-test", "127.0.0.1", true)};
  auto route = detectRouteIP(cs, "http://127.0.0.1:9");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->ifaceName, "lo-test");
  EXPECT_FALSE(detectRouteIP(cs, "not a url"));
}

TEST(HostNetworkSelection, PrimarySelectionOrder) {
  const std::vector<ipCandidate> cs = {cand("eth0", "192.168.1.10"), cand("eth1", "203.0.113.7"),
                                       cand("lo-test", "127.0.0.1", true)};
  config::IdentityConfig id;
  id.prefer_ipv4 = true;

  // Override with an address no interface has: taken as is, no interface.
  id.ip_override = " 198.51.100.4 ";
  auto n = selectNetwork(cs, "http://127.0.0.1:9", id);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->PrimaryIP, "198.51.100.4");
  EXPECT_EQ(n->PrimaryInterface, "");
  EXPECT_EQ(n->IPs.size(), 3u);

  id.ip_override = "203.0.113.7";
  n = selectNetwork(cs, "http://127.0.0.1:9", id);
  EXPECT_EQ(n->PrimaryInterface, "eth1");
  id.ip_override = "";

  // The detection interface wins over the route.
  id.ip_detection_interface = "eth1";
  n = selectNetwork(cs, "http://127.0.0.1:9", id);
  EXPECT_EQ(n->PrimaryIP, "203.0.113.7");

  // An interface without candidates (down or no address) falls through to the route, which is
  // taken even though its interface is ignored.
  id.ip_detection_interface = "eth9";
  n = selectNetwork(cs, "http://127.0.0.1:9", id);
  EXPECT_EQ(n->PrimaryIP, "127.0.0.1");
  EXPECT_EQ(n->PrimaryInterface, "lo-test");

  // No route candidate: scores.
  n = selectNetwork(cs, "backend-without-scheme", id);
  EXPECT_EQ(n->PrimaryIP, "192.168.1.10");
  EXPECT_EQ(n->PrimaryInterface, "eth0");

  // Only ignored candidates: still chosen.
  n = selectNetwork({cand("docker0", "172.17.0.1", true)}, "", id);
  EXPECT_EQ(n->PrimaryIP, "172.17.0.1");

  auto none = selectNetwork({}, "", id);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no non-loopback IP address found");

  id.ip_override = "10.0.0.5";
  auto overridden = selectNetwork({}, "", id);
  ASSERT_TRUE(overridden);
  EXPECT_EQ(overridden->PrimaryIP, "10.0.0.5");
}

// A hand-built interface list in getifaddrs' shape: links first (AF_PACKET), then addresses.
class IfaddrsBuilder {
 public:
  void link(const char* name, int index, unsigned flags) {
    auto& e = add(name, flags);
    auto& sll = lls_.emplace_back();
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = index;
    e.ifa_addr = reinterpret_cast<struct sockaddr*>(&sll);
  }
  void v4(const char* name, const char* address, unsigned flags) {
    auto& e = add(name, flags);
    auto& sin = v4s_.emplace_back();
    sin.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sin.sin_addr);
    e.ifa_addr = reinterpret_cast<struct sockaddr*>(&sin);
  }
  void v6(const char* name, const char* address, unsigned flags) {
    auto& e = add(name, flags);
    auto& sin6 = v6s_.emplace_back();
    sin6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &sin6.sin6_addr);
    e.ifa_addr = reinterpret_cast<struct sockaddr*>(&sin6);
  }
  const struct ifaddrs* list() {
    for (std::size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ifa_next = &entries_[i + 1];
    return entries_.empty() ? nullptr : &entries_.front();
  }

 private:
  struct ifaddrs& add(const char* name, unsigned flags) {
    auto& e = entries_.emplace_back();
    names_.emplace_back(name);
    e.ifa_name = names_.back().data();
    e.ifa_flags = flags;
    return e;
  }
  std::deque<struct ifaddrs> entries_;
  std::deque<std::string> names_;
  std::deque<struct sockaddr_ll> lls_;
  std::deque<struct sockaddr_in> v4s_;
  std::deque<struct sockaddr_in6> v6s_;
};

TEST(HostNetworkCandidates, InterfaceOrderFiltersAndFamilies) {
  const unsigned up = IFF_UP | IFF_RUNNING;
  IfaddrsBuilder b;
  b.link("lo", 1, up | IFF_LOOPBACK);
  b.link("eth1", 3, up);
  b.link("eth0", 2, up);
  b.link("eth2", 4, IFF_BROADCAST);  // down
  b.link("docker0", 5, up);
  b.v4("lo", "127.0.0.1", up | IFF_LOOPBACK);
  b.v4("eth1", "203.0.113.7", up);
  b.v4("eth0", "192.168.1.10", up);
  b.v4("eth0:1", "192.168.1.11", up);  // labelled alias of eth0
  b.v4("eth2", "10.0.0.2", IFF_BROADCAST);
  b.v4("docker0", "172.17.0.1", up);
  b.v6("lo", "::1", up | IFF_LOOPBACK);
  b.v6("eth0", "fe80::1", up);
  b.v6("eth0", "::ffff:10.9.8.7", up);  // IPv4-mapped
  b.v6("eth1", "2001:db8::7", up);

  auto cs = candidatesFromIfaddrs(b.list(), {"docker*"});
  std::vector<std::string> got;
  for (const auto& c : cs)
    got.push_back(c.ifaceName + " " + c.ip.text() + " " + c.family + " " + c.scope + (c.ignored ? " ignored" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "eth0 192.168.1.10 ipv4 private",
                     "eth0 192.168.1.11 ipv4 private",
                     "eth0 fe80::1 ipv6 link_local",
                     "eth0 10.9.8.7 ipv4 private",
                     "eth1 203.0.113.7 ipv4 global",
                     "eth1 2001:db8::7 ipv6 global",
                     "docker0 172.17.0.1 ipv4 private ignored",
                 }));
}

TEST(HostNetworkCandidates, RealHostDetection) {
  config::IdentityConfig id;
  id.prefer_ipv4 = true;
  id.ip_override = "192.0.2.77";
  auto n = detectNetwork("http://127.0.0.1:9", id);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->PrimaryIP, "192.0.2.77");
  for (const auto& a : n->IPs) {
    EXPECT_NE(a.Scope, "loopback") << a.Address;
    EXPECT_FALSE(a.Interface.empty());
  }
}

TEST(HostNetworkJson, RecordOrderAndOmitEmpty) {
  NetworkSnapshot n;
  n.PrimaryIP = "192.168.1.10";
  n.PrimaryInterface = "eth0";
  n.IPs.push_back(NetworkAddress{"eth0", "192.168.1.10", "ipv4", "private", false});
  n.IPs.push_back(NetworkAddress{"docker0", "172.17.0.1", "ipv4", "private", true});
  auto text = core::encode_json(to_json(n));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"primary_ip":"192.168.1.10","primary_interface":"eth0","ips":[)"
            R"({"interface":"eth0","address":"192.168.1.10","family":"ipv4","scope":"private"},)"
            R"({"interface":"docker0","address":"172.17.0.1","family":"ipv4","scope":"private","ignored_as_primary":true}]})");
  EXPECT_EQ(*core::encode_json(to_json(NetworkSnapshot{})), R"({"primary_ip":"","primary_interface":"","ips":null})");
}

}  // namespace
}  // namespace tamro::collectors
