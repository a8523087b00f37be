// Wire JSON. In memory every document is an ordered_json: records are built in their field order,
// free-form objects (evidence, labels, metadata, payload, parameters) are written with their keys
// sorted by byte value by the record that holds them (see sorted_keys). The encoder writes objects
// in stored order with the backend's exact number and string rules.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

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
// Shortest round-trip text of a finite double in the wire notation.
void append_json_double(std::string& out, double v);

// Copy of an object with its top-level keys sorted by byte value (a free-form map); nested values
// are kept as they are. Non-objects are returned unchanged. A null stays null.
Json sorted_keys(const Json& object);
// Recursively sorts every object (what a generic string-keyed decode gives).
Json sorted_keys_deep(const Json& value);

// Lenient parse: Result with "invalid character ..." style text from the parser on failure.
Result<Json> parse_json(std::string_view text);

// %q of a string: double-quoted with Go-style escapes (\x.. for invalid bytes and controls).
std::string quote(std::string_view s);

// Lenient readers for decoding records: a missing or mistyped key leaves the zero value.
std::string json_string(const Json& obj, std::string_view key);
long long json_int(const Json& obj, std::string_view key);
double json_double(const Json& obj, std::string_view key);
bool json_bool(const Json& obj, std::string_view key);
std::vector<std::string> json_strings(const Json& obj, std::string_view key);

}  // namespace tamro::core
