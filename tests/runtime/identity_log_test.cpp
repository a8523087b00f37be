/*
 * Tests three host helpers. The first is the stable agent ID built from a host name and a second
 * string. The second is OS profile detection from os-release values, both as raw strings and as a
 * file on disk. The third is the JSON line logger. The logger tests capture output through a sink
 * installed in SetUp and removed in TearDown, so each test sees only the lines it wrote itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/identity.h"
#include "runtime/log.h"

namespace {

using tamro::core::Json;

TEST(HostIdentity, StableAgentIDTrimsAndLowersTheJoinedText) {
  // The inputs differ from the three equal calls that follow only in letter case and a trailing
  // blank, so all four must give the same ID.
  const std::string id = tamro::runtime::StableAgentID("WEB01", "Local");
  EXPECT_EQ(id, "70b814749c66355be4df2347ca82b355");  // sha256sum of "local:web01", first 32 digits
  EXPECT_EQ(id, tamro::runtime::StableAgentID("web01", "local"));
  EXPECT_EQ(id, tamro::runtime::StableAgentID("web01 ", "local"));
  // Only the two ends of the joined text are trimmed: a blank inside changes the ID.
  EXPECT_NE(id, tamro::runtime::StableAgentID(" web01", "local"));
  EXPECT_NE(id, tamro::runtime::StableAgentID("web01", "Remote"));
}

// The expected profiles show the rules. "ol" maps to oracle_linux. centos and almalinux count as
// rhel_like through their ID_LIKE. A bare "rhel" and linuxmint, even with "ubuntu debian" as its
// ID_LIKE, both come out unknown. The ID itself is trimmed and lowered, as " Ubuntu " shows.
TEST(HostIdentity, ClassifiesOSProfiles) {
  struct Case {
    const char* id;
    const char* like;
    const char* want;
  } cases[] = {
      {"ubuntu", "debian", "ubuntu"},      {"debian", "", "debian"},
      {"ol", "fedora", "oracle_linux"},    {"centos", "rhel fedora", "rhel_like"},
      {"almalinux", "rhel centos fedora", "rhel_like"}, {"arch", "", "unknown"},
      {"rhel", "", "unknown"},             {"linuxmint", "ubuntu debian", "unknown"},
      {" Ubuntu ", "", "ubuntu"},
  };
  for (const auto& c : cases) EXPECT_EQ(tamro::runtime::classifyOSProfile(c.id, c.like), c.want) << c.id;
}

TEST(HostIdentity, ReadsOsReleaseQuotesAndMissingFile) {
  // The directory name carries the process ID, so parallel test processes do not share the file.
  const auto dir = std::filesystem::temp_directory_path() / ("tamro-osr-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "os-release").string();
  // The file mixes a comment, a blank line, double-quoted values, a single-quoted ID_LIKE, a line
  // without '=' that must be skipped, and a second unquoted ID line.
  std::ofstream(path) << "# comment\n\nPRETTY_NAME=\"CentOS Stream 9\"\nID=\"centos\"\nID_LIKE='rhel fedora'\n"
                         "VERSION_ID=\"9\"\nnoequals\nID=centos\n";
  auto p = tamro::runtime::detectOSProfileFromFile(path);
  EXPECT_EQ(p.ID, "centos");
  EXPECT_EQ(p.IDLike, "'rhel fedora'");  // single quotes stay
  EXPECT_EQ(p.PrettyName, "CentOS Stream 9");
  EXPECT_EQ(p.VersionID, "9");
  EXPECT_EQ(p.Profile, "rhel_like");

  // A missing file is no error: every field stays empty and the profile is unknown.
  auto missing = tamro::runtime::detectOSProfileFromFile((dir / "nope").string());
  EXPECT_EQ(missing.Profile, "unknown");
  EXPECT_TRUE(missing.ID.empty() && missing.PrettyName.empty());
  std::filesystem::remove_all(dir);
}

class HostLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink collects each finished line, so the tests can parse exactly what one call emitted.
    tamro::runtime::set_log_sink([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override { tamro::runtime::set_log_sink(nullptr); }
  Json only_line() {
    EXPECT_EQ(lines.size(), 1u);
    // Every emitted line must end in a newline.
    EXPECT_EQ(lines.back().back(), '\n');
    return Json::parse(lines.back());
  }
  std::vector<std::string> lines;
};

TEST_F(HostLog, InfoHasExactlyTheThreeKeysInByteOrder) {
  tamro::runtime::Info("x");
  Json j = only_line();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "message", "timestamp"}));
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["message"], "x");
  EXPECT_EQ(j["timestamp"].get<std::string>().back(), 'Z');
}

TEST_F(HostLog, ErrorFieldsOverridesAndEscaping) {
  // A nullopt error adds no "error" key at all, rather than an empty one.
  tamro::runtime::Error("e", std::nullopt, Json::object());
  EXPECT_FALSE(only_line().contains("error"));
  lines.clear();
  tamro::runtime::Error("send_checks_failed", tamro::core::Error("boom <x>"), Json{{"level", "debug"}, {"count", 3}});
  EXPECT_NE(lines.back().find(R"("error":"boom \u003cx\u003e")"), std::string::npos);
  Json j = only_line();
  EXPECT_EQ(j["level"], "debug");
  EXPECT_EQ(j["count"], 3);
}

TEST_F(HostLog, UnencodableFieldGivesTheFixedFallbackLine) {
  // NaN cannot be encoded as JSON, so the logger writes its fixed fallback line in place of the
  // event.
  tamro::runtime::Info("x", Json{{"v", std::nan("")}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "{\"level\":\"ERROR\",\"message\":\"failed to marshal log\"}\n");
}

// Four threads write 200 long lines each. If writes interleaved, some of the 800 captured lines
// would fail to parse.
TEST_F(HostLog, ConcurrentWritersNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) tamro::runtime::Info("evt", Json{{"t", t}, {"pad", std::string(300, 'a' + t)}});
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) EXPECT_TRUE(Json::accept(l));
}

}  // namespace
