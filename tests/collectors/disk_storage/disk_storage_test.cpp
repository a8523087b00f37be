/*
 * Tests the disk-storage breakdown collector, which turns root filesystem usage into one check and
 * adds evidence from the Docker engine's /system/df, journalctl --disk-usage and du over
 * configured directories. The fixture injects all three sources: a usage function, a command
 * runner that records each command line and returns canned output, and an engine factory that
 * returns a copy of a recorded fake engine. It also checks the standalone parser for journalctl's
 * usage sentence, including the inputs it must reject.
 */
#include "collectors/disk_storage/disk_storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/fake_engine.h"

namespace tamro::collectors {
namespace {

using core::Json;
using testing::FakeEngine;

const core::Context kCtx = core::Context::background();
const core::Time kT = core::Time::from_unix_nano(1'797'000'000'000'000'000);

class DiskBreakdown : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tamro-dk-disk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A regular file stands in for the socket; the collector only asks the engine when a file
    // exists at the socket path.
    std::ofstream(dir_ + "/docker.sock").put('x');
    s_.enabled = "true";
    s_.socket = dir_ + "/docker.sock";
    opts_.usagePercent = [this](const std::string& path) -> core::Result<double> {
      EXPECT_EQ(path, "/");
      // A negative usage_ makes the root usage unreadable.
      if (usage_ < 0) return core::fail("statfs /: permission denied");
      return usage_;
    };
    opts_.runCommand = [this](const core::Context&, const std::string& program, const std::vector<std::string>& args,
                              const core::CommandOptions& o) {
      // Every command is expected to run with a ten-second timeout.
      EXPECT_EQ(o.timeout, std::chrono::seconds(10));
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      commands_.push_back(line);
      core::CommandResult r;
      if (program == "journalctl") {
        EXPECT_EQ(o.capture, core::Capture::Combined);
        r.output = journal_;
      } else {
        EXPECT_EQ(o.capture, core::Capture::StdoutOnly);
        // This path gives du output and a failing exit, so the size must be left out even though a
        // number was printed.
        if (args.back() == dir_ + "/unreadable") {
          r.output = "4096\t" + args.back() + "\n";
          r.exit_code = 1;
          r.error_text = "exit status 1";
          r.error = core::Error(r.error_text);
        } else {
          r.output = "123456\t" + args.back() + "\n";
        }
      }
      return r;
    };
    opts_.engine = [this](const std::string& socket) -> std::unique_ptr<docker::Requester> {
      EXPECT_EQ(socket, s_.socket);
      // Copies engine_ when called, so documents and errors set on engine_ before collect() are
      // what the collector sees.
      return std::make_unique<FakeEngine>(engine_);
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  core::CheckResult collect() {
    auto checks = CollectDiskStorageBreakdown(kCtx, kT, s_, opts_);
    // Each run must produce exactly one check; on failure an empty check keeps the test going.
    EXPECT_EQ(checks.size(), 1u);
    return checks.empty() ? core::CheckResult{} : checks[0];
  }

  std::string dir_;
  config::CollectorRaw s_;
  DiskStorageOptions opts_;
  double usage_ = 50;
  std::string journal_ = "Archived and active journals take up 1.5G in the file system.\n";
  FakeEngine engine_ = FakeEngine::recorded();
  std::vector<std::string> commands_;
};

TEST_F(DiskBreakdown, StateFollowsRootUsage) {
  struct Case {
    double usage;
    const char* state;
    const char* output;
  };
  const Case cases[] = {
      {84.9, "ok", "Uso de disco raiz dentro do esperado"},
      {85, "warning", "Uso de disco raiz elevado"},
      {89.9, "warning", "Uso de disco raiz elevado"},
      {90, "critical", "Uso de disco raiz critico"},
      // An unreadable root is no "ok": a warning that says why, and no usage figure.
      {-1, "warning", "Uso de disco raiz nao pode ser lido: statfs /: permission denied"},
  };
  for (const auto& c : cases) {
    usage_ = c.usage;
    auto check = collect();
    EXPECT_EQ(check.check_name, "disk_storage_breakdown");
    EXPECT_EQ(check.source, "pexil-agent");
    EXPECT_EQ(check.state, c.state) << c.usage;
    EXPECT_EQ(check.output, c.output) << c.usage;
    EXPECT_EQ(check.evidence.contains("root_usage_percent"), c.usage >= 0);
  }
  s_.enabled = "auto";
  // With "auto" this setup yields no check at all.
  EXPECT_TRUE(CollectDiskStorageBreakdown(kCtx, kT, s_, opts_).empty());
}

TEST_F(DiskBreakdown, EvidenceBreaksTheUsageDown) {
  engine_.docs["/system/df"] = Json::parse(R"({
    "LayersSize": 3221225472, "BuilderSize": 1024,
    "Images": [{"Size": 2147483648, "Containers": 0}, {"Size": 1000, "Containers": 1}],
    "Volumes": [{"UsageData": {"RefCount": 0, "Size": 4096}}, {"UsageData": {"RefCount": 2, "Size": 99}}]})");
  std::vector<std::string> extra;
  // Entry 0 is the temporary directory itself, 1 exists but du fails on it, 2 does not exist, and
  // 3 to 11 repeat entry 0.
  for (int i = 0; i < 12; ++i) extra.push_back(dir_ + (i == 1 ? "/unreadable" : i == 2 ? "/missing" : ""));
  std::filesystem::create_directory(dir_ + "/unreadable");
  s_.extra_paths = extra;
  auto ev = collect().evidence;
  EXPECT_EQ(ev["resource"], "/");
  EXPECT_EQ(ev["root_usage_percent"], 50.0);
  EXPECT_EQ(ev["docker_layers_size_bytes"], 3221225472);
  // Human sizes use 1024 steps: 3221225472 is 3 × 1024³, shown as 3.0 GB.
  EXPECT_EQ(ev["docker_layers_size_human"], "3.0 GB");
  EXPECT_EQ(ev["docker_build_cache_bytes"], 1024);
  EXPECT_EQ(ev["docker_build_cache_human"], "1.0 KB");
  // Only images used by no container count as reclaimable, so the 1000-byte image is left out.
  EXPECT_EQ(ev["docker_images_reclaimable_bytes"], 2147483648);
  // Likewise, only volumes with a reference count of zero are counted.
  EXPECT_EQ(ev["docker_volumes_reclaimable_bytes"], 4096);
  EXPECT_EQ(ev["journald_usage_bytes"], 1610612736);
  EXPECT_EQ(ev["journald_usage_human"], "1.5 GB");

  const Json& dirs = ev["directories"];
  // Duplicates are kept and the list is cut after ten extra paths, so twelve entries remain.
  ASSERT_EQ(dirs.size(), 12u);  // the two built-in directories and the first ten extra paths
  EXPECT_EQ(dirs[0]["path"], "/var/lib/postgresql");
  EXPECT_EQ(dirs[1]["path"], "/var/log");
  // 123456 / 1024 = 120.56, shown as 120.6 KB.
  EXPECT_EQ(dirs[2], Json({{"exists", true}, {"path", dir_}, {"size_bytes", 123456}, {"size_human", "120.6 KB"}}));
  EXPECT_EQ(dirs[3], Json({{"exists", true}, {"path", dir_ + "/unreadable"}}));  // du failed
  EXPECT_EQ(dirs[4], Json({{"exists", false}, {"path", dir_ + "/missing"}}));
  // A configured path is always an operand of du, never an option.
  EXPECT_NE(std::find(commands_.begin(), commands_.end(), "du -sx -B1 -- " + dir_), commands_.end());
  // The journal is queried before any du runs.
  EXPECT_EQ(commands_.front(), "journalctl --disk-usage");
}

TEST_F(DiskBreakdown, FailuresLeaveTheirKeysOut) {
  engine_.errors["/system/df"] = "docker get /system/df returned 500 Internal Server Error: busy";
  journal_ = "No journal files were found.\n";
  auto ev = collect().evidence;
  for (const auto& [key, value] : ev.items()) {
    EXPECT_FALSE(key.starts_with("docker_")) << key;
    EXPECT_FALSE(key.starts_with("journald_")) << key;
  }
  // No socket: the engine is not asked.
  s_.socket = dir_ + "/none.sock";
  // Without a socket file, any call to the engine fails the test.
  opts_.engine = [](const std::string&) -> std::unique_ptr<docker::Requester> {
    ADD_FAILURE() << "engine asked without a socket";
    return nullptr;
  };
  EXPECT_FALSE(collect().evidence.contains("docker_layers_size_bytes"));
}

TEST(JournaldDiskUsage, Parse) {
  // Units are binary and case does not matter: 1.5G is 1.5 × 2³⁰ = 1610612736, and 100.5MiB is
  // 105381888.
  const std::pair<const char*, int64_t> ok[] = {
      {"Archived and active journals take up 1.5G in the file system.", 1610612736},
      {"Archived and active journals take up 0B in the file system.", 0},
      {"Journals take up 512.0K in the file system.", 524288},
      {"journals TAKE UP 8.0m in the file system", 8388608},
      {"take up 2T in the file system", int64_t{2} << 40},
      {"take up 100.5MiB in the file system", 105381888},
  };
  for (const auto& [text, want] : ok) {
    auto r = parseJournaldDiskUsage(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, want) << text;
  }
  // Rejected inputs: no size at all, more than one decimal point, a point with no digits, and a
  // value too large for 64 bits.
  for (const char* bad : {"No journal files were found.", "take up 1.2.3G in the file system", "take up .G in the file system",
                          "take up 99999999999999999999T in the file system"})
    EXPECT_FALSE(parseJournaldDiskUsage(bad).has_value()) << bad;
}

}  // namespace
}  // namespace tamro::collectors
