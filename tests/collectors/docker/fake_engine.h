// A stand-in Docker engine behind the requester interface: canned documents per path (by default
// the real engine's answers in tests/data/docker) or errors, with the paths asked recorded.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "docker/requester.h"

namespace tamro::testing {

inline core::Json dockerFixture(const std::string& name) {
  std::ifstream in(std::string(TAMRO_TEST_DATA) + "/docker/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return core::parse_json(ss.str()).value_or(core::Json());
}

class FakeEngine : public docker::Requester {
 public:
  // The real engine's /version, /info, /system/df and /containers/json?all=1.
  static FakeEngine recorded() {
    FakeEngine e;
    e.docs["/version"] = dockerFixture("version.json");
    e.docs["/info"] = dockerFixture("info.json");
    e.docs["/system/df"] = dockerFixture("system_df.json");
    e.docs["/containers/json?all=1"] = dockerFixture("containers_json_all_1.json");
    return e;
  }

  core::Result<core::Json> Get(const core::Context&, std::string_view path) override {
    asked.emplace_back(path);
    if (auto it = errors.find(std::string(path)); it != errors.end()) return core::fail(it->second);
    if (auto it = docs.find(std::string(path)); it != docs.end()) return it->second;
    return core::fail("docker get " + std::string(path) + " returned 404 Not Found: {\"message\":\"page not found\"}");
  }
  core::Status Ping(const core::Context&) override {
    asked.emplace_back("/_ping");
    if (!pingError.empty()) return core::fail(pingError);
    return {};
  }

  std::map<std::string, core::Json> docs;
  std::map<std::string, std::string> errors;
  std::string pingError;
  std::vector<std::string> asked;
};

}  // namespace tamro::testing
