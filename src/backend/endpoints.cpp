/*
 * Builds the per-agent backend paths from a fixed prefix, the agent ID as given and a resource
 * tail, e.g. agent "ab12" with "/policy" gives "/api/v1/agents/ab12/policy".
 */
#include "backend/endpoints.h"

namespace tamro::backend {
namespace {

constexpr std::string_view kAgentsPrefix = "/api/v1/agents/";

std::string agent_path(std::string_view agent_id, std::string_view tail) {
  std::string p;
  // One reservation covers all three parts, so the appends never reallocate.
  p.reserve(kAgentsPrefix.size() + agent_id.size() + tail.size());
  return p.append(kAgentsPrefix).append(agent_id).append(tail);
}

}  // namespace

std::string policy_path(std::string_view agent_id) { return agent_path(agent_id, "/policy"); }
std::string remediation_tasks_path(std::string_view agent_id) { return agent_path(agent_id, "/remediation/tasks"); }
std::string remediation_results_path(std::string_view agent_id) { return agent_path(agent_id, "/remediation/results"); }

}  // namespace tamro::backend
