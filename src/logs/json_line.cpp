/*
 * Checks, without building any value, that a line is exactly one JSON object. A Checker moves one
 * pointer from the start of the text toward its end by recursive descent. value() looks at the
 * first byte and hands off to the string, container, literal or number parser; each one either
 * advances p_ past what it accepted or returns false. The nesting depth is passed down so
 * container() can refuse lines nested deeper than maxDepth, which also bounds the recursion. Each
 * call builds a fresh Checker, so no state carries over from one line to the next.
 */
#include "logs/json_line.h"

#include <array>
#include <cstdint>

namespace tamro::logs {
namespace {

// Bytes a string cannot simply pass over: the quote, the backslash, controls and non-ASCII.
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  // Everything not marked here is skipped by the fast loop in string(), so only quotes,
  // backslashes, control bytes and UTF-8 lead bytes stop it.
  for (int b = 0; b < 256; ++b) t[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\';
  return t;
}();

class Checker {
 public:
  Checker(std::string_view s, size_t maxDepth) : p_(s.data()), end_(s.data() + s.size()), maxDepth_(maxDepth) {}

  bool object_line() {
    blanks();
    if (p_ == end_ || *p_ != '{') return false;
    // The blanks check that follows rejects anything after the object, so "{} {}" and "{}x" both
    // fail.
    if (!value(0)) return false;
    blanks();
    return p_ == end_;
  }

 private:
  void blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool lit(std::string_view w) {
    if (size_t(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  static bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool string() {
    ++p_;  // the opening quote
    while (p_ != end_) {
      // Plain ASCII runs (nearly all of a log message) in a tight loop.
      while (p_ != end_ && !kSpecial[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) break;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      // A raw control byte such as a literal tab or newline must be escaped inside a JSON string,
      // so it fails the line.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++p_ == end_) return false;
        const char e = *p_++;
        if (e == 'u') {
          if (end_ - p_ < 4 || !hex(p_[0]) || !hex(p_[1]) || !hex(p_[2]) || !hex(p_[3])) return false;
          p_ += 4;
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      if (!utf8()) return false;
    }
    return false;
  }

  // One multi-byte UTF-8 sequence: no overlong forms, no surrogates, nothing past U+10FFFF.
  bool utf8() {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const size_t left = size_t(end_ - p_);
    auto cont = [&](size_t i) { return i < left && (u[i] & 0xC0) == 0x80; };
    // Leads 0xC0 and 0xC1 could only encode ASCII in two bytes, so two-byte leads start at 0xC2;
    // cont() also checks that each continuation byte lies before end_.
    if (u[0] >= 0xC2 && u[0] <= 0xDF) {
      if (!cont(1)) return false;
      p_ += 2;
    } else if (u[0] >= 0xE0 && u[0] <= 0xEF) {
      if (!cont(1) || !cont(2)) return false;
      // After 0xE0 a second byte below 0xA0 would encode a value under U+0800; after 0xED one
      // above 0x9F would encode a surrogate in U+D800..U+DFFF.
      if (u[0] == 0xE0 && u[1] < 0xA0) return false;
      if (u[0] == 0xED && u[1] > 0x9F) return false;
      p_ += 3;
    } else if (u[0] >= 0xF0 && u[0] <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      // After 0xF0 a second byte below 0x90 would encode a value under U+10000; after 0xF4 one
      // above 0x8F would pass U+10FFFF.
      if (u[0] == 0xF0 && u[1] < 0x90) return false;
      if (u[0] == 0xF4 && u[1] > 0x8F) return false;
      p_ += 4;
    } else {
      return false;
    }
    return true;
  }

  bool number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    // A leading zero stands alone. In "01", number() stops after the 0, and the caller then finds
    // '1' where a ',' or closing bracket belongs, so the line fails.
    if (*p_ == '0') {
      ++p_;
    } else if (digit(*p_)) {
      while (p_ != end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    return true;
  }

  bool value(size_t depth) {
    blanks();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': return string();
      case '{': return container(depth, '}');
      case '[': return container(depth, ']');
      case 't': return lit("true");
      case 'f': return lit("false");
      case 'n': return lit("null");
      default: return number();
    }
  }

  bool container(size_t depth, char close) {
    // The outermost object enters at depth 0 and counts as 1, so maxDepth 100 allows 100 nested
    // containers and maxDepth 0 rejects every line.
    if (depth + 1 > maxDepth_) return false;
    ++p_;
    blanks();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      if (close == '}') {
        blanks();
        // Keys must be strings. This also rejects a trailing comma in an object; in an array,
        // value() passes the ']' to number(), which fails.
        if (p_ == end_ || *p_ != '"' || !string()) return false;
        blanks();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
      }
      if (!value(depth + 1)) return false;
      blanks();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != close) return false;
      ++p_;
      return true;
    }
  }

  const char* p_;
  const char* end_;
  size_t maxDepth_;
};

}  // namespace

bool isJsonObjectLine(std::string_view line, size_t maxDepth) { return Checker(line, maxDepth).object_line(); }

}  // namespace tamro::logs
