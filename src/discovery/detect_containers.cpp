// Container engines and orchestrators: Docker, Docker Swarm, Kubernetes.
#include "discovery/detectors.h"

namespace tamro::discovery {
namespace {

// The engine answering scores 20 toward Docker but 40 toward Swarm, where the engine's answer is
// the required evidence.
constexpr int kDockerAPIPoints = 20;
constexpr int kSwarmAPIPoints = 40;

// The engine's socket: the first default path that exists.
std::string dockerSocket(const Draft& draft) {
  // The two default locations are tried in order; an empty result means neither exists.
  for (const char* path : {"/var/run/docker.sock", "/run/docker.sock"})
    if (draft.exists(path)) return path;
  return {};
}

const core::Result<dockerInfo>& engineInfo(const Scanner& s, const HostFacts& f, const std::string& socket) {
  // The engine's answer is cached in f.engine, keyed by socket path, so the Docker and Swarm
  // detectors query it once per HostFacts. A different socket replaces the cached entry.
  if (!f.engine || f.engine->first != socket) f.engine.emplace(socket, s.runtime.readDockerInfo(f.ctx, socket));
  return f.engine->second;
}

}  // namespace

DiscoveredService detectDocker(const Scanner& s, const HostFacts& f) {
  Draft draft(s, f, "docker");
  const std::string socket = dockerSocket(draft);
  if (!socket.empty()) {
    draft.d.Sockets = {socket};
    draft.add("socket", kSocketPoints);
  }
  draft.process({"dockerd"});
  // The API is queried only when a socket was found; a failed query just leaves these points out.
  if (!socket.empty() && engineInfo(s, f, socket)) draft.add("docker_api", kDockerAPIPoints);
  return draft.finish(false);
}

DiscoveredService detectDockerSwarm(const Scanner& s, const HostFacts& f) {
  Draft draft(s, f, "docker_swarm");
  const std::string socket = dockerSocket(draft);
  if (socket.empty()) return {};
  const auto& info = engineInfo(s, f, socket);
  // Swarm is reported only when the engine answers and says this node is a manager; with no socket
  // or a failed query nothing is found.
  if (!info || !info->Manager) return {};
  // The socket is recorded but scores nothing here: the engine's answer already stands for it.
  draft.d.Sockets = {socket};
  draft.add("docker_api", kSwarmAPIPoints);
  draft.process({"dockerd"});
  draft.d.Orchestrator = "swarm";
  draft.d.CollectorStatus = "available";
  return draft.finish(false);
}

DiscoveredService detectKubernetes(const Scanner& s, const HostFacts& f) {
  Draft draft(s, f, "kubernetes");
  draft.process({"kubelet", "kube-proxy", "rke2", "k3s"});
  draft.unit({"kubelet.service", "rke2-server.service", "rke2-agent.service", "k3s.service"});
  draft.configFiles({"/etc/rancher/rke2/rke2.yaml", "/etc/rancher/k3s/k3s.yaml"});
  // The status is overridden only when some evidence scored; otherwise finish reports not found
  // anyway.
  if (draft.d.Confidence > 0) {
    draft.d.Orchestrator = "kubernetes";
    draft.d.CollectorStatus = "discovery_only";
    draft.d.Missing.clear();
  }
  return draft.finish(false);
}

}  // namespace tamro::discovery
