// The real agent binary runs remediation tasks handed out by a fake backend on 127.0.0.1 against the
// private test engine (tests/docker): the Swarm save-node kills the busiest task container and the
// Swarm starts a new one, each protection refuses, the clean-up's dry run and controlled run prune
// only that engine and empty oversized container logs without following a planted link. Containers
// and services are made here (prefix "rm-it-") and removed afterwards. Skipped without a test engine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "integration/agent_process.h"
#include "integration/test_partition.h"
#include "support/fake_backend.h"

namespace {

using namespace std::chrono_literals;
using tamro::testing::AgentConfig;
using tamro::testing::AgentProcess;
using tamro::testing::env;
using tamro::testing::FakeBackend;
using tamro::testing::TempDir;
using OJson = nlohmann::ordered_json;

// Fixture that points every docker command at the private engine and names the test image by its
// ID. Each container and service it creates is recorded so TearDown removes it even after a failed
// assertion. docker() ignores failures there, so removing something a test already removed
// (rm-it-plain) is harmless.
class RemediationDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRO_SKIP_UNLESS_PEER(tamro::testing::missingTestEngine());
    socket_ = env("TAMRO_TEST_DOCKER_SOCKET");
    const auto image = env("TAMRO_TEST_DOCKER_IMAGE");
    const auto id = docker({"image", "inspect", "-f", "{{.Id}}", image});
    ASSERT_TRUE(id.ok()) << id.output;
    // image inspect prints the ID followed by a newline; keeping the text before the first newline
    // gives the bare ID used by run() and service().
    imageID_ = id.output.substr(0, id.output.find('\n'));
  }
  void TearDown() override {
    for (const auto& s : services_) docker({"service", "rm", s});
    for (const auto& c : containers_) docker({"rm", "-f", c});
  }

  tamro::core::CommandResult docker(std::vector<std::string> args) {
    args.insert(args.begin(), {"-H", "unix://" + socket_});
    return tamro::core::run_command(tamro::core::Context::background(), "docker", args,
                                    {tamro::core::Capture::StdoutOnly, 60s});
  }
  // The name is recorded before the command runs, so TearDown tries to remove it even if run
  // fails. run -d prints the full ID; its first 12 characters match the short IDs that docker ps
  // -q prints, so they compare with running().
  std::string run(const std::string& name, std::vector<std::string> cmd) {
    std::vector<std::string> args = {"run", "-d", "--name", name, imageID_};
    args.insert(args.end(), cmd.begin(), cmd.end());
    containers_.push_back(name);
    const auto r = docker(args);
    EXPECT_TRUE(r.ok()) << r.output;
    return r.output.substr(0, 12);
  }
  // Each task runs `yes >/dev/null`, so it keeps a CPU busy. --stop-signal KILL is part of the
  // service spec. The name is recorded only after creation succeeded, because ASSERT returns
  // before the push_back.
  void service(const std::string& name, std::vector<std::string> options) {
    std::vector<std::string> args = {"service",       "create", "--detach", "--no-resolve-image",
                                     "--stop-signal", "KILL",   "--name",   name};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {imageID_, "/bin/sh", "-c", "yes >/dev/null"});
    const auto r = docker(args);
    ASSERT_TRUE(r.ok()) << r.output;
    services_.push_back(name);
  }
  // The IDs of the service's running containers, once there are `n` (bounded wait).
  std::vector<std::string> running(const std::string& service, size_t n) {
    std::vector<std::string> ids;
    for (int i = 0; i < 300; ++i) {
      const auto r = docker({"ps", "-q", "--filter", "label=com.docker.swarm.service.name=" + service});
      ids.clear();
      // Reads 12 characters at each line start, then jumps past the next newline. For
      // "aaaaaaaaaaaa\nbbbbbbbbbbbb\n" (26 chars), at goes 0, 13, 26; 26+12 > 26 ends the loop, so
      // the trailing newline yields no empty ID.
      for (size_t at = 0; at + 12 <= r.output.size(); at = r.output.find('\n', at) + 1) {
        ids.push_back(r.output.substr(at, 12));
        if (r.output.find('\n', at) == std::string::npos) break;
      }
      if (ids.size() == n) return ids;
      std::this_thread::sleep_for(100ms);
    }
    return ids;
  }

  // One agent cycle with this remediation section; the backend hands out `tasks`.
  struct Outcome {
    std::vector<OJson> results, events;
    std::string log;
    double seconds = 0;
  };
  // A fresh TempDir and FakeBackend per call, so no state, request or spool carries over from one
  // cycle to the next.
  Outcome cycle(const std::string& remediation, const OJson& tasks) {
    TempDir dir;
    FakeBackend backend;
    // Every answer carries the tasks: only the task list reads an answer's body (no remote policy).
    backend.respond_default(200, OJson{{"tasks", tasks}}.dump());
    AgentConfig cfg;
    cfg.server_url = backend.url();
    cfg.dir = dir.path();
    cfg.remediation = remediation;
    // The engine every docker command of the agent goes to.
    cfg.collectors_extra = "  docker:\n    enabled: \"false\"\n    socket: " + socket_ + "\n";
    AgentProcess a;
    const auto t0 = std::chrono::steady_clock::now();
    // DOCKER_HOST as well: even a command without -H could only reach the private engine.
    EXPECT_EQ(
        a.run({"-config", cfg.write(), "-once"},
              tamro::testing::agent_environment({{"TAMRO_AGENT_TOKEN", "t"}, {"DOCKER_HOST", "unix://" + socket_}})),
        0)
        << a.stderr_text();
    Outcome out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The requests are read only after the agent exited, so every post of the cycle is already
    // recorded.
    for (const auto& r : backend.requests())
      if (r.path.ends_with("/remediation/results"))
        out.results.push_back(OJson::parse(r.body));
      else if (r.path == "/api/v1/ingest/actions")
        out.events.push_back(OJson::parse(r.body));
    out.log = a.stderr_text();
    return out;
  }

  std::string socket_, imageID_;
  std::vector<std::string> services_, containers_;
};

// Mode defaults to safe_auto; the approval case passes APPROVAL_REQUIRED instead.
OJson saveNodeTask(int id, const std::string& mode = "safe_auto") {
  return OJson{{"id", id},     {"action_id", "docker_swarm_save_node"},       {"action_name", "Salvar no"},
               {"mode", mode}, {"command_preview", "docker kill <offender>"}, {"timeout_seconds", 30}};
}

// The two-space indentation places these keys under the remediation section. Extra lines need four
// spaces to land under docker_swarm_save_node, as the cases below use.
std::string saveNodeSection(const std::string& extra = "") {
  return "  enabled: true\n"
         "  allowed_actions: [docker_swarm_save_node]\n"
         "  docker_swarm_save_node:\n"
         "    enabled: true\n"
         "    allow_kill_container: true\n"
         "    revalidate_after_seconds: 1\n" +
         extra;
}

TEST_F(RemediationDocker, SaveNodeProtectionsThenTheKillAndTheSwarmReschedules) {
  // Not a Swarm task: a plain busy container.
  run("rm-it-plain", {"/bin/sh", "-c", "yes >/dev/null"});
  // Expects the first refusal to name rm-it-plain as offender. The container is then removed so it
  // is gone before the service's tasks are started.
  auto o = cycle(saveNodeSection(), OJson::array({saveNodeTask(201)}));
  ASSERT_EQ(o.results.size(), 1u) << o.log;
  EXPECT_EQ(o.results[0]["reason"], "offender_is_not_swarm_task");
  EXPECT_EQ(o.results[0]["evidence"]["offender"]["container_name"], "rm-it-plain");
  docker({"rm", "-f", "rm-it-plain"});

  // One replica.
  service("rm-it-busy", {"--replicas", "1", "--container-label", "tier=db"});
  ASSERT_EQ(running("rm-it-busy", 1).size(), 1u);
  // With a single replica the kill is refused, and the evidence reports the replica count of 1.
  o = cycle(saveNodeSection(), OJson::array({saveNodeTask(202)}));
  ASSERT_EQ(o.results.size(), 1u) << o.log;
  EXPECT_EQ(o.results[0]["reason"], "service_replicas_below_policy");
  EXPECT_EQ(o.results[0]["evidence"]["offender"]["service_replicas"], 1);

  // Two replicas: each protection and the approval mode refuse; nothing is killed.
  ASSERT_TRUE(docker({"service", "scale", "--detach", "rm-it-busy=2"}).ok());
  // The two task IDs, compared again after the refusals to show both containers still run.
  const auto before = running("rm-it-busy", 2);
  ASSERT_EQ(before.size(), 2u);
  struct Case {
    std::string extra, mode, reason;
  };
  // Each case pairs the lines appended to the save-node section with the mode and the expected
  // refusal. A key alone and key=value both protect the tier=db label. tier=web protects nothing,
  // so with require_container_label_allow the refusal comes from the missing allow label.
  const std::vector<Case> cases = {
      {"", "APPROVAL_REQUIRED", "container_kill_not_allowed_by_policy"},
      {"    protected_container_names: [RM-IT-BUSY]\n", "safe_auto", "protected_container_name"},
      {"    protected_labels: [tier]\n", "safe_auto", "protected_container_label"},
      {"    protected_labels: [tier=db]\n", "safe_auto", "protected_container_label"},
      {"    protected_labels: [tier=web]\n    require_container_label_allow: true\n", "safe_auto",
       "container_missing_allow_label"},
  };
  // Task IDs count up from 203, one per case.
  int id = 203;
  for (const auto& c : cases) {
    o = cycle(saveNodeSection(c.extra), OJson::array({saveNodeTask(id++, c.mode)}));
    ASSERT_EQ(o.results.size(), 1u) << o.log;
    EXPECT_EQ(o.results[0]["status"], "blocked_policy") << c.reason;
    EXPECT_EQ(o.results[0]["reason"], c.reason);
    // A refused task posts no notify event.
    EXPECT_TRUE(o.events.empty());
  }
  EXPECT_EQ(running("rm-it-busy", 2), before);

  // No protection and safe_auto: this cycle performs the kill.
  o = cycle(saveNodeSection(), OJson::array({saveNodeTask(210)}));
  ASSERT_EQ(o.results.size(), 1u) << o.log;
  const auto& r = o.results[0];
  EXPECT_EQ(r["status"], "success") << r.dump();
  EXPECT_EQ(r["reason"], "docker_kill_executed");
  const std::string killed = r["evidence"]["offender"]["container_id"];
  EXPECT_TRUE(killed == before[0] || killed == before[1]) << killed;
  EXPECT_EQ(r["command_preview"], "docker kill " + killed);
  EXPECT_EQ(r["evidence"]["offender"]["swarm_service"], "rm-it-busy");
  EXPECT_EQ(r["evidence"]["offender"]["service_replicas"], 2);
  // One event with status running is posted for the kill.
  ASSERT_EQ(o.events.size(), 1u);
  EXPECT_EQ(o.events[0]["status"], "running");
  EXPECT_EQ(o.events[0]["notify_message"], "Encerrando container local suspeito " +
                                               r["evidence"]["offender"]["container_name"].get<std::string>() + ".");
  // The Swarm replaces the killed task with a new container.
  std::vector<std::string> after;
  // running() returns as soon as two containers exist, which may still include the killed one. The
  // outer loop repeats, up to 100 times at 200 ms, until the killed ID is gone.
  for (int i = 0; i < 100; ++i) {
    after = running("rm-it-busy", 2);
    if (after.size() == 2 && std::find(after.begin(), after.end(), killed) == after.end()) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(std::find(after.begin(), after.end(), killed), after.end());
  std::printf("save-node: %.2f s, results %s, events %s\n", o.seconds, OJson(o.results).dump().c_str(),
              OJson(o.events).dump().c_str());
}

TEST_F(RemediationDocker, CleanupPrunesThePrivateEngineAndTruncatesItsLogs) {
  tamro::testing::TestPartition part;
  // TestPartition gives a partition whose usage the test controls. fill(60) puts it above the
  // threshold_percent of 50 set below.
  if (!part.ok()) GTEST_SKIP() << "no tmpfs of its own (needs root)";
  part.fill(60);
  TempDir outside;
  const std::string precious = outside.file("precious.log");
  // 3 << 20 = 3 MiB, written outside the engine's directories, as the target of the planted link.
  tamro::testing::write_text_file(precious, std::string(3 << 20, 'p'));

  // A running container that keeps the test image in use and writes about 2 MiB of log; a stopped one.
  const auto keeper =
      run("rm-it-keeper", {"/bin/sh", "-c", "yes 0123456789abcdef | dd bs=1024 count=2048; sleep 3600"});
  const auto stopped = run("rm-it-stopped", {"/bin/true"});
  const auto root = docker({"info", "--format", "{{.DockerRootDir}}"});
  ASSERT_TRUE(root.ok());
  // The container's directory is DockerRootDir/containers/<full 64-character ID>; its log is
  // <ID>-json.log, the ID taken back from the end of dir.
  const std::string dir = root.output.substr(0, root.output.find('\n')) + "/containers/" +
                          docker({"inspect", "-f", "{{.Id}}", keeper}).output.substr(0, 64);
  const std::string log = dir + "/" + dir.substr(dir.size() - 64) + "-json.log";
  // Up to 10 s for the log to appear and pass 2 MiB.
  for (int i = 0; i < 100 && (!std::filesystem::exists(log) || std::filesystem::file_size(log) < (2u << 20)); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_GT(std::filesystem::file_size(log), 2u << 20);
  std::filesystem::create_symlink(precious, dir + "/planted.log");
  // Waits until the /bin/true container has exited, so it is a stopped container when the prune
  // runs.
  docker({"wait", stopped});

  // container_log_max_size_mb 1 puts the keeper's log, over 2 MiB, above the limit, while the
  // planted link points outside.
  const std::string section =
      "  enabled: true\n"
      "  allowed_actions: [docker_disk_cleanup_dry_run, docker_disk_cleanup_controlled]\n"
      "  docker_disk_cleanup:\n"
      "    enabled: true\n"
      "    partition: " +
      part.path() +
      "\n"
      "    threshold_percent: 50\n"
      "    revalidate_after_seconds: 1\n"
      "    container_log_max_size_mb: 1\n";
  const OJson dry{{"id", 301},
                  {"action_id", "docker_disk_cleanup_dry_run"},
                  {"action_name", "Limpeza"},
                  {"command_preview", "docker system df"},
                  {"timeout_seconds", 30}};
  auto o = cycle(section, OJson::array({dry}));
  ASSERT_EQ(o.results.size(), 1u) << o.log;
  EXPECT_EQ(o.results[0]["status"], "success") << o.results[0].dump();
  EXPECT_EQ(o.results[0]["reason"], "docker_disk_cleanup_dry_run_completed");
  EXPECT_NE(o.results[0]["stdout_summary"].get<std::string>().find("Images"), std::string::npos);
  // The dry run posts two events.
  EXPECT_EQ(o.events.size(), 2u);
  // The stopped container still exists after the dry run.
  EXPECT_TRUE(docker({"inspect", stopped}).ok());  // a dry run removes nothing
  std::printf("clean-up dry run: %.2f s, results %s, events %s\n", o.seconds, OJson(o.results).dump().c_str(),
              OJson(o.events).dump().c_str());

  const OJson controlled{{"id", 302},
                         {"action_id", "docker_disk_cleanup_controlled"},
                         {"action_name", "Limpeza"},
                         {"command_preview", "docker system prune -af"},
                         {"timeout_seconds", 60},
                         {"parameters", {{"delay_seconds", "5"}}}};
  o = cycle(section, OJson::array({controlled}));
  ASSERT_EQ(o.results.size(), 1u) << o.log;
  const auto& r = o.results[0];
  EXPECT_EQ(r["evidence"]["commands_executed"],
            OJson::array({"docker system prune -af", "docker builder prune -af", "truncate docker container logs"}));
  // The partition the test owns did not change: still above the threshold, nothing freed.
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["reason"], "disk_usage_still_above_threshold");
  // The test partition's usage did not change, so no gigabytes are reported as freed.
  EXPECT_EQ(r["evidence"]["freed_gb"], 0);
  EXPECT_EQ(r["evidence"]["partition"], part.path());
  EXPECT_FALSE(docker({"inspect", stopped}).ok());            // pruned
  EXPECT_TRUE(docker({"inspect", keeper}).ok());              // running: kept, with its image
  EXPECT_LT(std::filesystem::file_size(log), 1u << 20);       // emptied (the container may have written since)
  EXPECT_EQ(std::filesystem::file_size(precious), 3u << 20);  // the link's target is untouched
  ASSERT_EQ(o.events.size(), 2u);
  EXPECT_EQ(o.events[0]["notify_message"], "O Tamro vai iniciar limpeza controlada de Docker em 5 segundos.");
  std::printf("clean-up: %.2f s, results %s, events %s\n", o.seconds, OJson(o.results).dump().c_str(),
              OJson(o.events).dump().c_str());

  // Below its threshold the controlled run does nothing at all.
  part.fill(10);
  // A task with only id and action_id is enough for the below-threshold check.
  o = cycle(section, OJson::array({OJson{{"id", 303}, {"action_id", "docker_disk_cleanup_controlled"}}}));
  ASSERT_EQ(o.results.size(), 1u);
  EXPECT_EQ(o.results[0]["reason"], "disk_usage_already_below_threshold");
  // Below the threshold, no notify event is posted.
  EXPECT_TRUE(o.events.empty());
}

}  // namespace
