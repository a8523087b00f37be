// Unicode simple case folding (one code point to one code point), for names that operators may
// write in any letter case.
#pragma once

#include <string>
#include <string_view>

namespace tamro::core {

// The simple case folding of a code point; itself when it has none.
char32_t simple_fold(char32_t c);

// Equal under simple case folding, code point by code point, as UTF-8. Bytes that are not valid
// UTF-8 compare as themselves.
bool equal_simple_fold(std::string_view a, std::string_view b);

// The folded code points of s: two strings are equal_simple_fold exactly when their keys are equal,
// so the key can index values compared that way.
std::u32string simple_fold_key(std::string_view s);

}  // namespace tamro::core
