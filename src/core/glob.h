// Shell-style name matching and file-name pattern expansion.
// `*` matches any run of characters other than "/", `?` one character other than "/", `[...]` a class
// (`[^...]` negates, `[!...]` does not), a backslash quotes the next character. A malformed pattern is
// an error ("syntax error in pattern") and matches nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tamro::core {

Result<bool> path_match(std::string_view pattern, std::string_view name);
// Convenience: a malformed pattern counts as no match.
bool path_matches(std::string_view pattern, std::string_view name);

// Expands a file-name pattern in sorted order; a pattern without magic characters yields itself when
// the file exists. Only a malformed pattern is an error.
Result<std::vector<std::string>> glob(std::string_view pattern);

}  // namespace tamro::core
