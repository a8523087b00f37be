/*
 * Asks the container engine for /info over its socket and reduces the reply to one flag, whether
 * this node can manage a Swarm. inspectDockerInfo turns transport and HTTP failures into errors,
 * and decodeDockerInfo reads only the reply's Swarm object.
 */
#include "core/record_reader.h"
#include "core/strings.h"
#include "discovery/host_probes.h"
#include "docker/client.h"
#include "docker/records.h"

namespace tamro::discovery {

core::Result<dockerInfo> decodeDockerInfo(const core::Json& doc) {
  // A null document counts as having no Swarm data; any other non-object is an error.
  if (!doc.is_object() && !doc.is_null())
    return core::fail("json: cannot unmarshal " + std::string(doc.type_name()) + " into dockerInfo");
  // Only the two keys read here are checked: the engine's other Swarm fields may be anything.
  std::string state;
  bool control = false;
  if (doc.is_object())
    if (auto it = doc.find("Swarm"); it != doc.end()) {
      core::RecordReader r(*it, docker::dockerSwarmInfo::kName);
      r.string("LocalNodeState", state).boolean("ControlAvailable", control);
      if (auto st = r.status(); !st) return core::fail(st.error());
    }
  // A manager when control is available or the local node state equals "active" ignoring case;
  // missing keys leave both false.
  return dockerInfo{control || core::equal_fold(state, "active")};
}

core::Result<dockerInfo> inspectDockerInfo(const core::Context& ctx, const std::string& socketPath) {
  docker::APIClient client(socketPath, kProbeTimeout);
  auto doc = client.Get(ctx, "/info");
  if (!doc) {
    const int code = doc.error().status_code();
    // An error that carries an HTTP status is reported by its code alone; any other error passes
    // through unchanged.
    if (code != 0) return core::fail("docker info status " + std::to_string(code));
    return core::fail(doc.error());
  }
  return decodeDockerInfo(*doc);
}

}  // namespace tamro::discovery
