#include "core/case_fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tamro::core {
namespace {

struct FoldRange {
  char32_t first, last;
  uint8_t stride;
  int32_t offset;
};

constexpr FoldRange kFoldRanges[] = {
#include "core/case_folding_table.inc"
};

// The next code point of s at i, advancing i. A byte that starts no valid sequence yields
// 0x110000 + the byte: a value no code point has, so such bytes only ever equal themselves.
char32_t next_rune(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (len == 0 || i + len > s.size() || b0 > 0xF4) {
    ++i;
    return 0x110000 + b0;
  }
  char32_t c = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0x110000 + b0;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0x110000 + b0;
  }
  i += len;
  return c;
}

}  // namespace

char32_t simple_fold(char32_t c) {
  const auto it = std::upper_bound(std::begin(kFoldRanges), std::end(kFoldRanges), c,
                                   [](char32_t v, const FoldRange& r) { return v < r.first; });
  if (it == std::begin(kFoldRanges)) return c;
  const FoldRange& r = *std::prev(it);
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + r.offset);
}

bool equal_simple_fold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t x = next_rune(a, i), y = next_rune(b, j);
    if (x != y && simple_fold(x) != simple_fold(y)) return false;
  }
  return i == a.size() && j == b.size();
}

std::u32string simple_fold_key(std::string_view s) {
  std::u32string key;
  key.reserve(s.size());
  for (size_t i = 0; i < s.size();) key.push_back(simple_fold(next_rune(s, i)));
  return key;
}

}  // namespace tamro::core
