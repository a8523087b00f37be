#include "discovery/host_probes.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/http.h"
#include "core/process.h"
#include "discovery/guarded_transport.h"
#include "support/fake_backend.h"
#include "support/raw_http_server.h"

namespace tamro::discovery {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

const core::Context kCtx = core::Context::background();

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/tamro-discovery-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel, std::ios::binary) << content;
  }
  void mkdir(const std::string& rel) const { fs::create_directories(root_ + "/" + rel); }

 private:
  std::string root_;
};

TEST(ListProcesses, ReadsCommAndCommandLineOfEveryProcessDirectory) {
  TempTree proc;
  proc.write("1/comm", "systemd\n");
  proc.write("1/cmdline", std::string("/sbin/init\0splash\0", 18));
  proc.write("2/comm", "kthreadd\n");
  proc.write("2/cmdline", "");  // a kernel thread
  proc.write("10/comm", "  redis-server \n");
  proc.write("10/cmdline", std::string("redis-server\0*:6379\0\0", 21));
  proc.mkdir("300");  // exited between the listing and the read: no comm
  proc.write("self/comm", "bash\n");
  proc.write("42", "not a process directory");
  proc.write("7/comm", "big\n");
  proc.write("7/cmdline", "x" + std::string(100'000, 'y'));

  auto list = listProcesses(proc.root());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 4u);
  // In name order.
  EXPECT_EQ((*list)[0], (processInfo{1, "systemd", "/sbin/init splash"}));
  EXPECT_EQ((*list)[1], (processInfo{10, "redis-server", "redis-server *:6379"}));
  EXPECT_EQ((*list)[2], (processInfo{2, "kthreadd", ""}));
  EXPECT_EQ((*list)[3].Name, "big");
  EXPECT_EQ((*list)[3].Cmdline.size(), kMaxCmdlineBytes);

  EXPECT_FALSE(listProcesses(proc.root() + "/missing"));
}

TEST(ListProcesses, FindsThisProcessInTheRealProc) {
  auto list = listProcesses();
  ASSERT_TRUE(list) << list.error().message();
  const auto self = std::find_if(list->begin(), list->end(), [](const processInfo& p) { return p.PID == ::getpid(); });
  ASSERT_NE(self, list->end());
  EXPECT_EQ(self->Name, "tamro_unit_test");  // comm holds at most 15 characters
  EXPECT_NE(self->Cmdline.find("tamro_unit_tests"), std::string::npos);
}

TEST(SystemdUnits, ParsesTheListing) {
  const std::string out =
      "nginx.service loaded active running A high performance web server\n"
      "postgresql@15-main.service loaded failed failed PostgreSQL Cluster 15-main\n"
      "short line\n"
      "\n"
      "redis-server.service loaded inactive dead Advanced key-value store\n";
  EXPECT_EQ(*parseSystemdUnits(out), (std::vector<unitInfo>{{"nginx.service", "active", "running"},
                                                           {"postgresql@15-main.service", "failed", "failed"},
                                                           {"redis-server.service", "inactive", "dead"}}));
  // A line longer than the reader takes fails the listing: the scan then has no units at all.
  const std::string tooLong = "a.service loaded active running x\n" + std::string(70'000, 'z') + "\nb.service l a r\n";
  EXPECT_FALSE(parseSystemdUnits(tooLong));
  const std::string head = "a.service loaded active running ";  // a line of exactly the limit is read
  EXPECT_TRUE(parseSystemdUnits(head + std::string(kMaxListingLine - head.size(), 'x') + "\n"));
  EXPECT_FALSE(parseSystemdUnits(head + std::string(kMaxListingLine - head.size() + 1, 'x') + "\n"));
  EXPECT_FALSE(parseListeningPorts("tcp LISTEN 0 5 0.0.0.0:80 0.0.0.0:*\n" + std::string(70'000, 'z')));
}

TEST(SystemdUnits, AHostWithoutSystemdListsNothing) {
  // This machine's systemctl finds no system manager and exits non-zero.
  if (!core::look_path("systemctl")) GTEST_SKIP() << "no systemctl";
  if (::access("/run/systemd/system", F_OK) == 0) GTEST_SKIP() << "systemd is running here";
  EXPECT_FALSE(listSystemdUnits(kCtx));
}

TEST(ParsePort, AddressForms) {
  const std::vector<std::pair<std::string, int64_t>> good = {
      {"0.0.0.0:5432", 5432}, {"127.0.0.53%lo:53", 53}, {"*:80", 80}, {"[::]:22", 22}, {"[::1]:6379", 6379},
      {"[fe80::1%eth0]:8006", 8006}, {"::ffff:127.0.0.1:25", 25}};
  for (const auto& [address, port] : good) {
    auto p = parsePort(address);
    ASSERT_TRUE(p) << address << ": " << p.error().message();
    EXPECT_EQ(*p, port) << address;
  }
  for (const std::string address : {"0.0.0.0:*", "[::]", "[::]:", "[::1", "[::1]x22", "nocolon", "1.2.3.4:http"})
    EXPECT_FALSE(parsePort(address)) << address;
  EXPECT_EQ(parsePort("nocolon").error().message(), "missing port in \"nocolon\"");
}

TEST(ListeningPorts, ParsesTheListing) {
  const std::string out =
      "udp UNCONN 0 0 127.0.0.53%lo:53 0.0.0.0:*\n"
      "tcp LISTEN 0 4096 [::]:22 [::]:* users:((\"sshd\",pid=812,fd=4))\n"
      "tcp LISTEN 0 511 0.0.0.0:80 0.0.0.0:* users:((\"nginx\",pid=900,fd=6),(\"nginx\",pid=901,fd=6)) extra words\n"
      "tcp LISTEN 0 511 [::]:80 [::]:*\n"
      "tcp LISTEN 0 5 *:* 0.0.0.0:*\n"
      "garbage\n";
  EXPECT_EQ(*parseListeningPorts(out),
            (std::vector<portInfo>{{53, ""},
                                   {22, "users:((\"sshd\",pid=812,fd=4))"},
                                   {80, "users:((\"nginx\",pid=900,fd=6),(\"nginx\",pid=901,fd=6)) extra words"},
                                   {80, ""}}));
}

TEST(KernelModules, ReadsTheFirstFieldOfEveryLine) {
  TempTree t;
  t.write("modules",
          "kvm_intel 372736 0 - Live 0x0000000000000000\n"
          "kvm 1101824 1 kvm_intel, Live 0x0000000000000000\n"
          "\n"
          "nf_tables 290816 0 - Live 0x0000000000000000\n");
  auto m = listKernelModules(t.root() + "/modules");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, (Strings{"kvm_intel", "kvm", "nf_tables"}));
  EXPECT_FALSE(listKernelModules(t.root() + "/missing"));
}

// Status pages on a loopback server: redirects, refusals, large bodies.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok", 301); });
    server_.Get("/relative", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ok", 307); });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    server_.Get("/nolocation", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
    server_.Get("/away", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://192.0.2.10/nginx_status", 302);
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      tamro::testing::stream_body(res, 200, size_t{64} << 20);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ProbeTest, Outcomes) {
  struct Case {
    std::string path;
    int status;
    bool reachable;
  };
  const std::vector<Case> cases = {
      {"/ok", 200, true},         {"/moved", 200, true},        {"/relative", 200, true},
      {"/missing", 404, false},   {"/nolocation", 302, true},   {"/loop", 0, false},
      {"/big", 200, true},        {"/away", 302, false},
  };
  testing::GuardedTransport guard;
  for (const auto& c : cases) {
    const auto p = probeHTTPEndpoint(kCtx, url(c.path), guard);
    EXPECT_EQ(p, (endpointProbe{url(c.path), c.status, c.reachable})) << c.path;
  }
  // The redirect to another machine was never requested.
  EXPECT_TRUE(guard.allLoopback()) << ::testing::PrintToString(guard.urls());
  // The default client gives the same answers.
  EXPECT_EQ(probeHTTPEndpoint(kCtx, url("/moved")), (endpointProbe{url("/moved"), 200, true}));
  EXPECT_EQ(probeHTTPEndpoint(kCtx, url("/away")), (endpointProbe{url("/away"), 302, false}));
}

TEST(Probe, RefusedOrUnusableURLIsUnreachable) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(tamro::testing::closed_port()) + "/nginx_status";
  EXPECT_EQ(probeHTTPEndpoint(kCtx, refused), (endpointProbe{refused, 0, false}));
  for (const std::string bad : {"", "not a url", "ftp://127.0.0.1/x", "http://[::1/x"})
    EXPECT_EQ(probeHTTPEndpoint(kCtx, bad), (endpointProbe{bad, 0, false})) << bad;
}

// A machine other than this one cannot answer here: a transport of recorded answers stands in for
// it, to show which redirects a configured endpoint may take.
TEST(Probe, RedirectsStayOnTheConfiguredOriginOrLoopback) {
  struct Recorded final : core::HttpTransport {
    std::map<std::string, std::pair<int, std::string>> answers;  // URL → status, redirect target
    Strings asked;
    core::Result<core::HttpResponse> get(const core::Context&, const std::string& url,
                                         const core::HttpBodyLimits&) override {
      asked.push_back(url);
      auto it = answers.find(url);
      if (it == answers.end()) return core::fail("unexpected request " + url);
      core::HttpResponse r{it->second.first, "", ""};
      r.redirect_url = it->second.second;
      return r;
    }
    core::Result<core::HttpResponse> post(const core::Context&, const std::string&, std::string_view,
                                          const core::HttpBodyLimits&) override {
      return core::fail("no posts");
    }
  } t;
  t.answers["http://lb.example:8404/stats"] = {301, "http://lb.example:8404/stats/"};
  t.answers["http://lb.example:8404/stats/"] = {200, ""};
  t.answers["http://lb.example/other"] = {302, "http://lb.example:8080/other"};
  t.answers["http://lb.example/https"] = {302, "https://lb.example/https"};
  EXPECT_EQ(probeHTTPEndpoint(kCtx, "http://lb.example:8404/stats", t),
            (endpointProbe{"http://lb.example:8404/stats", 200, true}));
  // Another port or scheme is another peer.
  EXPECT_EQ(probeHTTPEndpoint(kCtx, "http://lb.example/other", t), (endpointProbe{"http://lb.example/other", 302, false}));
  EXPECT_EQ(probeHTTPEndpoint(kCtx, "http://lb.example/https", t), (endpointProbe{"http://lb.example/https", 302, false}));
  EXPECT_EQ(t.asked, (Strings{"http://lb.example:8404/stats", "http://lb.example:8404/stats/", "http://lb.example/other",
                              "http://lb.example/https"}));
}

TEST(DockerInfo, DecodesTheSwarmState) {
  struct Case {
    std::string body;
    bool manager;
  };
  const std::vector<Case> cases = {
      {R"({"Swarm":{"LocalNodeState":"inactive","ControlAvailable":false}})", false},
      {R"({"Swarm":{"LocalNodeState":"Active","ControlAvailable":false}})", true},
      {R"({"Swarm":{"LocalNodeState":"pending","ControlAvailable":true}})", true},
      {R"({"ID":"x","Swarm":null})", false},
      {R"({})", false},
      // Keys not read here are not checked.
      {R"({"Swarm":{"LocalNodeState":"active","NodeID":7,"NodeAddr":{}}})", true},
  };
  for (const auto& c : cases) {
    auto info = decodeDockerInfo(*core::parse_json(c.body));
    ASSERT_TRUE(info) << c.body << ": " << info.error().message();
    EXPECT_EQ(info->Manager, c.manager) << c.body;
  }
  for (const std::string bad : {R"({"Swarm":{"LocalNodeState":1}})", R"({"Swarm":{"ControlAvailable":"yes"}})",
                                R"({"Swarm":[]})", "[]"})
    EXPECT_FALSE(decodeDockerInfo(*core::parse_json(bad))) << bad;
}

TEST(DockerInfo, AsksTheEngineAtTheGivenSocket) {
  TempTree t;
  const std::string ok = t.root() + "/ok.sock", failing = t.root() + "/fail.sock";
  const std::string body = R"({"Swarm":{"LocalNodeState":"active","ControlAvailable":true}})";
  tamro::testing::RawHttpServer engine(ok, tamro::testing::RawHttpServer::fixed(
                                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body));
  tamro::testing::RawHttpServer broken(failing, tamro::testing::RawHttpServer::fixed(
                                             "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\noops!"));
  auto info = inspectDockerInfo(kCtx, ok);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->Manager);
  ASSERT_EQ(engine.requests().size(), 1u);
  EXPECT_TRUE(engine.requests()[0].starts_with("GET /info HTTP/1.1\r\n")) << engine.requests()[0];

  auto status = inspectDockerInfo(kCtx, failing);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "docker info status 500");
  EXPECT_FALSE(inspectDockerInfo(kCtx, t.root() + "/absent.sock"));
  // Not JSON.
  tamro::testing::RawHttpServer html(t.root() + "/html.sock",
                              tamro::testing::RawHttpServer::fixed("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n<html>"));
  EXPECT_FALSE(inspectDockerInfo(kCtx, t.root() + "/html.sock"));
}

}  // namespace
}  // namespace tamro::discovery
