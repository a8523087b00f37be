// Text made valid UTF-8 the way the wire encoding does it (defined beside the encoder, json.cpp).
#pragma once

#include <string>
#include <string_view>

namespace tamro::core {

// s with every byte that starts no valid UTF-8 sequence replaced by U+FFFD, one for each such
// byte, as append_json_string writes it.
std::string valid_utf8(std::string_view s);

}  // namespace tamro::core
