// The README's first command must stay quick for a newcomer: `make run` builds the agent alone,
// not every test and benchmark before one cycle runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string dry_run(const std::string& target) {
  // Free of the settings of a make that runs the suite (`make test-asan` passes another BUILD).
  std::string cmd = "env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -n -s -C '" + std::string(TAMRO_SOURCE_DIR) +
                    "' BUILD=build " + target + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(MakeTargets, RunBuildsOnlyTheAgentAndTestBuildsEverything) {
  std::string run = dry_run("run");
  EXPECT_NE(run.find("ninja -C build tamro-agent\n"), std::string::npos) << run;
  EXPECT_EQ(run.find("ninja -C build\n"), std::string::npos) << run;
  EXPECT_NE(run.find("tamro-agent -config packaging/config.demo.yml -test"), std::string::npos) << run;

  std::string test = dry_run("test");
  EXPECT_NE(test.find("ninja -C build\n"), std::string::npos) << test;
}

}  // namespace
