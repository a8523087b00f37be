// Small text helpers shared across modules.
#pragma once

#include <string>
#include <string_view>

namespace tamro::core {

inline constexpr std::string_view kSpaces = " \t\n\v\f\r";

// Without leading and trailing white space.
inline std::string_view trim_space(std::string_view s) {
  const auto b = s.find_first_not_of(kSpaces);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpaces);
  return s.substr(b, e - b + 1);
}

// ASCII lower case; other bytes are kept.
inline std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Equal ignoring ASCII letter case.
inline bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// `text` with every occurrence of `what` (non-empty) replaced by `with`, left to right.
inline std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const auto at = what.empty() ? std::string_view::npos : text.find(what);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at)).append(with);
    text.remove_prefix(at + what.size());
  }
  out.append(text);
  return out;
}

// The longest prefix of s of at most max_bytes bytes that does not end inside a UTF-8 sequence, so
// that a text cut to a byte limit stays valid wherever s was.
inline std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t n = max_bytes;
  // Step back over at most three continuation bytes (10xxxxxx) to the start of the cut character.
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++i) --n;
  return s.substr(0, n);
}

}  // namespace tamro::core
