// A scratch directory that disappears with the object, whole-file helpers, and the environment
// variables that name the test peers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tamro::testing {

// A directory under $TMPDIR (or /tmp).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tamro-test") {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_text_file(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The variable's value, empty when unset.
inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Why a test that needs a private test peer cannot run here, or "" when it can. The suite's wrapper
// scripts start the peers and name them in the environment; without them the test skips with
// TAMRO_SKIP_UNLESS_PEER(missingTestSystemd()).
inline std::string missingTestSystemd() {
  return env("TAMRO_TEST_SYSTEMD_PID").empty() || env("TAMRO_TEST_SYSTEMD_BIN").empty()
             ? "no test systemd: run the tests under tests/systemd/with-test-systemd.sh"
             : "";
}
inline std::string missingTestEngine() {
  return env("TAMRO_TEST_DOCKER_SOCKET").empty() || env("TAMRO_TEST_DOCKER_IMAGE").empty()
             ? "no test engine: run the tests under tests/docker/with-test-dockerd.sh"
             : "";
}

}  // namespace tamro::testing

#define TAMRO_SKIP_UNLESS_PEER(missing)                  \
  do {                                                   \
    if (const std::string why = (missing); !why.empty()) \
      GTEST_SKIP() << why;                               \
  } while (0)
