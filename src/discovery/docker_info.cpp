#include "core/json.h"
#include "core/strings.h"
#include "discovery/host_probes.h"

namespace tamro::discovery {

core::Result<dockerInfo> decodeDockerInfo(std::string_view body) {
  auto doc = core::parse_json(body);
  if (!doc) return core::fail(doc.error());
  std::string nodeState;
  bool controlAvailable = false;
  if (!doc->is_object() && !doc->is_null()) return core::fail("json: cannot unmarshal " + std::string(doc->type_name()) + " into dockerInfo");
  if (doc->is_object()) {
    if (auto it = doc->find("Swarm"); it != doc->end() && !it->is_null()) {
      if (!it->is_object()) return core::fail("json: cannot unmarshal " + std::string(it->type_name()) + " into Swarm");
      const auto& swarm = *it;
      if (auto s = swarm.find("LocalNodeState"); s != swarm.end() && !s->is_null()) {
        if (!s->is_string()) return core::fail("json: cannot unmarshal into Swarm.LocalNodeState of type string");
        nodeState = s->get<std::string>();
      }
      if (auto c = swarm.find("ControlAvailable"); c != swarm.end() && !c->is_null()) {
        if (!c->is_boolean()) return core::fail("json: cannot unmarshal into Swarm.ControlAvailable of type bool");
        controlAvailable = c->get<bool>();
      }
    }
  }
  return dockerInfo{controlAvailable || core::equal_fold(nodeState, "active")};
}

core::Result<dockerInfo> inspectDockerInfo(const core::Context& ctx, const std::string& socketPath) {
  core::HttpClientOptions options;
  options.timeout = kProbeTimeout;
  options.unix_socket = socketPath;
  core::HttpClient client(std::move(options));
  auto answer = client.get(ctx, "http://docker/info");
  if (!answer) return core::fail(answer.error());
  if (!answer->ok()) return core::fail("docker info status " + std::to_string(answer->status_code));
  return decodeDockerInfo(answer->body);
}

}  // namespace tamro::discovery
