// A Docker engine for the Swarm collector's logic: answers recorded from the private test engine
// (tests/data/swarm), per path, or an error as the real client words it.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "docker/requester.h"

namespace tamro::collectors::testing {

inline std::string swarmData(const std::string& name) {
  std::ifstream in(std::string(TAMRO_TEST_DATA) + "/swarm/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing test data " + name);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline core::Json swarmJson(const std::string& name) { return *core::parse_json(swarmData(name)); }

class FakeEngine final : public docker::Requester {
 public:
  // The recorded one-manager Swarm with the services of tests/data/swarm/README.md.
  static FakeEngine recorded() {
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

  void answer(const std::string& path, core::Json doc) { answers_[path] = std::move(doc); }
  // A non-2xx answer, worded as the client words it.
  void status(const std::string& path, const std::string& statusLine, const std::string& body) {
    fail(path, "docker get " + path + " returned " + statusLine + ": " + body);
  }
  void fail(const std::string& path, const std::string& error) {
    answers_.erase(path);
    errors_[path] = error;
  }

  core::Result<core::Json> Get(const core::Context&, std::string_view path) override {
    const std::string p(path);
    requests.push_back(p);
    if (auto e = errors_.find(p); e != errors_.end()) return core::fail(e->second);
    if (auto a = answers_.find(p); a != answers_.end()) return a->second;
    return core::fail("docker get " + p + " returned 404 Not Found: {\"message\":\"page not found\"}");
  }
  core::Status Ping(const core::Context&) override { return {}; }

  std::vector<std::string> requests;

 private:
  std::map<std::string, core::Json> answers_;
  std::map<std::string, std::string> errors_;
};

}  // namespace tamro::collectors::testing
