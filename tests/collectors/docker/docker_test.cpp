/*
 * Exercises the Docker collector through FakeEngine, which answers each API path with a recorded
 * document or a set error and records every path asked, so tests check the resulting checks and
 * the order of requests. A collection run goes ping, then /version and /info, then /system/df when
 * any collect switch is on. A missing socket file stops it before any request, and a failed ping
 * ends it with one critical engine check. dockerImageChecks and dockerVolumeChecks are driven
 * directly with hand-built records to pin thresholds, candidate selection and ordering. Container
 * metadata is tested from the recorded container list and from hand-made containers.
 */
#include "collectors/docker/docker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "collectors/docker/container_metadata.h"
#include "support/fake_engine.h"

namespace tamro::collectors {
namespace {

using core::Json;
using docker::dockerContainer;
using docker::dockerImage;
using docker::dockerVolume;
using testing::FakeEngine;

const core::Context kCtx = core::Context::background();
// One fixed instant serves both as the check time and as "now" for image ages: every checked_at
// must equal it, and age cut-offs are computed from kT.unix_seconds().
const core::Time kT = core::Time::from_unix_nano(1'797'000'000'000'000'000);
// 2^30 bytes, so thresholds given in GB are compared against byte sizes on this scale; for
// example, 15 * kGiB falls between a warning of 10 and a critical of 20.
constexpr int64_t kGiB = 1073741824;

// The docker entry as the configuration's defaults fill it.
config::CollectorRaw settings(const std::string& socket) {
  config::CollectorRaw s;
  s.enabled = "true";
  s.socket = socket;
  s.timeout_seconds = 10;
  s.collect_df = s.collect_images = s.collect_volumes = s.collect_containers = true;
  s.image_usage_warning_gb = 10;
  s.image_usage_critical_gb = 20;
  s.volume_usage_warning_gb = 20;
  s.volume_usage_critical_gb = 50;
  // The middle value, 168, is the age in hours that CreatedExactlyAtTheCutoff turns into a cut-off
  // 168 * 3600 seconds before kT; the other two flags are switched off later as enabled and
  // include_dangling.
  s.unused_images = {true, 168, true};
  s.unused_volumes.enabled = true;
  // This label reappears in the volume evidence under both cleanup_allowed_label and
  // allowed_cleanup_label.
  s.unused_volumes.allowed_cleanup_label = "tamro.cleanup=true";
  s.cleanup.dry_run = true;
  return s;
}

// Flattening to names keeps the order, so a single ASSERT_EQ checks both which checks were
// produced and their sequence.
std::vector<std::string> names(const std::vector<core::CheckResult>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) out.push_back(c.check_name);
  return out;
}

class DockerCollector : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so tmpl becomes the unique directory path; the ASSERT
    // stops the test if no directory could be made.
    char tmpl[] = "/tmp/tamro-dk-collector-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = dir_ + "/docker.sock";
    // A one-byte plain file at the socket path is enough for collectDocker to go on to ping. No
    // socket is ever opened, because every request goes to FakeEngine.
    std::ofstream(socket_).put('x');
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, socket_;
};

// The public CollectDocker entry takes no requester, and every mode other than the exact lowercase
// string "true" must yield no checks at all.
TEST_F(DockerCollector, OnlyWhenEnabledIsExactlyTrue) {
  for (const char* mode : {"", "false", "auto", "TRUE"}) {
    auto s = settings("/nonexistent/docker.sock");
    s.enabled = mode;
    EXPECT_TRUE(CollectDocker(kCtx, kT, s).empty()) << mode;
  }
}

TEST_F(DockerCollector, MissingSocketOrSilentEngineIsOneCheck) {
  FakeEngine engine = FakeEngine::recorded();
  auto missing = collectDocker(kCtx, kT, engine, settings(dir_ + "/none.sock"));
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].state, "warning");
  EXPECT_EQ(missing[0].output, "Docker socket nao encontrado");
  EXPECT_EQ(missing[0].evidence,
            Json({{"docker_api_ping", false}, {"resource", "docker"}, {"socket", dir_ + "/none.sock"}}));
  // The empty request log proves that a missing socket file is reported before even the ping is
  // sent.
  EXPECT_TRUE(engine.asked.empty());

  engine.pingError = "Couldn't connect to server";
  auto silent = collectDocker(kCtx, kT, engine, settings(socket_));
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0].source, "pexil-agent");
  EXPECT_EQ(silent[0].check_name, "docker_engine");
  EXPECT_EQ(silent[0].state, "critical");
  EXPECT_EQ(silent[0].output, "Docker API nao respondeu no socket configurado");
  EXPECT_EQ(silent[0].evidence["error"], "Couldn't connect to server");
  EXPECT_EQ(silent[0].evidence["docker_api_ping"], false);
  // After a failed ping, only /_ping appears in the log, so /version, /info and /system/df are
  // never requested.
  EXPECT_EQ(engine.asked, std::vector<std::string>{"/_ping"});
}

TEST_F(DockerCollector, RealEngineAnswers) {
  FakeEngine engine = FakeEngine::recorded();
  auto checks = collectDocker(kCtx, kT, engine, settings(socket_));
  // The order of requests is fixed: the ping first, then version and info, and disk usage last.
  EXPECT_EQ(engine.asked, (std::vector<std::string>{"/_ping", "/version", "/info", "/system/df"}));
  ASSERT_EQ(names(checks), (std::vector<std::string>{"docker_engine", "docker_images_usage", "docker_unused_images",
                                                     "docker_volumes_usage", "docker_unused_volumes"}));
  for (const auto& c : checks) EXPECT_EQ(c.checked_at, kT);
  const Json& e = checks[0].evidence;
  EXPECT_EQ(checks[0].state, "ok");
  EXPECT_EQ(checks[0].output, "Docker Engine API respondendo");
  // The engine evidence has 12 keys; only seven are checked by value here.
  EXPECT_EQ(e.size(), 12u);
  EXPECT_EQ(e["server_version"], "20.10.24+dfsg1");
  EXPECT_EQ(e["api_version"], "1.41");
  EXPECT_EQ(e["architecture"], "x86_64");
  EXPECT_EQ(e["storage_driver"], "overlay2");
  EXPECT_EQ(e["swarm_local_node_state"], "active");
  EXPECT_EQ(e["swarm_control_available"], true);
  EXPECT_EQ(e["docker_root_dir"], "/var/lib/docker");

  // The one image has containers; of the two volumes one is mounted by a container that never ran.
  EXPECT_EQ(checks[1].output, "Uso de imagens Docker em 1.9 MB");
  // Zero because the only image has containers, so none of its bytes count as reclaimable.
  EXPECT_EQ(checks[1].evidence["images_reclaimable_bytes"], 0);
  EXPECT_EQ(checks[1].evidence.size(), 12u);
  EXPECT_EQ(checks[2].evidence["unused_images_count"], 0);
  EXPECT_EQ(checks[2].evidence["top_unused_images"], Json::array());
  EXPECT_EQ(checks[3].evidence["local_volumes_count"], 2);
  // Mounted by a container is enough to count as used, even if that container never ran, so only
  // one of the two volumes is unused.
  EXPECT_EQ(checks[3].evidence["unused_volumes_count"], 1);
  EXPECT_EQ(checks[3].evidence.size(), 14u);
  EXPECT_EQ(checks[4].evidence.size(), 11u);
  ASSERT_EQ(checks[4].evidence["unused_volumes"].size(), 1u);
  // A volume with no labels reports null labels, and an unmounted one reports an empty
  // used_by_containers array, not an absent key.
  EXPECT_EQ(checks[4].evidence["unused_volumes"][0],
            Json({{"driver", "local"},
                  {"labels", nullptr},
                  {"mountpoint", "/var/lib/docker/volumes/dk-capture-unused/_data"},
                  {"name", "dk-capture-unused"},
                  {"size_bytes", 0},
                  {"size_human", "0 B"},
                  {"used_by_containers", Json::array()}}));
}

// A failed disk-usage request must not read as "ok, 0 B": the usage checks stay out of the cycle
// and the engine check carries the error. Failed /version and /info only empty their fields.
TEST_F(DockerCollector, FailedRequests) {
  FakeEngine engine = FakeEngine::recorded();
  engine.errors["/system/df"] = "context deadline exceeded";
  engine.errors["/version"] = "docker get /version returned 500 Internal Server Error: x";
  // The df request fails, so only the engine check comes back; it stays ok and carries the df
  // error, while the failed /version only empties api_version.
  auto checks = collectDocker(kCtx, kT, engine, settings(socket_));
  ASSERT_EQ(names(checks), std::vector<std::string>{"docker_engine"});
  EXPECT_EQ(checks[0].state, "ok");
  EXPECT_EQ(checks[0].evidence["error"], "context deadline exceeded");
  EXPECT_EQ(checks[0].evidence["api_version"], "");
  // server_version is still filled even though /version failed, so it is also taken from /info;
  // the next run shows the reverse.
  EXPECT_EQ(checks[0].evidence["server_version"], "20.10.24+dfsg1");

  engine.errors.clear();
  engine.docs["/info"] = Json{{"ServerVersion", 7}};  // mistyped: the whole record is dropped
  checks = collectDocker(kCtx, kT, engine, settings(socket_));
  ASSERT_EQ(checks.size(), 5u);
  EXPECT_EQ(checks[0].evidence["server_version"], "20.10.24+dfsg1");  // from /version
  // The /info record was rejected, so every field read from it, such as storage_driver, is empty
  // while /version still supplies server_version.
  EXPECT_EQ(checks[0].evidence["storage_driver"], "");
  // With df succeeding again, no error key is set.
  EXPECT_FALSE(checks[0].evidence.contains("error"));

  // Without any collect switch there is no df request and no usage check.
  auto s = settings(socket_);
  s.collect_df = s.collect_images = s.collect_volumes = s.collect_containers = false;
  // The log is cleared so that the comparison below covers only this run's requests.
  engine.asked.clear();
  EXPECT_EQ(names(collectDocker(kCtx, kT, engine, s)), std::vector<std::string>{"docker_engine"});
  EXPECT_EQ(engine.asked, (std::vector<std::string>{"/_ping", "/version", "/info"}));
}

// Image thresholds apply only once the host disk reaches 80%. At 79.9%, 30 GiB is ok; at 80%, it
// passes the critical threshold of 20. At 95%, 15 GiB lies between 10 and 20 and gives warning. In
// the last row, with the critical threshold at 0 (not positive), usage checks only the warning
// threshold, and 1.5 GiB meets a warning of 1.5 exactly. Reclaim meets its threshold of 0 and
// turns critical.
TEST(DockerSeverity, ThresholdsOnlyWhenTheHostDiskIsFull) {
  struct Case {
    int64_t bytes;
    double hostPct;
    double warn, crit;
    const char* usage;
    const char* reclaim;
  };
  const Case cases[] = {
      {30 * kGiB, 79.9, 10, 20, "ok", "ok"},
      {30 * kGiB, 80, 10, 20, "critical", "critical"},
      {15 * kGiB, 95, 10, 20, "warning", "warning"},
      {5 * kGiB, 95, 10, 20, "ok", "ok"},
      {0, 95, 10, 20, "ok", "ok"},
      // Reclaim thresholds are not tested for being positive: any reclaimable space is critical.
      {0, 95, 0, 0, "ok", "critical"},
      {int64_t(1.5 * kGiB), 85, 1.5, 0, "warning", "critical"},
  };
  config::CollectorRaw s = settings("");
  for (const auto& c : cases) {
    s.image_usage_warning_gb = c.warn;
    s.image_usage_critical_gb = c.crit;
    std::vector<dockerImage> images;
    // No image is added for 0 bytes, so those rows test an empty image list; the zero container
    // count makes any added image reclaimable.
    if (c.bytes) images.push_back(dockerImage{"sha256:a", {"a:1"}, c.bytes, 0, 0, 0, 0});
    auto checks = dockerImageChecks(kT, images, c.hostPct, s, kT);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].state, c.usage) << c.bytes << " at " << c.hostPct;
    EXPECT_EQ(checks[1].state, c.reclaim) << c.bytes << " at " << c.hostPct;
  }
}

TEST(DockerImages, CandidatesAndReclaimableSpace) {
  const int64_t now = kT.unix_seconds();
  std::vector<dockerImage> images;
  // 25 old unused images of growing size, then special cases.
  for (int i = 1; i <= 25; ++i)
    images.push_back(dockerImage{"sha256:" + std::to_string(i), {"old:" + std::to_string(i)}, i * 1000, now - 200 * 3600, 0, 0, 0});
  // Its third field is 0 but 2048 sits in the last field, and the totals below include 2048, so
  // this record's size comes from that field.
  images.push_back(dockerImage{"sha256:virtual", {"<none>:<none>"}, 0, now, 0, 0, 2048});  // dangling, recent
  images.push_back(dockerImage{"sha256:recent", {"new:1"}, 5000, now - 3600, 0, 0, 0});    // recent, tagged
  // The fifth field, 2, is the container count that makes this image in use and keeps its 70000
  // bytes out of every reclaimable figure.
  images.push_back(dockerImage{"sha256:used", {"web:1"}, 70000, 0, 2, 0, 0});              // in use
  auto s = settings("");
  auto checks = dockerImageChecks(kT, images, 50, s, kT);
  ASSERT_EQ(checks.size(), 2u);
  const int64_t old = 325 * 1000;
  EXPECT_EQ(checks[0].evidence["images_total_count"], 28);
  EXPECT_EQ(checks[0].evidence["images_size_bytes"], old + 2048 + 5000 + 70000);
  // Reclaimable bytes cover every image not in use, whatever its age, so the recent tagged 5000
  // counts here even though it is no candidate.
  EXPECT_EQ(checks[0].evidence["images_reclaimable_bytes"], old + 2048 + 5000);
  const Json& u = checks[1].evidence;
  EXPECT_EQ(u.size(), 10u);
  // The count covers only candidates: images past the age cut-off, plus dangling ones while
  // include_dangling is on. The recent tagged image is excluded.
  EXPECT_EQ(u["unused_images_count"], 26);  // the 25 old ones and the dangling one
  EXPECT_EQ(u["unused_images_size_bytes"], old + 2048 + 5000);
  // (325000 + 2048 + 5000) / 1024 = 324.27, shown with one decimal as 324.3 KB. The size total
  // covers all images not in use, not just the counted candidates.
  EXPECT_EQ(checks[1].output, "Imagens Docker nao usadas podem liberar 324.3 KB");
  // The list is capped at 10 and sorted largest first, so it runs from sha256:25 (25000 bytes,
  // 24.4 KB) down to sha256:16.
  ASSERT_EQ(u["top_unused_images"].size(), 10u);
  EXPECT_EQ(u["top_unused_images"][0],
            Json({{"created_at", core::Time::from_unix_nano((now - 200 * 3600) * 1'000'000'000).rfc3339()},
                  {"id", "sha256:25"},
                  {"size_bytes", 25000},
                  {"size_human", "24.4 KB"},
                  {"tag", "old:25"}}));
  EXPECT_EQ(u["top_unused_images"][9]["id"], "sha256:16");
  // created_at is formatted from whole seconds in RFC 3339 with a Z suffix.
  EXPECT_TRUE(u["top_unused_images"][0]["created_at"].get<std::string>().ends_with(":00Z"));

  // Without dangling images the recent untagged one is no candidate; with the switch off no check.
  s.unused_images.include_dangling = false;
  // The dangling image is recent, so it was a candidate only through include_dangling; turning
  // that off leaves the 25 old ones.
  EXPECT_EQ(dockerImageChecks(kT, images, 50, s, kT)[1].evidence["unused_images_count"], 25);
  s.unused_images.enabled = false;
  // With unused images disabled, only the usage check remains.
  EXPECT_EQ(dockerImageChecks(kT, images, 50, s, kT).size(), 1u);
}

// An unused image exactly at the age cut-off is old enough; one second younger is not.
TEST(DockerImages, CreatedExactlyAtTheCutoff) {
  const int64_t cutoff = kT.unix_seconds() - 168 * 3600;
  auto s = settings("");
  s.unused_images.include_dangling = false;
  // An image created at or before the cut-off counts as old; one created a second later does not.
  const std::pair<int64_t, int> cases[] = {{cutoff - 1, 1}, {cutoff, 1}, {cutoff + 1, 0}};
  for (const auto& [created, count] : cases) {
    const std::vector<dockerImage> images = {dockerImage{"sha256:edge", {"edge:1"}, 1000, created, 0, 0, 0}};
    const auto checks = dockerImageChecks(kT, images, 50, s, kT);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[1].evidence["unused_images_count"], count) << created - cutoff;
    EXPECT_EQ(checks[1].evidence["top_unused_images"].size(), size_t(count)) << created - cutoff;
    // The size stays 1000 in all three cases, because it counts every image not in use, candidate
    // or not.
    EXPECT_EQ(checks[1].evidence["unused_images_size_bytes"], 1000) << created - cutoff;
  }
}

TEST(DockerImages, TagsAndDangling) {
  EXPECT_TRUE(isDanglingImage(dockerImage{"sha256:x", {}, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(isDanglingImage(dockerImage{"sha256:x", {"a:1", "<none>:<none>"}, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(isDanglingImage(dockerImage{"sha256:x", {"a:1"}, 0, 0, 0, 0, 0}));
  EXPECT_EQ(firstImageTag(dockerImage{"sha256:x", {"", "<none>:<none>", "b:2"}, 0, 0, 0, 0, 0}), "b:2");
  EXPECT_EQ(firstImageTag(dockerImage{"sha256:x", {"<none>:<none>"}, 0, 0, 0, 0, 0}), "<none>:<none>");
  EXPECT_EQ(firstImageTag(dockerImage{"sha256:x", {}, 0, 0, 0, 0, 0}), "sha256:x");
}

// Use is decided only by container mounts of type "volume" whose name matches. "data" is used
// through an exited container; "bound" has only a bind mount and so counts as unused. The unnamed
// volume mount matches nothing. The first usage field (1 for "cache") does not make a volume used.
TEST(DockerVolumes, InUseByAnyContainerMountOfTypeVolume) {
  std::vector<dockerVolume> volumes = {
      dockerVolume{"data", "local", "/v/data", Json{{"b", "2"}, {"a", "1"}}, "", {0, 3 * kGiB}},
      dockerVolume{"cache", "local", "/v/cache", nullptr, "", {1, 2 * kGiB}},
      dockerVolume{"bound", "local", "/v/bound", nullptr, "", {0, kGiB}},
  };
  std::vector<dockerContainer> containers = {
      dockerContainer{"c1", {"/old"}, "x", "exited", "", nullptr, {{"volume", "data", "/v/data"}}},
      dockerContainer{"c2", {"/b"}, "x", "running", "", nullptr, {{"bind", "bound", "/v/bound"}, {"volume", "", ""}}},
  };
  auto s = settings("");
  auto checks = dockerVolumeChecks(kT, volumes, containers, 81, s);
  ASSERT_EQ(checks.size(), 2u);
  // The three volumes total 6 GiB, below the 20 GB warning even with the host disk at 81%.
  EXPECT_EQ(checks[0].state, "ok");  // 6 GiB below 20
  EXPECT_EQ(checks[0].output, "Uso de volumes Docker em 6.0 GB");
  EXPECT_EQ(checks[0].evidence["unused_volumes_count"], 2);
  EXPECT_EQ(checks[0].evidence["cleanup_allowed_label"], "tamro.cleanup=true");
  // The unused total is cache plus bound: 2 + 1 = 3 GiB.
  EXPECT_EQ(checks[1].output, "Volumes Docker nao usados somam 3.0 GB");
  EXPECT_EQ(checks[1].state, "ok");
  EXPECT_EQ(checks[1].evidence["allowed_cleanup_label"], "tamro.cleanup=true");
  EXPECT_EQ(checks[1].evidence["require_label_for_auto_cleanup"], true);
  ASSERT_EQ(checks[1].evidence["unused_volumes"].size(), 2u);
  EXPECT_EQ(checks[1].evidence["unused_volumes"][0]["name"], "cache");
  // Unused volumes are listed in the order of the volume list, not the order of the mounts.
  EXPECT_EQ(checks[1].evidence["unused_volumes"][1]["name"], "bound");

  s.volume_usage_warning_gb = 2;
  // The unused check applies the volume thresholds to the unused total: 3 GiB meets a warning of
  // 2.
  EXPECT_EQ(dockerVolumeChecks(kT, volumes, containers, 81, s)[1].state, "warning");
  s.unused_volumes.enabled = false;
  // With unused volumes disabled, only the usage check remains, even for empty inputs.
  EXPECT_EQ(dockerVolumeChecks(kT, {}, {}, 81, s).size(), 1u);
}

// Several volumes in use, named by the containers in no particular order: every one is found.
TEST(DockerVolumes, ManyInUseInEngineOrder) {
  std::vector<dockerVolume> volumes;
  for (const char* name : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"})
    volumes.push_back(dockerVolume{name, "local", std::string("/v/") + name, nullptr, "", {0, kGiB}});
  std::vector<dockerContainer> containers = {
      dockerContainer{"c1", {"/a"}, "x", "running", "", nullptr, {{"volume", "golf", ""}, {"volume", "echo", ""}}},
      dockerContainer{"c2", {"/b"}, "x", "exited", "", nullptr, {{"volume", "delta", ""}}},
      dockerContainer{"c3", {"/c"}, "x", "running", "", nullptr, {{"volume", "bravo", ""}, {"volume", "alpha", ""}}},
  };
  // Containers name golf, echo, delta, bravo and alpha across several mounts. Every one must be
  // matched, leaving only charlie and foxtrot, still in volume order.
  const auto checks = dockerVolumeChecks(kT, volumes, containers, 50, settings(""));
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].evidence["unused_volumes_count"], 2);
  const auto& unused = checks[1].evidence["unused_volumes"];
  ASSERT_EQ(unused.size(), 2u);
  EXPECT_EQ(unused[0]["name"], "charlie");
  EXPECT_EQ(unused[1]["name"], "foxtrot");
}

TEST(DockerContainerMetadata, NamesServicesAndTasks) {
  FakeEngine engine = FakeEngine::recorded();
  auto meta = containerMetadata(kCtx, engine);
  // Each container is keyed both by its full ID and by its 12-character prefix.
  ASSERT_EQ(meta.size(), 4u);  // two containers, each under its full and short ID
  const auto& task = meta.at("9d0aae40da0942f52de1db0dc0da20748562f99a285b2ecf2af19477db5420ee");
  // For a swarm task, Service is the part of the task name before the first dot; Task repeats the
  // name.
  EXPECT_EQ(task.Name, "dk-capture-svc.1.79bv7h4tlkan3hoq3hevs4eua");
  EXPECT_EQ(task.Service, "dk-capture-svc");
  EXPECT_EQ(task.Task, "dk-capture-svc.1.79bv7h4tlkan3hoq3hevs4eua");
  const auto& plain = meta.at("7652df4214cd");
  EXPECT_EQ(plain.Name, "dk-capture-c");
  EXPECT_EQ(plain.Service, "");
  // For a plain container, Service is empty and Task falls back to the container name.
  EXPECT_EQ(plain.Task, "dk-capture-c");

  // No name: the ID; a short or blank ID.
  meta = containerMetadata(std::vector<dockerContainer>{{" abc ", {}, "", "", "", nullptr, {}}, {"  ", {"/x"}, "", "", "", nullptr, {}}});
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta.at("abc").Name, " abc ");

  engine.errors["/containers/json?all=1"] = "refused";
  // A failed container listing yields an empty map, not an error.
  EXPECT_TRUE(containerMetadata(kCtx, engine).empty());

  config::CollectorRaw top, dockerEntry;
  dockerEntry.socket = "/nonexistent/docker.sock";
  top.collect_docker_containers = true;
  // With the Docker socket absent, resolving metadata yields nothing even though container
  // collection is switched on.
  EXPECT_TRUE(resolveDockerContainerMetadata(kCtx, top, dockerEntry).empty());
}

}  // namespace
}  // namespace tamro::collectors
