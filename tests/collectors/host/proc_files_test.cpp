/*
 * Tests KeptFiles, which keeps files open between reads and reads each one again from its start,
 * and readHostFile, which uses it. The tests check that a file rewritten in place is seen through
 * the kept descriptor, and that a failed open adds no entry. They also check that sweep closes
 * files not read since the previous sweep, that no more than kMaxKept stay open, and that nothing
 * is left open once KeptFiles is destroyed. The fixture gives each test its own temporary
 * directory, removed in TearDown.
 */
#include "collectors/host/proc_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "collectors/host/host_test_support.h"

namespace tamro::collectors {
namespace {

namespace fs = std::filesystem;

// Counts the entries of /proc/self/fd, so a count taken before and one taken after show whether
// any descriptor stayed open; the iterator's own descriptor is counted both times.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Truncates and rewrites the file in place, keeping its inode, so a descriptor held open already
// reads the new text.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

class HostKeptFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so the template must be a
    // writable array.
    char tmpl[] = "/tmp/tamro-kept-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    writeFile(p, text);
    return p;
  }

  std::string dir_;
};

TEST_F(HostKeptFiles, ReadsAgainFromTheStartAndClosesWhatIsNoLongerRead) {
  const std::size_t before = openDescriptors();
  {
    const std::string a = file("a", "one\n"), b = file("b", "two\nlines\n");
    KeptFiles kept;
    std::string buf;
    ASSERT_EQ(kept.read(a, buf, ReadMode::Record), 0);
    EXPECT_EQ(buf, "one\n");
    ASSERT_EQ(kept.read(b, buf, ReadMode::FirstLine), 0);
    EXPECT_EQ(buf.substr(0, buf.find('\n')), "two");
    EXPECT_EQ(kept.open_files(), 2u);

    // The same file rewritten in place: the kept descriptor reads the new content.
    writeFile(a, "three, longer\n");
    ASSERT_EQ(kept.read(a, buf, ReadMode::Whole), 0);
    EXPECT_EQ(buf, "three, longer\n");

    // A missing file reports ENOENT and the count stays at 2: a failed open keeps nothing.
    EXPECT_EQ(kept.read(dir_ + "/missing", buf, ReadMode::Whole), ENOENT);
    EXPECT_EQ(kept.open_files(), 2u);

    kept.sweep();  // both were read since the last sweep
    EXPECT_EQ(kept.open_files(), 2u);
    ASSERT_EQ(kept.read(a, buf, ReadMode::Record), 0);
    kept.sweep();  // b was not
    EXPECT_EQ(kept.open_files(), 1u);
    // b was closed by the sweep, so this read opens it again and still gets its whole content.
    ASSERT_EQ(kept.read(b, buf, ReadMode::Whole), 0);
    EXPECT_EQ(buf, "two\nlines\n");
  }
  // Checked after the scope ends and KeptFiles is destroyed, so every descriptor it held must be
  // closed by then.
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(HostKeptFiles, ProcFilesAreProducedAfreshForEveryRead) {
  // rchar counts the bytes this process has read, so each reading of the kept file differs.
  auto rchar = [](const std::string& text) {
    auto at = text.find("rchar:");
    // Skips the six characters of "rchar:"; stoll skips the blanks before the number.
    return at == std::string::npos ? -1LL : std::stoll(text.substr(at + 6));
  };
  KeptFiles kept;
  std::string first, second;
  ASSERT_EQ(kept.read("/proc/self/io", first, ReadMode::Record), 0);
  ASSERT_EQ(kept.read("/proc/self/io", second, ReadMode::Record), 0);
  ASSERT_GT(rchar(first), 0) << first;
  EXPECT_GT(rchar(second), rchar(first));
  // Both reads went through one kept descriptor.
  EXPECT_EQ(kept.open_files(), 1u);
}

TEST_F(HostKeptFiles, KeepsAtMostTheLimitOpen) {
  KeptFiles kept;
  std::string buf;
  // Three paths more than the limit, each read in two rounds: every read must still return its own
  // file's text while at most kMaxKept stay open.
  const std::size_t n = KeptFiles::kMaxKept + 3;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < n; ++i) {
      std::string p = dir_ + "/f" + std::to_string(i);
      if (round == 0) writeFile(p, std::to_string(i));
      ASSERT_EQ(kept.read(p, buf, ReadMode::Record), 0);
      EXPECT_EQ(buf, std::to_string(i));
    }
  }
  EXPECT_EQ(kept.open_files(), KeptFiles::kMaxKept);
}

TEST_F(HostKeptFiles, ReadHostFileUsesTheKeptFilesOnlyWhenGiven) {
  const std::string a = file("a", "x\n");
  KeptFiles kept;
  HostPaths paths;
  std::string buf;
  // With paths.kept still null, readHostFile opens the file on its own and the cache stays empty.
  ASSERT_EQ(readHostFile(paths, a, buf), 0);
  EXPECT_EQ(kept.open_files(), 0u);
  paths.kept = &kept;
  ASSERT_EQ(readHostFile(paths, a, buf), 0);
  EXPECT_EQ(buf, "x\n");
  EXPECT_EQ(kept.open_files(), 1u);
}

}  // namespace
}  // namespace tamro::collectors
