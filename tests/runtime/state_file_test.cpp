/*
 * Tests the state file that holds the last reset-failed time, per-action times and per-action
 * offenders. Load treats a missing file, {} and null as empty state. Malformed or mistyped content
 * fails with messages that start with "parse state <path>: ". Save creates missing directories
 * with mode 0700, writes the file with mode 0600 and leaves no temporary file behind. Each failure
 * message names the step that failed: reading, parsing, creating the directory or writing.
 * StatePath puts the file beside the spool directory after normalizing the path.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "runtime/state_file.h"

namespace {

namespace fs = std::filesystem;
using tamro::core::Time;
using tamro::runtime::Load;
using tamro::runtime::Save;
using tamro::runtime::StatePath;

// A fixed instant, so the timestamps Save writes can be compared as literal strings.
const Time kT = Time::from_unix_nano(1781410764123456789);

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory; the destructor
    // deletes it with its contents.
    char tmpl[] = "/tmp/tamro-state-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(HostStateFile, LoadTreatsMissingAndEmptyFilesAsEmptyState) {
  TempDir tmp;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
  };
  const Case cases[] = {{"no file", nullptr}, {"empty object", "{}"}, {"null", "null"}};
  for (const auto& c : cases) {
    const std::string path = tmp.path + "/s.json";
    // The file is removed before each case so that content from the previous case cannot leak into
    // the "no file" case.
    fs::remove(path);
    if (c.content) std::ofstream(path) << c.content;
    auto s = Load(path);
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    EXPECT_TRUE(s->last_reset_failed_at.is_zero()) << c.name;
    EXPECT_TRUE(s->last_action_at.empty()) << c.name;
    EXPECT_TRUE(s->last_offender_by_action.empty()) << c.name;
  }
}

TEST(HostStateFile, LoadFailuresNameThePath) {
  TempDir tmp;
  const std::string bad = tmp.path + "/bad.json";
  std::ofstream(bad) << "{not json";
  auto s = Load(bad);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("parse state " + bad + ": ")) << s.error().message();

  // Valid JSON whose top level is an array is still refused, with a message that names the State
  // type.
  std::ofstream(bad, std::ios::trunc) << "[1]";
  s = Load(bad);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "parse state " + bad + ": json: cannot unmarshal array into State");

  // A value of the wrong type is an error, not a zero time that would end the reset cooldown.
  const std::pair<const char*, const char*> mistyped[] = {
      {R"({"last_reset_failed_at":12})", "json: cannot unmarshal number 12 into State.last_reset_failed_at of type time"},
      {R"({"last_reset_failed_at":"yesterday"})",
       "json: cannot unmarshal string \"yesterday\" into State.last_reset_failed_at of type time"},
      {R"({"last_action_at":{"a":true}})", "json: cannot unmarshal bool into State.last_action_at[a] of type time"},
      {R"({"last_offender_by_action":[]})", "json: cannot unmarshal array into State.last_offender_by_action of type object"},
  };
  for (const auto& [doc, want] : mistyped) {
    std::ofstream(bad, std::ios::trunc) << doc;
    s = Load(bad);
    ASSERT_FALSE(s.has_value()) << doc;
    EXPECT_EQ(s.error().message(), "parse state " + bad + ": " + want);
  }

  // A directory passed as the state path fails at the read step, not the parse step.
  const std::string dir = tmp.path + "/adir";
  fs::create_directory(dir);
  s = Load(dir);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "read state " + dir + ": read " + dir + ": not a regular file");
}

TEST(HostStateFile, SaveWithoutActionsWritesOnlyTheResetTimeAndCreatesTheDirectory) {
  TempDir tmp;
  const std::string path = tmp.path + "/var/lib/agent/systemd_health_state.json";
  ASSERT_TRUE(Save(path, kT, {}, {}));
  EXPECT_EQ(*tamro::core::read_regular_file(path, 1 << 20, false), R"({"last_reset_failed_at":"2026-06-14T04:19:24.123456789Z"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp.path + "/var/lib/agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A zero reset time is still written, as the zero timestamp, and not left out.
  ASSERT_TRUE(Save(path, Time(), {}, {}));
  EXPECT_EQ(*tamro::core::read_regular_file(path, 1 << 20, false), R"({"last_reset_failed_at":"0001-01-01T00:00:00Z"})");
  // Replaced through a temporary file that does not stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path + "/var/lib/agent"), fs::directory_iterator()), 1);
}

TEST(HostStateFile, SavedActionsRoundTrip) {
  TempDir tmp;
  const std::string path = tmp.path + "/state.json";
  // 1000 nanoseconds is one microsecond, so the expected output ends its fraction in .000001 with
  // the trailing zeros dropped.
  const std::map<std::string, Time> at = {{"reset_failed", kT}, {"docker_disk_cleanup", Time::from_unix_nano(1000)}};
  const std::map<std::string, std::string> offenders = {{"swarm_save_node", "web.1"}};
  ASSERT_TRUE(Save(path, kT, at, offenders));
  // The map keys come out in sorted order, so docker_disk_cleanup is written before reset_failed.
  EXPECT_EQ(*tamro::core::read_regular_file(path, 1 << 20, false),
            R"({"last_reset_failed_at":"2026-06-14T04:19:24.123456789Z","last_action_at":{)"
            R"("docker_disk_cleanup":"1970-01-01T00:00:00.000001Z","reset_failed":"2026-06-14T04:19:24.123456789Z"},)"
            R"("last_offender_by_action":{"swarm_save_node":"web.1"}})");
  auto s = Load(path);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->last_reset_failed_at, kT);
  EXPECT_EQ(s->last_action_at, at);
  EXPECT_EQ(s->last_offender_by_action, offenders);
}

TEST(HostStateFile, SaveFailuresNameTheirStep) {
  TempDir tmp;
  std::ofstream(tmp.path + "/file") << "x";
  // One parent directory of this path is a regular file, so creating the directory fails and the
  // error names the mkdir step.
  const std::string path = tmp.path + "/file/sub/state.json";
  auto st = Save(path, kT, {}, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "create state dir for " + path + ": mkdir " + tmp.path + "/file: not a directory");

  const std::string dir_target = tmp.path + "/target";
  fs::create_directories(dir_target + "/inner");
  // Saving onto an existing directory that has content fails at the write step, after directory
  // creation has already succeeded.
  st = Save(dir_target, kT, {}, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("write state " + dir_target + ": ")) << st.error().message();
}

TEST(HostStateFile, StatePathIsBesideTheSpoolDirectory) {
  // The state file goes into the spool directory's parent. Trailing slashes, doubled slashes and
  // "." are normalized away, and a relative spool with no parent gives the bare file name.
  const std::pair<const char*, const char*> cases[] = {
      {"/var/lib/tamro-agent/spool", "/var/lib/tamro-agent/systemd_health_state.json"},
      {"/var/lib/tamro-agent/spool/", "/var/lib/tamro-agent/systemd_health_state.json"},
      {"/var/lib//tamro-agent/./spool", "/var/lib/tamro-agent/systemd_health_state.json"},
      {"/spool", "/systemd_health_state.json"},
      {"spool", "systemd_health_state.json"},
      {"data/spool", "data/systemd_health_state.json"},
  };
  for (const auto& [spool, want] : cases) EXPECT_EQ(StatePath(spool), want) << spool;
}

}  // namespace
