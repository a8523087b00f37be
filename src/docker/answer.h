// Engine answers decoded into only what the records read. An answer may be tens of megabytes of
// keys the agent never looks at; building the whole tree first costs many times its size. The
// decoder keeps the keys a record names (with their values exactly as written, so a key of the
// wrong type is still a decoding error) and passes over the rest, and it refuses an answer whose
// kept part would need more memory than kMaxDecodedAnswer.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tamro::docker {

struct KeyFilter;

// One key a record reads. `nested` is the record (or list of records) found under it, itself
// filtered; null keeps the value whole (scalars, lists of strings, label maps).
struct KeptKey {
  std::string_view key;
  const KeyFilter* nested = nullptr;
};

// The keys of one record; applied to every element when the value is a list.
struct KeyFilter {
  std::span<const KeptKey> keys;
  size_t recordBytes = 0;  // memory of one decoded record, counted against the limit
};

// Memory the kept part of one answer may take, as the decoder counts it (the tree and the records
// made from it): four times the largest answer read, so that an answer of that size shaped as the
// engine writes them fits, while one made of little but kept values (a million one-byte tags) is
// refused long before it costs ten times its size.
inline constexpr size_t kMaxDecodedAnswer = size_t{256} << 20;

// Parses `text` keeping what `keep` names (null: everything). Errors: the parser's own text for
// malformed JSON, "json: nesting exceeds N levels", "decode docker answer: kept part exceeds N
// bytes", and the context's error once it is done (looked at every few thousand values).
core::Result<core::Json> decodeKept(std::string_view text, const KeyFilter* keep, const core::Context& ctx,
                                    size_t limit = kMaxDecodedAnswer);
// The same over a parsed document: what decodeKept would keep of its text.
core::Result<core::Json> keepOnly(const core::Json& doc, const KeyFilter* keep, const core::Context& ctx,
                                  size_t limit = kMaxDecodedAnswer);

}  // namespace tamro::docker
