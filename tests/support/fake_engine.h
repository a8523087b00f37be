// A stand-in Docker engine behind the requester interface, for the collectors that read the engine:
// canned documents per path (by default the real engine's answers recorded in tests/data/docker and
// tests/data/swarm) or errors worded as the real client words them, with the paths asked recorded.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "docker/requester.h"

namespace tamro::testing {

inline std::string testData(const std::string& relative) {
  std::ifstream in(std::string(TAMRO_TEST_DATA) + "/" + relative, std::ios::binary);
  if (!in) throw std::runtime_error("missing test data " + relative);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline core::Json dockerFixture(const std::string& name) { return *core::parse_json(testData("docker/" + name)); }
inline std::string swarmData(const std::string& name) { return testData("swarm/" + name); }
inline core::Json swarmJson(const std::string& name) { return *core::parse_json(swarmData(name)); }

class FakeEngine final : public docker::Requester {
 public:
  // The real engine's /version, /info, /system/df and /containers/json?all=1.
  static FakeEngine recorded() {
    FakeEngine e;
    for (const auto& [path, file] : std::map<std::string, std::string>{{"/version", "version.json"},
                                                                       {"/info", "info.json"},
                                                                       {"/system/df", "system_df.json"},
                                                                       {"/containers/json?all=1", "containers_json_all_1.json"}})
      e.answer(path, dockerFixture(file));
    return e;
  }
  // The recorded one-manager Swarm with the services of tests/data/swarm/README.md.
  static FakeEngine recordedSwarm() {
    FakeEngine e;
    for (const auto& [path, file] : std::map<std::string, std::string>{{"/info", "info.json"},
                                                                       {"/nodes", "nodes.json"},
                                                                       {"/services", "services.json"},
                                                                       {"/tasks", "tasks.json"},
                                                                       {"/networks", "networks.json"},
                                                                       {"/networks/ingress", "networks_ingress.json"}})
      e.answer(path, swarmJson(file));
    return e;
  }

  void answer(const std::string& path, core::Json doc) {
    errors.erase(path);
    docs[path] = std::move(doc);
  }
  // A non-2xx answer, worded as the client words it.
  void status(const std::string& path, const std::string& statusLine, const std::string& body) {
    fail(path, "docker get " + path + " returned " + statusLine + ": " + body);
  }
  void fail(const std::string& path, const std::string& error) {
    docs.erase(path);
    errors[path] = error;
  }

  core::Result<core::Json> Get(const core::Context&, std::string_view path) override {
    const std::string p(path);
    asked.push_back(p);
    if (auto it = errors.find(p); it != errors.end()) return core::fail(it->second);
    if (auto it = docs.find(p); it != docs.end()) return it->second;
    return core::fail("docker get " + p + " returned 404 Not Found: {\"message\":\"page not found\"}");
  }
  core::Status Ping(const core::Context&) override {
    asked.emplace_back("/_ping");
    if (!pingError.empty()) return core::fail(pingError);
    return {};
  }

  std::map<std::string, core::Json> docs;
  std::map<std::string, std::string> errors;
  std::string pingError;  // empty: the ping succeeds
  std::vector<std::string> asked;
};

}  // namespace tamro::testing
