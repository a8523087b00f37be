// Checks that a line read back from the log spool is one whole JSON object, so that it can travel in
// a batch exactly as it was written, without being decoded and encoded again.
#pragma once

#include <cstddef>
#include <string_view>

namespace tamro::logs {

// True for exactly one JSON object (RFC 8259, strings in valid UTF-8, nesting at most `maxDepth`)
// with nothing but blanks around it.
bool isJsonObjectLine(std::string_view line, size_t maxDepth = 100);

}  // namespace tamro::logs
