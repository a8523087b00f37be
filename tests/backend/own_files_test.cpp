// Files in the agent's own directories that someone else planted or that cannot end: the payload
// spool's replay, the policy cache and the state file read none of them, and none costs more than its
// bound in memory or time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "agent/runner.h"
#include "backend/spool.h"
#include "core/files.h"
#include "runtime/state_file.h"

namespace {

namespace fs = std::filesystem;
using tamro::core::Json;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/tamro-own-files-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string nested(size_t depth) {
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}

// One valid document of each kind, for the file an attack points at.
const std::string kSpoolItem = R"({"path":"/api/v1/ingest/checks","payload":{"agent_id":"x"},"created_at":"2026-06-14T04:19:24Z"})";
const std::string kPolicy = R"({"agent_id":"a","policy_version":7,"systemd":{"ignored_services":["cron"]}})";
const std::string kState = R"({"last_reset_failed_at":"2026-06-14T04:19:24Z"})";

// Each hostile shape, made at `path` inside `dir`; the outside target holds a valid document.
struct Hostile {
  std::string name;
  std::function<void(const std::string& dir, const std::string& path, const std::string& valid)> make;
};

const std::vector<Hostile>& hostile_cases() {
  static const std::vector<Hostile> cases = {
      {"symlink to a valid outside file",
       [](const std::string& dir, const std::string& path, const std::string& valid) {
         const std::string outside = dir + "/../" + fs::path(dir).filename().string() + "-outside.json";
         write(outside, valid);
         ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
       }},
      {"symlink to /etc/shadow",
       [](const std::string&, const std::string& path, const std::string&) {
         ASSERT_EQ(::symlink("/etc/shadow", path.c_str()), 0);
       }},
      {"fifo",
       [](const std::string&, const std::string& path, const std::string&) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }},
      {"character device",
       [](const std::string&, const std::string& path, const std::string&) {
         ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);  // /dev/zero
       }},
      {"file of another user",
       [](const std::string&, const std::string& path, const std::string& valid) {
         write(path, valid);
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       }},
      {"oversized file",
       [](const std::string&, const std::string& path, const std::string&) {
         // Sparse: the bound is checked before anything is read.
         const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, 64LL << 20), 0);
         ::close(fd);
       }},
      {"document nested 100000 deep",
       [](const std::string&, const std::string& path, const std::string&) {
         write(path, R"({"path":"/a","payload":{"a":)" + nested(100000) + "}}");
       }},
  };
  return cases;
}

void cleanup_outside(const std::string& dir) { fs::remove(dir + "-outside.json"); }

TEST(OwnFiles, SpoolReplaySkipsAndKeepsEveryHostileFile) {
  for (const auto& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string item = dir.path + "/1781410764000000000.json";
    c.make(dir.path, item, kSpoolItem);
    // A valid item after it is still delivered.
    write(dir.path + "/1781410765000000000.json", kSpoolItem);

    tamro::backend::Spool spool(dir.path);
    std::vector<std::string> sent;
    auto n = spool.Replay(tamro::core::Context::background(),
                          [&](const tamro::core::Context&, const std::string& path, const std::string&) -> tamro::core::Status {
                            sent.push_back(path);
                            return {};
                          },
                          tamro::core::Context::Clock::time_point::max());
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(sent.size(), 1u);
    struct stat st {};
    EXPECT_EQ(::lstat(item.c_str(), &st), 0) << "the hostile entry stays";
    cleanup_outside(dir.path);
  }
}

TEST(OwnFiles, StateFileAndPolicyCacheRefuseEveryHostileFile) {
  for (const auto& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string state = dir.path + "/systemd_health_state.json";
    c.make(dir.path, state, kState);
    auto loaded = tamro::runtime::Load(state);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().message().starts_with("read state " + state + ": ") ||
                loaded.error().message().starts_with("parse state " + state + ": "))
        << loaded.error().message();
    cleanup_outside(dir.path);

    TempDir cache_dir;
    tamro::agent::Runner r;
    r.policyCacheFile = cache_dir.path + "/policy-cache.json";
    c.make(cache_dir.path, r.policyCacheFile, kPolicy);
    EXPECT_FALSE(r.loadPolicyCache().has_value());
    cleanup_outside(cache_dir.path);
  }
}

TEST(OwnFiles, ValidFilesStillLoad) {
  TempDir dir;
  write(dir.path + "/state.json", kState);
  auto state = tamro::runtime::Load(dir.path + "/state.json");
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(state->last_reset_failed_at.rfc3339(), "2026-06-14T04:19:24Z");

  tamro::agent::Runner r;
  r.policyCacheFile = dir.path + "/policy-cache.json";
  write(r.policyCacheFile, kPolicy);
  auto p = r.loadPolicyCache();
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->policy_version, 7);
}

TEST(OwnFiles, SpoolDirOthersCanWriteIsReported) {
  TempDir dir;
  tamro::backend::Spool spool(dir.path + "/spool");
  EXPECT_TRUE(spool.CheckDir().has_value()) << "a missing directory is created 0700 later";
  ASSERT_TRUE(spool.Enqueue("/api/v1/agents/heartbeat", R"({"a":1})").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(spool.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(spool.CheckDir().has_value());

  ASSERT_EQ(::chmod(spool.dir().c_str(), 0777), 0);
  auto err = spool.CheckDir();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "spool dir " + spool.dir() + " is writable by other users (mode 0777)");
}

TEST(OwnFiles, SpoolRefusesToWriteAnItemItCouldNotReadBack) {
  TempDir dir;
  tamro::backend::Spool spool(dir.path);
  const std::string big(tamro::backend::Spool::kMaxItemBytes, 'x');
  auto r = spool.Enqueue("/api/v1/ingest/checks", R"({"big":")" + big + R"("})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "marshal spool item: larger than 16777216 bytes");
  EXPECT_TRUE(fs::is_empty(dir.path));
}

}  // namespace
