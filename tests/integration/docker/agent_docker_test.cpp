// The real agent binary against the private test Docker Engine (tests/docker) and a fake backend on
// 127.0.0.1: the Docker source, the disk breakdown and resource top's container names, with real
// containers, services, images and volumes made for each test (prefixed "dk-it-", removed
// afterwards). Skipped without a test engine.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "core/strings.h"
#include "integration/agent_process.h"
#include "support/fake_backend.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
using tamro::testing::AgentConfig;
using tamro::testing::AgentProcess;
using tamro::testing::FakeBackend;
using tamro::testing::TempDir;
using Json = nlohmann::json;

using tamro::testing::env;

// Returns a random number below 1000000 as decimal text. It keeps resource names distinct between
// runs on a shared engine, though two runs can still draw the same value.
std::string suffix() {
  std::random_device rd;
  return std::to_string(rd() % 1000000);
}

class AgentDocker : public ::testing::Test {
 protected:
  // The fixture skips without a test engine; otherwise it reads the socket and image to use from
  // the environment.
  void SetUp() override {
    TAMRO_SKIP_UNLESS_PEER(tamro::testing::missingTestEngine());
    sock_ = env("TAMRO_TEST_DOCKER_SOCKET");
    image_ = env("TAMRO_TEST_DOCKER_IMAGE");
  }
  void TearDown() override {
    // Everything this test made, newest first.
    for (auto it = cleanup_.rbegin(); it != cleanup_.rend(); ++it) docker(*it);
  }

  // The docker CLI on the test engine; the trimmed output, or a failure of the test.
  std::string docker(const std::vector<std::string>& args, bool mustSucceed = false) {
    // The -H option sends every command to the test engine instead of the default daemon.
    std::vector<std::string> all = {"-H", "unix://" + sock_};
    all.insert(all.end(), args.begin(), args.end());
    auto r = tamro::core::run_command(tamro::core::Context::background(), "docker", all,
                                      {tamro::core::Capture::StdoutOnly, 120s});
    // A failure is recorded only when mustSucceed is set, and with EXPECT, so the test goes on.
    // args[0] is read here, so args must not be empty.
    if (mustSucceed) {
      EXPECT_TRUE(r.ok()) << "docker " << args[0] << ": " << r.error_text << " " << r.output;
    }
    // The trimmed stdout is returned even when the command failed.
    return std::string(tamro::core::trim_space(r.output));
  }
  void removeLater(std::vector<std::string> args) { cleanup_.push_back(std::move(args)); }

  AgentConfig config(const std::string& url, const std::string& socket, const std::string& extra) {
    AgentConfig c;
    c.server_url = url;
    c.dir = dir_.path();
    // Both collectors share the one socket. Extra text is appended at the same indentation, so
    // callers can add further collectors.
    c.collectors_extra = "  docker:\n"
                         "    enabled: \"true\"\n"
                         "    socket: " + socket + "\n"
                         "  disk_storage_breakdown:\n"
                         "    enabled: \"true\"\n"
                         "    socket: " + socket + "\n" + extra;
    return c;
  }

  // One cycle; the checks the backend received, by name (the last of each name).
  std::map<std::string, Json> runOnce(const AgentConfig& cfg) {
    FakeBackend* backend = backend_.get();
    AgentProcess a;
    // The run gets one cycle, a fixed token and a 120-second limit; a nonzero exit records a
    // failure along with stderr.
    EXPECT_EQ(a.run({"-config", cfg.write(), "-once"},
                    tamro::testing::agent_environment({{"TAMRO_AGENT_TOKEN", "docker-test-token"}}), 120s),
              0)
        << a.stderr_text();
    // stderr is kept in log_ so later ASSERTs can print it.
    log_ = a.stderr_text();
    std::map<std::string, Json> out;
    for (const auto& r : backend->requests_to("/api/v1/ingest/checks")) {
      const Json body = Json::parse(r.body);
      // Bodies are walked in order, so a later check with the same name replaces an earlier one.
      for (const auto& c : body["checks"]) out[c["check_name"].get<std::string>()] = c;
    }
    return out;
  }

  std::string sock_, image_, log_;
  TempDir dir_;
  // Each fixture instance gets its own fake backend, so requests from other tests never mix in.
  std::unique_ptr<FakeBackend> backend_ = std::make_unique<FakeBackend>();
  std::vector<std::vector<std::string>> cleanup_;
};

TEST_F(AgentDocker, EngineImagesVolumesAndBreakdown) {
  const std::string id = suffix();
  // A volume with 100 KiB in it that no container uses any more.
  const std::string volume = "dk-it-vol-" + id;
  docker({"volume", "create", volume}, true);
  removeLater({"volume", "rm", "-f", volume});
  // dd writes 100 blocks of 1024 bytes (102400 bytes) into the volume. --rm removes the container
  // afterwards, leaving the volume unused.
  docker({"run", "--rm", "--network", "none", "-v", volume + ":/d", image_, "dd", "if=/dev/zero", "of=/d/f", "bs=1024",
          "count=100"},
         true);
  // An untagged image without containers.
  const std::string maker = "dk-it-maker-" + id;
  // Writing a marker gives the container a change to commit; commit prints the new image's ID.
  docker({"run", "--name", maker, "--network", "none", image_, "sh", "-c", "echo " + id + " > /marker"}, true);
  // Removal is registered before the commit, so the container is cleaned up even if a later step
  // fails.
  removeLater({"rm", "-f", maker});
  const std::string imageID = docker({"commit", maker}, true);
  // Once the container is gone, the committed image has no tag and no container using it.
  docker({"rm", "-f", maker}, true);
  removeLater({"rmi", "-f", imageID});

  auto checks = runOnce(config(backend_->url(), sock_, ""));
  ASSERT_TRUE(checks.count("docker_engine")) << log_;
  const Json& engine = checks["docker_engine"];
  EXPECT_EQ(engine["state"], "ok");
  // The expected engine facts come from the docker CLI at test time, not from fixed values.
  EXPECT_EQ(engine["evidence"]["server_version"], docker({"version", "--format", "{{.Server.Version}}"}));
  EXPECT_EQ(engine["evidence"]["api_version"], docker({"version", "--format", "{{.Server.APIVersion}}"}));
  EXPECT_EQ(engine["evidence"]["storage_driver"], docker({"info", "--format", "{{.Driver}}"}));
  // The test engine is a Swarm manager, so the local node state is "active".
  EXPECT_EQ(engine["evidence"]["swarm_local_node_state"], "active");

  const Json& images = checks["docker_unused_images"]["evidence"];
  bool listed = false;
  for (const auto& img : images["top_unused_images"]) listed |= img["id"] == imageID;
  EXPECT_TRUE(listed) << images.dump();
  EXPECT_GT(checks["docker_images_usage"]["evidence"]["images_reclaimable_bytes"].get<int64_t>(), 0);

  const Json& volumes = checks["docker_unused_volumes"]["evidence"];
  const Json* ours = nullptr;
  for (const auto& v : volumes["unused_volumes"])
    if (v["name"] == volume) ours = &v;
  ASSERT_TRUE(ours) << volumes.dump();
  // The volume must hold at least 102400 bytes, the size dd wrote above.
  EXPECT_GE((*ours)["size_bytes"].get<int64_t>(), 100 * 1024);
  EXPECT_EQ((*ours)["driver"], "local");

  const Json& breakdown = checks["disk_storage_breakdown"]["evidence"];
  EXPECT_GT(breakdown["docker_layers_size_bytes"].get<int64_t>(), 0);
  EXPECT_GE(breakdown["docker_volumes_reclaimable_bytes"].get<int64_t>(), 100 * 1024);
  // Index 1 of directories is required to be /var/log.
  EXPECT_EQ(breakdown["directories"][1]["path"], "/var/log");
}

// Busy processes in a plain container and in a Swarm task are named after them in resource top.
TEST_F(AgentDocker, ResourceTopNamesContainersAndTasks) {
  const std::string id = suffix();
  const std::string plain = "dk-it-yes-" + id, service = "dk-it-busy-" + id;
  // yes keeps a CPU busy so that the process ranks in resource top.
  docker({"run", "-d", "--name", plain, "--network", "none", image_, "sh", "-c", "yes >/dev/null"}, true);
  removeLater({"rm", "-f", plain});
  // Killed at once when removed: the shell as PID 1 would ignore SIGTERM for the whole grace period.
  docker({"service", "create", "-d", "--no-resolve-image", "--name", service, "--replicas", "1", "--stop-signal", "KILL", image_, "sh", "-c",
          "yes >/dev/null"},
         true);
  removeLater({"service", "rm", service});
  std::string taskContainer;
  // Polls up to 150 times at 200 ms (about 30 seconds) until the service's task container appears.
  for (int i = 0; i < 150 && taskContainer.empty(); ++i) {
    taskContainer = docker({"ps", "-q", "--filter", "label=com.docker.swarm.service.name=" + service});
    if (taskContainer.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(taskContainer.empty()) << "the service's task did not start";

  auto cfg = config(backend_->url(), sock_, "");
  cfg.resource_top = "true";
  auto checks = runOnce(cfg);
  ASSERT_TRUE(checks.count("resource_top_cpu")) << log_;
  const Json& ev = checks["resource_top_cpu"]["evidence"];
  const Json *inPlain = nullptr, *inTask = nullptr;
  for (const auto& p : ev["top_processes_cpu"]) {
    // value() with a default of "" lets entries that lack these keys be skipped without throwing.
    if (p.value("container_name", "") == plain) inPlain = &p;
    if (p.value("docker_service", "") == service) inTask = &p;
  }
  ASSERT_TRUE(inPlain) << ev.dump();
  EXPECT_EQ((*inPlain)["name"], "yes");
  // For a plain container, docker_swarm_task holds the container name itself.
  EXPECT_EQ((*inPlain)["docker_swarm_task"], plain);
  EXPECT_FALSE(inPlain->contains("docker_service"));
  ASSERT_TRUE(inTask) << ev.dump();
  EXPECT_EQ((*inTask)["name"], "yes");
  // The task's name starts with the service name followed by ".1." (replica slot 1); for a task,
  // container_name equals that name.
  EXPECT_TRUE((*inTask)["docker_swarm_task"].get<std::string>().starts_with(service + ".1.")) << inTask->dump();
  EXPECT_EQ((*inTask)["container_name"], (*inTask)["docker_swarm_task"]);
  bool aggregated = false;
  // The plain container must also appear in the per-container aggregate, not only in the
  // per-process list.
  for (const auto& c : ev["top_containers_cpu"]) aggregated |= c.value("container_name", "") == plain;
  EXPECT_TRUE(aggregated) << ev.dump();
}

// A socket that refuses connections: a critical engine check, no Docker keys in the breakdown, and
// the cycle completes.
TEST_F(AgentDocker, UnreachableEngine) {
  const std::string refusing = dir_.file("refusing.sock");
  // The socket is bound but never put into listen, so connections to its path are refused.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, refusing.c_str(), refusing.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  auto cfg = config(backend_->url(), refusing, "");
  cfg.resource_top = "true";
  auto checks = runOnce(cfg);
  ::close(fd);
  ASSERT_TRUE(checks.count("docker_engine")) << log_;
  EXPECT_EQ(checks["docker_engine"]["state"], "critical");
  // The output text is compared verbatim.
  EXPECT_EQ(checks["docker_engine"]["output"], "Docker API nao respondeu no socket configurado");
  EXPECT_FALSE(checks["docker_engine"]["evidence"].value("error", "").empty());
  EXPECT_EQ(checks.count("docker_images_usage"), 0u);
  EXPECT_FALSE(checks["disk_storage_breakdown"]["evidence"].contains("docker_layers_size_bytes"));
  EXPECT_TRUE(checks.count("resource_top_cpu"));
  // The cycle completes without the log event for a failed Docker check collection.
  EXPECT_EQ(log_.find("collect_docker_checks_failed"), std::string::npos);
}

}  // namespace
