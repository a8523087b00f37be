#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/glob.h"

namespace fs = std::filesystem;
using tamro::core::glob;
using tamro::core::path_match;
using tamro::core::path_matches;

namespace {

constexpr const char* kBadPattern = "syntax error in pattern";

TEST(CorePathMatch, ReferenceVectors) {
  std::ifstream in(std::string(TAMRO_TEST_DATA) + "/wire-encoding-vectors.json");
  const auto vectors = nlohmann::json::parse(in);
  ASSERT_FALSE(vectors["path_match"].empty());
  for (const auto& c : vectors["path_match"]) {
    const auto pattern = c["pattern"].get<std::string>();
    const auto name = c["name"].get<std::string>();
    const auto want_error = c["error"].get<std::string>();
    auto got = path_match(pattern, name);
    if (want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << pattern << " ~ " << name << ": " << got.error().message();
      EXPECT_EQ(*got, c["match"].get<bool>()) << pattern << " ~ " << name;
    } else {
      ASSERT_FALSE(got.has_value()) << pattern << " ~ " << name;
      EXPECT_EQ(got.error().message(), want_error);
    }
    EXPECT_EQ(path_matches(pattern, name), c["match"].get<bool>()) << pattern << " ~ " << name;
  }
}

struct MatchCase {
  const char* pattern;
  const char* name;
  bool match;
  bool bad;
};

// Backtracking over several stars, classes with escapes and multi-byte characters, and malformed
// patterns found only after the name has already failed to match.
const MatchCase kMatchCases[] = {
    {"abc", "abc", true, false},
    {"*", "abc", true, false},
    {"*c", "abc", true, false},
    {"a*", "a", true, false},
    {"a*", "ab/c", false, false},
    {"a*/b", "abc/b", true, false},
    {"a*/b", "a/c/b", false, false},
    {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
    {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, false},
    {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, false},
    {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false, false},
    {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
    {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
    {"*x", "xxx", true, false},
    {"ab[c]", "abc", true, false},
    {"ab[b-d]", "abc", true, false},
    {"ab[e-g]", "abc", false, false},
    {"ab[^c]", "abc", false, false},
    {"ab[^e-g]", "abc", true, false},
    {"[!a]", "!", true, false},
    {"a\\*b", "a*b", true, false},
    {"a\\*b", "ab", false, false},
    {"a?b", "a\xe2\x98\xba" "b", true, false},
    {"a???b", "a\xe2\x98\xba" "b", false, false},
    {"a[^a]b", "a\xe2\x98\xba" "b", true, false},
    {"[a-\xce\xb6]*", "\xce\xb1", true, false},
    {"*[a-\xce\xb6]", "A", false, false},
    {"a?b", "a/b", false, false},
    {"a*b", "a/b", false, false},
    {"[\\]a]", "]", true, false},
    {"[\\-]", "-", true, false},
    {"[x\\-]", "-", true, false},
    {"[x\\-]", "z", false, false},
    {"[\\-x]", "a", false, false},
    {"*", "", true, false},
    {"", "", true, false},
    {"", "a", false, false},
    {"[]a]", "]", false, true},
    {"[-]", "-", false, true},
    {"[x-]", "x", false, true},
    {"[-x]", "x", false, true},
    {"\\", "a", false, true},
    {"[a-b-c]", "a", false, true},
    {"[^", "a", false, true},
    {"[^bc", "a", false, true},
    {"a[", "x", false, true},
    {"a/b[", "x", false, true},
    {"x*[", "y", false, true},
    {"*[", "", false, true},
};

TEST(CorePathMatch, Table) {
  for (const auto& c : kMatchCases) {
    auto got = path_match(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(got.has_value()) << c.pattern << " ~ " << c.name;
      EXPECT_EQ(got.error().message(), kBadPattern) << c.pattern;
      EXPECT_FALSE(path_matches(c.pattern, c.name));
    } else {
      ASSERT_TRUE(got.has_value()) << c.pattern << " ~ " << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.match) << c.pattern << " ~ " << c.name;
    }
  }
}

class CoreGlob : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tamro-glob-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* dir : {"containers/b1", "containers/a2", "containers/c3", "empty", "other"}) {
      fs::create_directories(root_ / dir);
    }
    for (const char* file : {"containers/b1/b1-json.log", "containers/b1/config.json", "containers/a2/a2-json.log",
                             "containers/a2/a2-json.log.1", "containers/c3/z.log", "containers/c3/a.log",
                             "containers/notadir.log", "other/x.log", "top.log"}) {
      std::ofstream(root_ / file) << "x";
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string p(const std::string& rel) const { return (root_ / rel).string(); }

  fs::path root_;
};

TEST_F(CoreGlob, ExpandsEachSegmentInSortedOrder) {
  auto got = glob(p("containers") + "/*/*.log");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::vector<std::string> want = {p("containers/a2/a2-json.log"), p("containers/b1/b1-json.log"),
                                         p("containers/c3/a.log"), p("containers/c3/z.log")};
  EXPECT_EQ(*got, want);
}

TEST_F(CoreGlob, LiteralPatternYieldsItselfOnlyWhenPresent) {
  auto got = glob(p("top.log"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::vector<std::string>{p("top.log")});
  got = glob(p("missing.log"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

TEST_F(CoreGlob, NoMatchAndMissingDirectoriesAreNotErrors) {
  for (const std::string& pattern : {p("empty/*"), p("nowhere/*/x.log"), p("top.log/*")}) {
    auto got = glob(pattern);
    ASSERT_TRUE(got.has_value()) << pattern;
    EXPECT_TRUE(got->empty()) << pattern;
  }
}

TEST_F(CoreGlob, MalformedPatternIsTheOnlyError) {
  for (const std::string& pattern : {p("containers/["), p("[") + "/x", p("nowhere/a[")}) {
    auto got = glob(pattern);
    ASSERT_FALSE(got.has_value()) << pattern;
    EXPECT_EQ(got.error().message(), kBadPattern);
  }
}

TEST_F(CoreGlob, RedundantSlashesAreCleanedInResults) {
  auto got = glob(p("containers") + "//c3//*.log");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{p("containers/c3/a.log"), p("containers/c3/z.log")}));
}

TEST_F(CoreGlob, RelativePatternsStayRelative) {
  const auto cwd = fs::current_path();
  fs::current_path(root_);
  auto got = glob("*/x.log");
  auto top = glob("*.log");
  fs::current_path(cwd);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::vector<std::string>{"other/x.log"});
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top, std::vector<std::string>{"top.log"});
}

}  // namespace
