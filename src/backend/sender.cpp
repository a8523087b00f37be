/*
 * Typed requests over a Sender. fetch runs a GET and decodes the answer's body into a
 * default-constructed T from inside the reader callback, so a body that will not decode fails the
 * GET itself. post checks the encoding result before sending anything, so a payload that could not
 * be encoded never reaches the backend. The named helpers only choose the agent's path and the
 * payload type.
 */
#include "backend/sender.h"

namespace tamro::backend {
namespace {

template <class T>
core::Result<T> fetch(Sender& sender, const core::Context& ctx, const std::string& path) {
  T out;
  // The reader fills `out` by reference, and `out` is returned only when the whole Get succeeds.
  auto st = sender.Get(ctx, path, [&](std::string_view body) -> core::Status {
    auto j = core::parse_json(body);
    if (!j) return core::fail(j.error().wrap("decode " + path));
    if (auto decoded = from_json(*j, out); !decoded) return core::fail(decoded.error().wrap("decode " + path));
    return {};
  });
  if (!st) return core::fail(st.error());
  return out;
}

}  // namespace

core::Status post(Sender& sender, const core::Context& ctx, std::string_view path,
                  const core::Result<std::string>& document) {
  // An encoding failure is reported here and Post is not called.
  if (!document) return core::fail(document.error().wrap("marshal payload"));
  return sender.Post(ctx, path, *document);
}

core::Status send_remediation_result(Sender& sender, const core::Context& ctx, std::string_view agent_id,
                                     const RemediationResultPayload& payload) {
  return post(sender, ctx, remediation_results_path(agent_id), encode_remediation_result(payload));
}

core::Result<AgentPolicyPayload> fetch_policy(Sender& sender, const core::Context& ctx, std::string_view agent_id) {
  return fetch<AgentPolicyPayload>(sender, ctx, policy_path(agent_id));
}

core::Result<RemediationTasksPayload> fetch_remediation_tasks(Sender& sender, const core::Context& ctx,
                                                              std::string_view agent_id) {
  return fetch<RemediationTasksPayload>(sender, ctx, remediation_tasks_path(agent_id));
}

}  // namespace tamro::backend
