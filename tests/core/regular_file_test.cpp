// The bounded reader for files that come from outside: limits, special files and links.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/files.h"

namespace fs = std::filesystem;
using tamro::core::read_regular_file;

namespace {

class ReadRegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tamro-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& data) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  fs::path dir_;
};

TEST_F(ReadRegularFile, ReadsUpToTheLimitAndNoFurther) {
  const std::string path = write("ten", "0123456789");
  EXPECT_EQ(read_regular_file(path, 10, false).value_or("?"), "0123456789");
  auto over = read_regular_file(path, 9, false);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "read " + path + ": larger than 9 bytes");
  EXPECT_EQ(read_regular_file(write("empty", ""), 0, false).value_or("?"), "");
}

// Files whose size says nothing (/proc) are still cut at the limit while reading.
TEST_F(ReadRegularFile, ProcFilesAreBoundedWhileReading) {
  auto whole = read_regular_file("/proc/self/status", 1 << 20, true);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_NE(whole->find("Pid:"), std::string::npos);
  auto cut = read_regular_file("/proc/self/status", 16, true);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "read /proc/self/status: larger than 16 bytes");
}

// A FIFO without a writer would block a plain open for ever; a device could stream without end.
TEST_F(ReadRegularFile, SpecialFilesFailAtOnce) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir_.string()}) {
    SCOPED_TRACE(path);
    auto r = read_regular_file(path, 1 << 20, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "read " + path + ": not a regular file");
  }
  auto missing = read_regular_file((dir_ / "absent").string(), 10, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + (dir_ / "absent").string() + ": no such file or directory");
}

TEST_F(ReadRegularFile, LinksAreFollowedOnlyWhenAsked) {
  const std::string target = write("target", "data");
  const std::string link = (dir_ / "link").string();
  fs::create_symlink(target, link);
  EXPECT_EQ(read_regular_file(link, 10, true).value_or("?"), "data");
  auto refused = read_regular_file(link, 10, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "open " + link + ": too many levels of symbolic links");
}

}  // namespace
