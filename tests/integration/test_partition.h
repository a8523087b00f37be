// A small file system the test owns, mounted for one test and filled to a chosen share, so that disk
// thresholds are driven without touching the machine's own disks. Needs root (tmpfs mount); a test
// skips when it cannot be made.
#pragma once

#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tamro::testing {

class TestPartition {
 public:
  explicit TestPartition(unsigned sizeMiB = 4) {
    char tmpl[] = "/tmp/tamro-partition-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    path_ = tmpl;
    const std::string options = "size=" + std::to_string(sizeMiB) + "m,mode=0700";
    mounted_ = ::mount("tamro-test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) == 0;
  }
  ~TestPartition() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  TestPartition(const TestPartition&) = delete;
  TestPartition& operator=(const TestPartition&) = delete;

  bool ok() const { return mounted_; }
  const std::string& path() const { return path_; }

  // Writes (or rewrites) the fill file so that the file system is about `percent` used.
  void fill(double percent) {
    struct statfs st {};
    ::statfs(path_.c_str(), &st);
    const auto blocks = static_cast<unsigned long long>(double(st.f_blocks) * percent / 100);
    std::filesystem::remove(path_ + "/fill");
    std::ofstream out(path_ + "/fill", std::ios::binary);
    const std::string block(st.f_bsize, 'x');
    for (unsigned long long i = 0; i < blocks; ++i) out << block;
  }
  double usedPercent() const {
    struct statfs st {};
    ::statfs(path_.c_str(), &st);
    return st.f_blocks == 0 ? 0 : double(st.f_blocks - st.f_bavail) * 100 / double(st.f_blocks);
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace tamro::testing
