#include "core/json.h"
#include "core/utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tamro::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that end a run copied as is.
constexpr const auto& kStop = kJsonStopBytes;

// Length of the run at the start of p that is copied as is.
size_t plain_prefix(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: as signed bytes, controls and every non-ASCII byte are below ' '.
  const __m128i space = _mm_set1_epi8(' '), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_cmplt_epi8(v, space);
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, amp));
    if (const int mask = _mm_movemask_epi8(m)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && !kStop[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte starts no valid sequence
// (overlong forms, surrogates and code points above U+10FFFF are invalid). Sets `rune`.
size_t utf8_valid_len(std::string_view s, size_t i, uint32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const size_t left = s.size() - i;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (k >= left) return false;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    rune = (b0 & 0x1Fu) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    rune = (b0 & 0x0Fu) << 12 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6 |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    rune = (b0 & 0x07u) << 18 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12 |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6 | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
    return 4;
  }
  return 0;
}

struct Encoder {
  std::string& out;
  std::string error;
  bool indent = false;
  int depth = 0;

  explicit Encoder(std::string& to) : out(to) {}

  void newline() {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  }

  bool value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out += "null";
        return true;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return true;
      case Json::value_t::number_integer: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
        out.append(buf, r.ptr);
        return true;
      }
      case Json::value_t::number_unsigned: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
        out.append(buf, r.ptr);
        return true;
      }
      case Json::value_t::number_float: {
        const double d = v.get<double>();
        if (!std::isfinite(d)) {
          error = unsupported_number_text(d);
          return false;
        }
        append_json_double(out, d);
        return true;
      }
      case Json::value_t::string:
        append_json_string(out, v.get_ref<const std::string&>());
        return true;
      case Json::value_t::binary:
        out += "null";
        return true;
      case Json::value_t::array: {
        if (v.empty()) {
          out += "[]";
          return true;
        }
        out += '[';
        ++depth;
        bool first = true;
        for (const auto& e : v) {
          if (!first) out += ',';
          first = false;
          if (indent) newline();
          if (!value(e)) return false;
        }
        --depth;
        if (indent) newline();
        out += ']';
        return true;
      }
      case Json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          return true;
        }
        out += '{';
        ++depth;
        bool first = true;
        for (const auto& [k, e] : v.items()) {
          if (!first) out += ',';
          first = false;
          if (indent) newline();
          append_json_string(out, k);
          out += indent ? ": " : ":";
          if (!value(e)) return false;
        }
        --depth;
        if (indent) newline();
        out += '}';
        return true;
      }
    }
    return true;
  }
};

Result<std::string> encode(const Json& v, bool indent) {
  std::string out;
  Encoder e(out);
  e.indent = indent;
  if (!e.value(v)) return fail(e.error);
  return out;
}

using ObjectItem = std::pair<const std::string, Json>;

bool key_less(const ObjectItem* a, const ObjectItem* b) { return a->first < b->first; }

// Items of an object in byte order of their keys.
void sorted_items(const Json& object, std::vector<const ObjectItem*>& items) {
  items.clear();
  items.reserve(object.size());
  for (const auto& item : object.get_ref<const Json::object_t&>()) items.push_back(&item);
  if (!std::is_sorted(items.begin(), items.end(), key_less)) std::sort(items.begin(), items.end(), key_less);
}

}  // namespace

std::string unsupported_number_text(double d) {
  return std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
}

void append_json_double(std::string& out, double v) {
  // A whole number below 2^53 other than -0 (most metric values): its shortest round-trip digits
  // are its exact digits, which the layout below pads back to the integer's own text.
  if (v > -9007199254740992.0 && v < 9007199254740992.0 && v != 0.0 && v == static_cast<double>(static_cast<int64_t>(v))) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    out.append(buf, r.ptr);
    return;
  }
  // Shortest round-trip digits come from the scientific form; plain notation is laid out from them
  // so that large whole numbers print as digits padded with zeros, not their exact binary expansion.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* end = r.ptr;
  const char* e = buf;
  while (*e != 'e') ++e;
  int exponent = 0;
  for (const char* q = e + 2; q < end; ++q) exponent = exponent * 10 + (*q - '0');
  if (e[1] == '-') exponent = -exponent;
  const bool negative = buf[0] == '-';
  // The significant digits without sign and point; at most 17 of them.
  char digits[24];
  size_t nd = 0;
  for (const char* q = buf + (negative ? 1 : 0); q < e; ++q)
    if (*q != '.') digits[nd++] = *q;
  char text[48];
  char* o = text;
  const double a = std::fabs(v);
  if (negative) *o++ = '-';
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, nd - 1);
      o += nd - 1;
    }
    *o++ = 'e';
    *o++ = exponent < 0 ? '-' : '+';
    const int ae = exponent < 0 ? -exponent : exponent;
    if (ae >= 100) *o++ = static_cast<char>('0' + ae / 100);
    if (ae >= 10) *o++ = static_cast<char>('0' + ae / 10 % 10);
    *o++ = static_cast<char>('0' + ae % 10);
    out.append(text, o);
    return;
  }
  if (exponent >= 0) {
    // Below 1e21: at most 21 integer digits.
    const size_t int_len = static_cast<size_t>(exponent) + 1;
    if (nd <= int_len) {
      std::memcpy(o, digits, nd);
      o += nd;
      std::memset(o, '0', int_len - nd);
      o += int_len - nd;
    } else {
      std::memcpy(o, digits, int_len);
      o += int_len;
      *o++ = '.';
      std::memcpy(o, digits + int_len, nd - int_len);
      o += nd - int_len;
    }
  } else {
    // At least 1e-6: at most five zeros after the point.
    *o++ = '0';
    *o++ = '.';
    const size_t zeros = static_cast<size_t>(-exponent - 1);
    std::memset(o, '0', zeros);
    o += zeros;
    std::memcpy(o, digits, nd);
    o += nd;
  }
  out.append(text, o);
}

bool json_string_is_plain(std::string_view s) { return plain_prefix(s.data(), s.size()) == s.size(); }

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    uint32_t rune = 0;
    const size_t len = utf8_valid_len(s, i, rune);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = plain_prefix(p, n);
  if (i == n) {
    // Nothing to escape (nearly every string): quotes and bytes in one go.
    const size_t at = out.size();
    out.append(n + 2, '"');
    if (n) std::memcpy(out.data() + at + 1, p, n);
    return;
  }
  out.reserve(out.size() + n + 8);
  out += '"';
  size_t start = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (!kStop[b]) {
      i += plain_prefix(p + i, n - i);
      continue;
    }
    if (b < 0x80) {
      out.append(p + start, i - start);
      switch (b) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t len = utf8_valid_len(s, i, rune);
    if (len == 0) {
      out.append(p + start, i - start);
      out.append("\\ufffd", 6);
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out.append(p + start, i - start);
      out.append(rune == 0x2028 ? "\\u2028" : "\\u2029", 6);
      start = i + len;
    }
    i += len;
  }
  out.append(p + start, n - start);
  out += '"';
}

Status append_json(std::string& out, const Json& value) {
  Encoder e(out);
  if (!e.value(value)) return fail(e.error);
  return {};
}

Status append_json_sorted(std::string& out, const Json& value) {
  if (!value.is_object() || value.empty()) return append_json(out, value);
  // Free-form objects are small: their item pointers fit on the stack.
  constexpr size_t kInline = 32;
  const ObjectItem* inline_items[kInline];
  std::vector<const ObjectItem*> heap_items;
  const ObjectItem** items = inline_items;
  const size_t n = value.size();
  if (n <= kInline) {
    size_t i = 0;
    for (const auto& item : value.get_ref<const Json::object_t&>()) inline_items[i++] = &item;
    if (!std::is_sorted(items, items + n, key_less)) std::sort(items, items + n, key_less);
  } else {
    sorted_items(value, heap_items);
    items = heap_items.data();
  }
  Encoder e(out);
  out += '{';
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    append_json_string(out, items[i]->first);
    out += ':';
    const Json& v = items[i]->second;
    if (v.is_string()) append_json_string(out, v.get_ref<const std::string&>());  // most labels
    else if (!e.value(v)) return fail(e.error);
  }
  out += '}';
  return {};
}

Result<std::string> encode_json(const Json& value) { return encode(value, false); }
Result<std::string> encode_json_indented(const Json& value) { return encode(value, true); }

Json sorted_keys(const Json& object) {
  if (!object.is_object()) return object;
  std::vector<const ObjectItem*> items;
  items.reserve(object.size());
  for (const auto& item : object.get_ref<const Json::object_t&>()) items.push_back(&item);
  // Most free-form objects arrive already in order (decoded ones, or built in order): copy as is.
  if (std::is_sorted(items.begin(), items.end(), key_less)) return object;
  std::sort(items.begin(), items.end(), key_less);
  Json out = Json::object();
  auto& dst = out.get_ref<Json::object_t&>();
  dst.reserve(items.size());
  for (const ObjectItem* item : items) dst.emplace_back(item->first, item->second);
  return out;
}

void sort_keys_deep(Json& value) {
  if (value.is_array()) {
    for (auto& e : value) sort_keys_deep(e);
    return;
  }
  if (!value.is_object()) return;
  auto& obj = value.get_ref<Json::object_t&>();
  for (auto& item : obj) sort_keys_deep(item.second);
  std::vector<ObjectItem*> items;
  items.reserve(obj.size());
  for (auto& item : obj) items.push_back(&item);
  if (std::is_sorted(items.begin(), items.end(), key_less)) return;
  std::sort(items.begin(), items.end(), key_less);
  // The keys are const inside the object: the members are moved into a new one in order, so no
  // subtree is copied.
  Json::object_t sorted;
  sorted.reserve(items.size());
  for (ObjectItem* item : items) sorted.emplace_back(item->first, std::move(item->second));
  obj = std::move(sorted);
}

Json sorted_keys_deep(const Json& value) {
  Json out = value;
  sort_keys_deep(out);
  return out;
}

size_t json_nesting_depth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

Result<Json> parse_json(std::string_view text, size_t max_depth) {
  // Refused before parsing: a deep document costs memory and stack in every later walk of the tree.
  if (json_nesting_depth(text) > max_depth)
    return fail("json: nesting exceeds " + std::to_string(max_depth) + " levels");
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // nlohmann's own exception text names the position; take it without letting it escape.
    try {
      Json again = Json::parse(text.begin(), text.end());
      (void)again;
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    return fail("invalid JSON");
  }
  return j;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
          if (b < 0x20 || b == 0x7f) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t n = utf8_valid_len(s, i, rune);
    if (n == 0) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    // Non-printing code points are escaped; everything else is kept as written.
    const bool printable = !(rune < 0xA0 || rune == 0xAD || (rune >= 0x2028 && rune <= 0x202E) ||
                             (rune >= 0x200B && rune <= 0x200F) || (rune >= 0x2060 && rune <= 0x206F) ||
                             rune == 0xFEFF || (rune >= 0xFFF9 && rune <= 0xFFFB) || (rune >= 0xE000 && rune <= 0xF8FF));
    if (printable) {
      out.append(s.substr(i, n));
    } else {
      char buf[16];
      if (rune < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", rune);
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", rune);
      out += buf;
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string_view json_type(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

}  // namespace tamro::core
