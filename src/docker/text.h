// Texts of the Docker checks: sizes for people, and names compared as operators write them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tamro::docker {

// "0 B" below 1; "512 B"; "1.0 KB", "1.5 GB": divided by 1024 at most four times, up to TB.
std::string humanBytes(int64_t n);

// Whether some element, trimmed, equals the trimmed text under Unicode simple case folding.
bool containsString(const std::vector<std::string>& list, std::string_view text);

// The first value whose trimmed text is not empty, untrimmed; "" when all are blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

}  // namespace tamro::docker
