#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace tamro::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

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
  std::string out;
  std::string error;
  bool indent = false;
  int depth = 0;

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
          error = std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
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
  Encoder e;
  e.indent = indent;
  if (!e.value(v)) return fail(e.error);
  return std::move(e.out);
}

}  // namespace

void append_json_double(std::string& out, double v) {
  // Shortest round-trip digits come from the scientific form; plain notation is laid out from them
  // so that large whole numbers print as digits padded with zeros, not their exact binary expansion.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = s.find('e');
  const int exponent = std::stoi(std::string(s.substr(e + 1)));
  const bool negative = s[0] == '-';
  std::string digits;
  for (char c : s.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
    if (c != '.') digits += c;
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    if (negative) out += '-';
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int ae = exponent < 0 ? -exponent : exponent;
    if (ae >= 100) out += static_cast<char>('0' + ae / 100);
    if (ae >= 10) out += static_cast<char>('0' + ae / 10 % 10);
    out += static_cast<char>('0' + ae % 10);
    return;
  }
  if (negative) out += '-';
  if (exponent >= 0) {
    const size_t int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t n = utf8_valid_len(s, i, rune);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + n;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

Result<std::string> encode_json(const Json& value) { return encode(value, false); }
Result<std::string> encode_json_indented(const Json& value) { return encode(value, true); }

Json sorted_keys(const Json& object) {
  if (!object.is_object()) return object;
  using Item = std::pair<const std::string, Json>;
  std::vector<const Item*> items;
  items.reserve(object.size());
  for (const auto& item : object.get_ref<const Json::object_t&>()) items.push_back(&item);
  // Most free-form objects arrive already in order (decoded ones, or built in order): copy as is.
  const auto by_key = [](const Item* a, const Item* b) { return a->first < b->first; };
  if (std::is_sorted(items.begin(), items.end(), by_key)) return object;
  std::sort(items.begin(), items.end(), by_key);
  Json out = Json::object();
  auto& dst = out.get_ref<Json::object_t&>();
  dst.reserve(items.size());
  for (const Item* item : items) dst.emplace_back(item->first, item->second);
  return out;
}

Json sorted_keys_deep(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& e : value) out.push_back(sorted_keys_deep(e));
    return out;
  }
  if (!value.is_object()) return value;
  Json sorted = sorted_keys(value);
  for (auto& [k, v] : sorted.items()) v = sorted_keys_deep(v);
  return sorted;
}

Result<Json> parse_json(std::string_view text) {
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

namespace {
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}
}  // namespace

std::string json_string(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

long long json_int(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18 ? static_cast<long long>(d) : 0;
  }
  return 0;
}

double json_double(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

bool json_bool(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::vector<std::string> json_strings(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = member(obj, key);
  if (v && v->is_array())
    for (const auto& e : *v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace tamro::core
