// taskInt, humanizeBytes, parsePercent, readDiskUsage, the offender's choice, the plan guard, the
// prune commands, operand syntax and the truncation of container logs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "remediation/actions.h"
#include "remediation/helpers.h"
#include "support/scratch.h"

namespace {

namespace tt = tamro::testing;
using namespace tamro;
using core::Json;
using remediation::PlanGuard;

// Absent keys and parameters that are not an object give the default. Integers pass through,
// negatives included, and floats are truncated toward zero (12.9 → 12, -12.9 → -12). A number
// outside the integer range, such as 1e300, falls back. Strings are trimmed and need all digits
// with an optional sign, so "4.5", "45s", "" and overflowing digits fall back. Booleans, null and
// objects fall back as well.
TEST(RemediationHelpers, TaskIntForms) {
  struct Case {
    Json params;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {Json(), 30},
      {Json::object(), 30},
      {Json::array({45}), 30},
      {Json{{"delay_seconds", 45}}, 45},
      {Json{{"delay_seconds", -3}}, -3},
      {Json{{"delay_seconds", 12.9}}, 12},
      {Json{{"delay_seconds", -12.9}}, -12},
      {Json{{"delay_seconds", 1e300}}, 30},
      {Json{{"delay_seconds", "45"}}, 45},
      {Json{{"delay_seconds", " 45\n"}}, 45},
      {Json{{"delay_seconds", "+7"}}, 7},
      {Json{{"delay_seconds", "-7"}}, -7},
      {Json{{"delay_seconds", "4.5"}}, 30},
      {Json{{"delay_seconds", "45s"}}, 30},
      {Json{{"delay_seconds", ""}}, 30},
      {Json{{"delay_seconds", "99999999999999999999"}}, 30},
      {Json{{"delay_seconds", true}}, 30},
      {Json{{"delay_seconds", nullptr}}, 30},
      {Json{{"delay_seconds", Json{{"a", 1}}}}, 30},
      {Json{{"other", 5}}, 30},
  };
  for (const auto& c : cases) EXPECT_EQ(remediation::taskInt(c.params, "delay_seconds", 30), c.want) << c.params.dump();
}

// Each unit step divides by 1024, and halves go to the even neighbour: 1536 is 1.5K → 2K, 2560 is
// 2.5K → 2K, 3584 is 3.5K → 4K. 1048575 stays under 1M and prints as 1024K after rounding. (5 <<
// 40) + (1 << 39) is 5.5T → 6T, and UINT64_MAX prints as 16E.
TEST(RemediationHelpers, HumanizeBytesRoundsHalfToEven) {
  struct Case {
    uint64_t n;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{0, "0B"},
                                         {512, "512B"},
                                         {1023, "1023B"},
                                         {1024, "1K"},
                                         {1536, "2K"},
                                         {2560, "2K"},
                                         {3584, "4K"},
                                         {1048575, "1024K"},
                                         {1048576, "1M"},
                                         {10ull << 30, "10G"},
                                         {(5ull << 40) + (1ull << 39), "6T"},
                                         {UINT64_MAX, "16E"}})
    EXPECT_EQ(remediation::humanizeBytes(c.n), c.text) << c.n;
}

// Leading spaces, a space before "%", exponents and negatives are accepted. Text that does not
// parse ("--", "", "50%%", "NaN%", "inf", "12 MiB") gives 0.
TEST(RemediationHelpers, ParsePercent) {
  struct Case {
    const char* text;
    double want;
  };
  for (const auto& c : std::vector<Case>{{"12.5%", 12.5},
                                         {" 7 %", 7},
                                         {"0.00%", 0},
                                         {"250.1%", 250.1},
                                         {"1e2%", 100},
                                         {"-3%", -3},
                                         {"--", 0},
                                         {"", 0},
                                         {"50%%", 0},
                                         {"NaN%", 0},
                                         {"inf", 0},
                                         {"12 MiB", 0}})
    EXPECT_DOUBLE_EQ(remediation::parsePercent(c.text), c.want) << c.text;
}

// Measures a real filesystem, so only relations are checked. Used plus available may fall short of
// the total. An empty path measures "/", and a missing path returns the system's error text.
TEST(RemediationHelpers, ReadDiskUsage) {
  tt::TempDir dir;
  auto d = remediation::readDiskUsage(dir.path());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->partition, dir.path());
  EXPECT_GT(d->totalKB, 0u);
  EXPECT_LE(d->usedKB + d->availableKB, d->totalKB);
  EXPECT_GE(d->usedPercent, 0);
  EXPECT_LE(d->usedPercent, 100);
  EXPECT_EQ(remediation::readDiskUsage("")->partition, "/");
  auto missing = remediation::readDiskUsage(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such file or directory");
}

// Lines with fewer than five fields, and blank lines, are skipped. A tie keeps the earlier line,
// while a later line wins only when strictly higher (50.01 beats 50). A score of -1 or less never
// qualifies, but zero does.
TEST(RemediationHelpers, OffenderIsTheFirstHighestScore) {
  struct Case {
    const char* what;
    std::string stats;
    std::string id;  // "" for no offender
  };
  const std::vector<Case> cases = {
      {"a tie keeps the first", "aaaaaaaaaaaa|a|50%|10%|1MiB / 2GiB\nbbbbbbbbbbbb|b|10%|50%|1GiB / 2GiB\n",
       "aaaaaaaaaaaa"},
      {"a strictly higher later line wins", "aaaaaaaaaaaa|a|50%|10%|x\nbbbbbbbbbbbb|b|10%|50.01%|y\n", "bbbbbbbbbbbb"},
      {"short and blank lines are skipped", "\n  \ncccccccccccc|c|99%|1%\ndddddddddddd|d|1%|2%|z\n", "dddddddddddd"},
      {"a score must be above -1", "eeeeeeeeeeee|e|-1%|-2%|z\n", ""},
      {"zero scores qualify", "ffffffffffff|f|0.00%|0.00%|0B / 0B\n", "ffffffffffff"},
      {"no containers", "", ""},
  };
  for (const auto& c : cases) {
    const auto o = remediation::topOffenderFromStats(c.stats);
    // An empty expected ID stands for no offender at all.
    EXPECT_EQ(o ? o->containerID : "", c.id) << c.what;
  }
  // A sixth field is ignored, and the fifth becomes the memory usage.
  const auto o = remediation::topOffenderFromStats("aaaaaaaaaaaa|web.1.x|50.5%|10%|1MiB / 2GiB|extra\n");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->containerName, "web.1.x");
  EXPECT_DOUBLE_EQ(o->cpuPercent, 50.5);
  EXPECT_DOUBLE_EQ(o->memoryPercent, 10);
  EXPECT_EQ(o->memoryUsage, "1MiB / 2GiB");
  // Keys in their record order; empty optional ones left out.
  EXPECT_EQ(remediation::to_json(*o).dump(),
            R"({"container_id":"aaaaaaaaaaaa","container_name":"web.1.x","cpu_percent":50.5,"memory_percent":10.0,)"
            R"("memory_usage":"1MiB / 2GiB"})");
}

// Container IDs must be 12 or 64 lowercase hex digits; 11 digits, uppercase, "g" or anything with
// an option or separator is refused. Service names must start with a letter or digit and use only
// letters, digits, "_", "-" and "."; 256 characters is too long.
TEST(RemediationHelpers, OperandsMustBeTheEnginesNames) {
  EXPECT_TRUE(remediation::validContainerID("0123456789ab"));
  EXPECT_TRUE(remediation::validContainerID(std::string(64, 'f')));
  for (const char* bad : {"", "0123456789a", "0123456789AB", "-H unix:///x", "--help", "0123456789ab;", "g23456789abc"})
    EXPECT_FALSE(remediation::validContainerID(bad)) << bad;
  for (const char* good : {"web", "my_stack_web.1", "a-b", "9lives"}) EXPECT_TRUE(remediation::validServiceName(good));
  for (const char* bad : {"", "-H", "--format={{.ID}}", "_web", "web svc", "web/x", "web\n"})
    EXPECT_FALSE(remediation::validServiceName(bad)) << bad;
  EXPECT_FALSE(remediation::validServiceName(std::string(256, 'a')));
}

// Both switches give one system prune with -a. Containers alone get no -a. Neither switch gives an
// empty optional, meaning no command at all.
TEST(RemediationHelpers, PruneOnlyWhatTheSwitchesAllow) {
  using V = std::vector<std::string>;
  EXPECT_EQ(remediation::pruneCommand(true, true), (V{"system", "prune", "-af"}));
  EXPECT_EQ(remediation::pruneCommand(true, false), (V{"container", "prune", "-f"}));
  EXPECT_EQ(remediation::pruneCommand(false, true), (V{"image", "prune", "-af"}));
  EXPECT_FALSE(remediation::pruneCommand(false, false));
}

// tryStart(plan, background) claims a plan once: a second claim sees Running while it runs and
// Finished with the stored result after finish. running() counts claims in progress. waitIdle with
// zero time succeeds once none are left.
TEST(RemediationPlanGuard, OneRunPerPlanAndItsResultKept) {
  PlanGuard g;
  EXPECT_EQ(g.tryStart(7, true).claim, PlanGuard::Claim::Run);
  EXPECT_EQ(g.tryStart(7, false).claim, PlanGuard::Claim::Running);
  EXPECT_EQ(g.running(), 1u);
  backend::RemediationResultPayload r;
  r.plan_id = 7;
  r.reason = "docker_kill_executed";
  g.finish(7, true, r);
  auto again = g.tryStart(7, true);
  EXPECT_EQ(again.claim, PlanGuard::Claim::Finished);
  ASSERT_TRUE(again.result);
  EXPECT_EQ(again.result->reason, "docker_kill_executed");
  // A plan without a result (an unknown action) is not run again either.
  EXPECT_EQ(g.tryStart(8, false).claim, PlanGuard::Claim::Run);
  g.finish(8, false, std::nullopt);
  again = g.tryStart(8, false);
  EXPECT_EQ(again.claim, PlanGuard::Claim::Finished);
  EXPECT_FALSE(again.result);
  // Plan IDs of 0 or less are never recorded.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(g.tryStart(0, false).claim, PlanGuard::Claim::Run);
    EXPECT_EQ(g.tryStart(-1, false).claim, PlanGuard::Claim::Run);
    g.finish(0, false, r);
    g.finish(-1, false, r);
  }
  // A claim released unrun may run later.
  EXPECT_EQ(g.tryStart(9, true).claim, PlanGuard::Claim::Run);
  g.release(9, true);
  EXPECT_EQ(g.tryStart(9, true).claim, PlanGuard::Claim::Run);
  g.finish(9, true, std::nullopt);
  EXPECT_TRUE(g.waitIdle(std::chrono::seconds(0)));
}

// Finished plans are forgotten oldest first: after kMaxFinishedPlans + 1 plans, plan 1 may run
// again while plans 2 and the newest stay Finished.
TEST(RemediationPlanGuard, RemembersTheLastThousandPlans) {
  PlanGuard g;
  for (int64_t id = 1; id <= int64_t(PlanGuard::kMaxFinishedPlans) + 1; ++id) {
    ASSERT_EQ(g.tryStart(id, false).claim, PlanGuard::Claim::Run);
    g.finish(id, false, std::nullopt);
  }
  EXPECT_EQ(g.tryStart(1, false).claim, PlanGuard::Claim::Run);  // the oldest was forgotten
  EXPECT_EQ(g.tryStart(2, false).claim, PlanGuard::Claim::Finished);
  EXPECT_EQ(g.tryStart(int64_t(PlanGuard::kMaxFinishedPlans) + 1, false).claim, PlanGuard::Claim::Finished);
}

// Only background claims count toward kMaxBackgroundRuns, and the next one gets Busy until finish
// frees a slot. waitIdle fails after 1 ms because claims are still in progress.
TEST(RemediationPlanGuard, BackgroundRunsAreBounded) {
  PlanGuard g;
  for (int64_t id = 1; id <= int64_t(PlanGuard::kMaxBackgroundRuns); ++id)
    ASSERT_EQ(g.tryStart(id, true).claim, PlanGuard::Claim::Run);
  EXPECT_EQ(g.tryStart(100, true).claim, PlanGuard::Claim::Busy);
  EXPECT_EQ(g.tryStart(101, false).claim, PlanGuard::Claim::Run);  // inline runs are not held back
  g.finish(1, true, std::nullopt);
  EXPECT_EQ(g.tryStart(100, true).claim, PlanGuard::Claim::Run);
  EXPECT_FALSE(g.waitIdle(std::chrono::milliseconds(1)));
}

// Builds containers/aaa and containers/bbb, plus a sibling "outside" directory that links may
// point to.
class ContainerLogs : public ::testing::Test {
 protected:
  std::string containers() const { return dir.file("containers"); }
  std::string container(const std::string& name) const { return containers() + "/" + name; }
  // The empty file is written first, so the resize grows a regular file.
  void sized(const std::string& path, uintmax_t size) {
    tt::write_text_file(path, "");
    std::filesystem::resize_file(path, size);  // sparse: no disk is filled
  }
  uintmax_t size(const std::string& path) const { return std::filesystem::file_size(path); }
  void SetUp() override {
    std::filesystem::create_directories(container("aaa"));
    std::filesystem::create_directories(container("bbb"));
    std::filesystem::create_directories(dir.file("outside"));
  }
  tt::TempDir dir;
};

// The limit is in MiB: 100 MiB + 1 byte is cut, and exactly 100 MiB stays. A rotated "*.log.1" and
// a hidden dot file are never touched.
TEST_F(ContainerLogs, TruncatesOnlyRegularLogsOverTheLimit) {
  constexpr uintmax_t kMiB = 1048576;
  sized(container("aaa") + "/aaa-json.log", 100 * kMiB + 1);
  sized(container("bbb") + "/bbb-json.log", 100 * kMiB);    // at the limit: kept
  sized(container("aaa") + "/aaa-json.log.1", 200 * kMiB);  // a rotated file is no "*.log"
  sized(container("aaa") + "/.hidden.log", 200 * kMiB);
  auto t = remediation::truncateContainerLogs(containers(), 100);
  EXPECT_FALSE(t.error);
  EXPECT_EQ(t.truncated, 1);
  EXPECT_EQ(size(container("aaa") + "/aaa-json.log"), 0u);
  EXPECT_EQ(size(container("bbb") + "/bbb-json.log"), 100 * kMiB);
  EXPECT_EQ(size(container("aaa") + "/aaa-json.log.1"), 200 * kMiB);
  EXPECT_EQ(size(container("aaa") + "/.hidden.log"), 200 * kMiB);
  // A limit of 0 or less takes every log.
  t = remediation::truncateContainerLogs(containers(), 0);
  // Two: bbb's log, plus aaa's log that is already at 0 bytes, since any size exceeds a limit of
  // 0.
  EXPECT_EQ(t.truncated, 2);
  EXPECT_EQ(size(container("bbb") + "/bbb-json.log"), 0u);
}

// A symbolic link as a log, a symbolic link as a container directory, a hard link and a FIFO are
// all skipped with no error. The target outside keeps its 4096 bytes.
TEST_F(ContainerLogs, NeverReachesOutsideTheContainerDirectories) {
  const std::string target = dir.file("outside/precious.log");
  sized(target, 4096);
  // A symbolic link as a log, a symbolic link as a container directory, a hard link, a FIFO.
  std::filesystem::create_symlink(target, container("aaa") + "/aaa-json.log");
  std::filesystem::create_directory_symlink(dir.file("outside"), container("ccc"));
  std::filesystem::create_hard_link(target, container("bbb") + "/bbb-json.log");
  ASSERT_EQ(::mkfifo((container("bbb") + "/pipe.log").c_str(), 0600), 0);
  const auto t = remediation::truncateContainerLogs(containers(), 0);
  EXPECT_FALSE(t.error);
  EXPECT_EQ(t.truncated, 0);
  EXPECT_EQ(size(target), 4096u);
}

// The error names the operation and the path, followed by the system's text.
TEST_F(ContainerLogs, AMissingDirectoryIsAnError) {
  const auto t = remediation::truncateContainerLogs(dir.file("nowhere"), 100);
  ASSERT_TRUE(t.error);
  EXPECT_EQ(t.error->message(), "open " + dir.file("nowhere") + ": no such file or directory");
}

}  // namespace
