// Fixture locations and small helpers shared by the host collector tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "collectors/host/proc_files.h"

namespace tamro::collectors::testing {

inline std::string hostData(const std::string& rel = "") {
  std::string base = std::string(TAMRO_TEST_DATA) + "/host";
  return rel.empty() ? base : base + "/" + rel;
}

// The main fixture tree: /proc, /sys and the directories its mount table names.
inline HostPaths fixturePaths(const std::string& proc = "proc") {
  HostPaths p;
  p.proc_root = hostData(proc);
  p.sys_root = hostData("sys");
  p.fs_root = hostData("fsroot");
  return p;
}

// A private copy of a fixture directory, removed at the end of the test.
class TempCopy {
 public:
  explicit TempCopy(const std::string& from) {
    char tmpl[] = "/tmp/tamro-host-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    path_ = root_ + "/tree";
    std::filesystem::copy(from, path_, std::filesystem::copy_options::recursive);
  }
  ~TempCopy() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string root_;
  std::string path_;
};

// Replaces PATH for the lifetime of the guard (this process only) and restores it afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = ::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<std::string> old_;
};

// Directory holding the stand-in ping that refuses every non-loopback target.
inline std::string fakeBinDir() { return std::string(TAMRO_TEST_DATA) + "/bin"; }

}  // namespace tamro::collectors::testing
