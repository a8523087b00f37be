// Wire JSON. In memory every document is an ordered_json: records are built in their field order,
// free-form objects (evidence, labels, metadata, payload, parameters) are written with their keys
// sorted by byte value by the record that holds them (see sorted_keys). The encoder writes objects
// in stored order with the backend's exact number and string rules.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/time.h"

namespace tamro::core {

using Json = nlohmann::ordered_json;

// Compact encoding. Fails with "json: unsupported value: NaN" (or +Inf/-Inf) for non-finite numbers.
Result<std::string> encode_json(const Json& value);
// Same, two-space indentation (the policy cache file).
Result<std::string> encode_json_indented(const Json& value);

// The error text of a number the wire encoding refuses (NaN, +Inf, -Inf).
std::string unsupported_number_text(double d);

// Appends the compact encoding of value to out, with the errors of encode_json; on failure out may
// hold part of the text.
Status append_json(std::string& out, const Json& value);
// The same for a free-form field: what encode_json(sorted_keys(value)) gives (null stays null),
// without copying the object.
Status append_json_sorted(std::string& out, const Json& value);

// Appends one JSON string literal with the wire escaping (<, >, &, U+2028, U+2029 escaped,
// invalid UTF-8 bytes replaced by U+FFFD).
void append_json_string(std::string& out, std::string_view s);
// True when append_json_string would copy s as it is, between quotes (nothing to escape).
bool json_string_is_plain(std::string_view s);
// The bytes that make a string not plain: controls, the characters written escaped, and every
// non-ASCII byte (checked as UTF-8 and for U+2028/U+2029).
inline constexpr auto kJsonStopBytes = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b)
    t[size_t(b)] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
  return t;
}();
// Shortest round-trip text of a finite double in the wire notation.
void append_json_double(std::string& out, double v);

// Copy of an object with its top-level keys sorted by byte value (a free-form map); nested values
// are kept as they are. Non-objects are returned unchanged. A null stays null.
Json sorted_keys(const Json& object);
// Recursively sorts every object (what a generic string-keyed decode gives), in place: members are
// moved, never copied.
void sort_keys_deep(Json& value);
// The same on a copy.
Json sorted_keys_deep(const Json& value);

// Deepest nesting of arrays and objects in a JSON text (strings skipped), without parsing it.
size_t json_nesting_depth(std::string_view text);

// Every document read from outside (backend answers, spool items, the policy cache, the state file)
// is far shallower than this; deeper ones are refused before they are parsed.
inline constexpr size_t kMaxJsonDepth = 100;

// Parse: Result with "invalid character ..." style text from the parser on failure, and
// "json: nesting exceeds N levels" for a document deeper than max_depth.
Result<Json> parse_json(std::string_view text, size_t max_depth = kMaxJsonDepth);

// %q of a string: double-quoted with Go-style escapes (\x.. for invalid bytes and controls).
std::string quote(std::string_view s);

// "string", "bool", "number", "array", "object" or "null": how decoding errors name a value.
std::string_view json_type(const Json& v);

}  // namespace tamro::core
