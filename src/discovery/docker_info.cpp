#include "core/strings.h"
#include "discovery/host_probes.h"
#include "docker/client.h"
#include "docker/records.h"

namespace tamro::discovery {

core::Result<dockerInfo> decodeDockerInfo(const core::Json& doc) {
  if (!doc.is_object() && !doc.is_null())
    return core::fail("json: cannot unmarshal " + std::string(doc.type_name()) + " into dockerInfo");
  docker::dockerSwarmInfo swarm;
  if (doc.is_object())
    if (auto it = doc.find("Swarm"); it != doc.end())
      if (auto st = docker::decode(*it, swarm); !st) return core::fail(st.error());
  return dockerInfo{swarm.ControlAvailable || core::equal_fold(swarm.LocalNodeState, "active")};
}

core::Result<dockerInfo> inspectDockerInfo(const core::Context& ctx, const std::string& socketPath) {
  docker::APIClient client(socketPath, kProbeTimeout);
  auto doc = client.Get(ctx, "/info");
  if (!doc) {
    const int code = doc.error().status_code();
    if (code != 0) return core::fail("docker info status " + std::to_string(code));
    return core::fail(doc.error());
  }
  return decodeDockerInfo(*doc);
}

}  // namespace tamro::discovery
