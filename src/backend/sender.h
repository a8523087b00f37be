// What the agent needs from the backend: post an encoded document to a path, read a path's answer.
// Typed sending is built on top: send() encodes a report and posts it at its endpoint
// (endpoints.h); the fetches decode their answers strictly.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "backend/endpoints.h"
#include "backend/payloads.h"
#include "core/context.h"
#include "core/error.h"

namespace tamro::backend {

// Client is the real one; tests record what reaches it.
class Sender {
 public:
  using BodyReader = std::function<core::Status(std::string_view body)>;

  virtual ~Sender() = default;
  // POST of a JSON document, as encoded, to base URL + path; a 2xx answer's body is not used.
  virtual core::Status Post(const core::Context& ctx, std::string_view path, std::string_view document) = 0;
  // GET of base URL + path: `read` gets a 2xx answer's body, and its error is the GET's.
  virtual core::Status Get(const core::Context& ctx, std::string_view path, const BodyReader& read) = 0;
};

// POST of an encoded document; one that could not be encoded fails unsent with "marshal payload: %w".
core::Status post(Sender& sender, const core::Context& ctx, std::string_view path,
                  const core::Result<std::string>& document);

// A report encoded and posted at its endpoint.
template <class P>
core::Status send(Sender& sender, const core::Context& ctx, const P& payload) {
  return post(sender, ctx, Report<P>::path, Report<P>::encode(payload));
}

core::Status send_remediation_result(Sender& sender, const core::Context& ctx, std::string_view agent_id,
                                     const RemediationResultPayload& payload);

// The answers decoded strictly (payloads.h); a body that does not decode fails with "decode <path>: %w".
core::Result<AgentPolicyPayload> fetch_policy(Sender& sender, const core::Context& ctx, std::string_view agent_id);
core::Result<RemediationTasksPayload> fetch_remediation_tasks(Sender& sender, const core::Context& ctx,
                                                              std::string_view agent_id);

}  // namespace tamro::backend
