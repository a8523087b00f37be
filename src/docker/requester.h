// The one way the agent's collectors talk to the Docker Engine: read-only GETs of its HTTP API over
// the engine's Unix socket. Collectors depend on this interface only, so a fake engine can drive
// their logic in tests.
#pragma once

#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "docker/answer.h"

namespace tamro::docker {

// dockerRequester
class Requester {
 public:
  virtual ~Requester() = default;
  // GET path (no API version prefix, may carry a query). A 2xx answer is returned parsed; a
  // transport failure unchanged; any other status as "docker get PATH returned STATUS: BODY".
  virtual core::Result<core::Json> Get(const core::Context& ctx, std::string_view path) = 0;
  // Get keeping only what `keep` names (decodeKept): what records are filled from. The default
  // trims the whole answer of Get; the real client decodes its body that way from the start.
  virtual core::Result<core::Json> GetKept(const core::Context& ctx, std::string_view path, const KeyFilter& keep) {
    auto doc = Get(ctx, path);
    if (!doc) return doc;
    return keepOnly(*doc, &keep, ctx);
  }
  // GET /_ping: a 2xx answer with any body is success; otherwise "docker ping returned STATUS: BODY".
  virtual core::Status Ping(const core::Context& ctx) = 0;
};

// Get into a record or list of records: needs a `decode(const core::Json&, T&) -> core::Status`
// found by argument-dependent lookup. Unknown keys are ignored and missing keys leave zero values;
// a key of the wrong type is a decoding error (the target may be partly filled).
// The keys a record reads (T::kKeys); a list of records reads those of each element.
template <class T>
struct keptKeysOf {
  static const KeyFilter& get() { return T::kKeys; }
};
template <class T>
struct keptKeysOf<std::vector<T>> {
  static const KeyFilter& get() { return T::kKeys; }
};

template <class T>
core::Status Get(Requester& requester, const core::Context& ctx, std::string_view path, T& target) {
  auto doc = requester.GetKept(ctx, path, keptKeysOf<T>::get());
  if (!doc) return std::unexpected(doc.error());
  return decode(*doc, target);
}

}  // namespace tamro::docker
