// The collector keys are one list that makes both the record's members and the decoder's key
// table: each key written in a file must land in its own member and in no other.
#include "config/collector_keys.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ranges>
#include <string>
#include <string_view>

#include "config/config.h"

namespace tamro::config {
namespace {

namespace fs = std::filesystem;

// A written value for each member type, and what it decodes to.
template <class T>
struct Sample;
template <>
struct Sample<bool> {
  static constexpr const char* kYaml = "true";
  static bool value() { return true; }
};
template <>
struct Sample<int64_t> {
  static constexpr const char* kYaml = "7";
  static int64_t value() { return 7; }
};
template <>
struct Sample<double> {
  static constexpr const char* kYaml = "2.5";
  static double value() { return 2.5; }
};
template <>
struct Sample<std::string> {
  static constexpr const char* kYaml = "text";
  static std::string value() { return "text"; }
};
template <>
struct Sample<StringList> {
  static constexpr const char* kYaml = "[one, two]";
  static StringList value() { return {"one", "two"}; }
};
// A sub-record: its own `enabled` key stands for all of its keys, which have a test below.
template <class Record>
struct SubRecordSample {
  static constexpr const char* kYaml = "{enabled: true}";
  static Record value() {
    Record r;
    r.enabled = true;
    return r;
  }
};
template <>
struct Sample<CollectorUnusedImages> : SubRecordSample<CollectorUnusedImages> {};
template <>
struct Sample<CollectorUnusedVolumes> : SubRecordSample<CollectorUnusedVolumes> {};
template <>
struct Sample<CollectorCleanupImages> : SubRecordSample<CollectorCleanupImages> {};
template <>
struct Sample<CollectorCleanupVolumes> : SubRecordSample<CollectorCleanupVolumes> {};
template <>
struct Sample<CollectorCleanup> : SubRecordSample<CollectorCleanup> {};

class CollectorKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tamro-collector-keys-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes `key: value` alone under the entry "custom" (a name no default or validation rule
  // applies to), at the sub-record path `within` ("" for the entry itself, else like
  // "cleanup.images"), and expects the loaded entry to equal a zero record changed by `set`.
  template <class Set>
  void expect_lands(std::string_view within, std::string_view key, std::string_view value, Set set) {
    std::string yaml = "server:\n  url: http://127.0.0.1:8080\ncollectors:\n  custom:\n";
    std::string indent = "    ";
    std::string path;
    for (const auto step : std::views::split(within, '.')) {
      if (step.empty()) continue;
      const std::string_view name(step.begin(), step.end());
      yaml += fmt::format("{}{}:\n", indent, name);
      indent += "  ";
      path += fmt::format("{}.", name);
    }
    yaml += fmt::format("{}{}: {}\n", indent, key, value);
    SCOPED_TRACE(path + std::string(key));

    const fs::path file = dir_ / "config.yml";
    std::ofstream(file) << yaml;
    auto cfg = Load(file.string());
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message() << "\n" << yaml;
    CollectorRaw want;
    set(want);
    EXPECT_TRUE(collector(*cfg, "custom") == want) << yaml;
    ++keys_;
  }

  fs::path dir_;
  int keys_ = 0;
};

TEST_F(CollectorKeysTest, EachKeyOfTheEntryLandsInItsOwnMemberOnly) {
#define TAMRO_TEST_ENABLED(name) \
  expect_lands("", #name, "auto", [](CollectorRaw& r) { r.name = "auto"; });
#define TAMRO_TEST_KEY(type, name) \
  expect_lands("", #name, Sample<type>::kYaml, [](CollectorRaw& r) { r.name = Sample<type>::value(); });
  TAMRO_COLLECTOR_KEYS(TAMRO_TEST_ENABLED, TAMRO_TEST_KEY)
#undef TAMRO_TEST_KEY
#undef TAMRO_TEST_ENABLED
  EXPECT_GT(keys_, 0);
}

TEST_F(CollectorKeysTest, EachKeyOfASubRecordLandsInItsOwnMemberOnly) {
#define TAMRO_TEST_SUB_KEY(member, type, name) \
  expect_lands(#member, #name, Sample<type>::kYaml, [](CollectorRaw& r) { r.member.name = Sample<type>::value(); });
#define TAMRO_TEST_UNUSED_IMAGES(type, name) TAMRO_TEST_SUB_KEY(unused_images, type, name)
#define TAMRO_TEST_UNUSED_VOLUMES(type, name) TAMRO_TEST_SUB_KEY(unused_volumes, type, name)
#define TAMRO_TEST_CLEANUP(type, name) TAMRO_TEST_SUB_KEY(cleanup, type, name)
#define TAMRO_TEST_CLEANUP_IMAGES(type, name) TAMRO_TEST_SUB_KEY(cleanup.images, type, name)
#define TAMRO_TEST_CLEANUP_VOLUMES(type, name) TAMRO_TEST_SUB_KEY(cleanup.volumes, type, name)
  TAMRO_COLLECTOR_UNUSED_IMAGES_KEYS(TAMRO_TEST_UNUSED_IMAGES)
  TAMRO_COLLECTOR_UNUSED_VOLUMES_KEYS(TAMRO_TEST_UNUSED_VOLUMES)
  TAMRO_COLLECTOR_CLEANUP_KEYS(TAMRO_TEST_CLEANUP)
  TAMRO_COLLECTOR_CLEANUP_IMAGES_KEYS(TAMRO_TEST_CLEANUP_IMAGES)
  TAMRO_COLLECTOR_CLEANUP_VOLUMES_KEYS(TAMRO_TEST_CLEANUP_VOLUMES)
#undef TAMRO_TEST_CLEANUP_VOLUMES
#undef TAMRO_TEST_CLEANUP_IMAGES
#undef TAMRO_TEST_CLEANUP
#undef TAMRO_TEST_UNUSED_VOLUMES
#undef TAMRO_TEST_UNUSED_IMAGES
#undef TAMRO_TEST_SUB_KEY
  EXPECT_GT(keys_, 0);
}

}  // namespace
}  // namespace tamro::config
