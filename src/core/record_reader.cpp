/*
 * Decodes the fields of one JSON object into typed outputs and keeps only the first error, as text
 * in err_. Every typed reader goes through member, which yields nothing for an absent or null key,
 * for a record that is not an object, or once an error is kept. So after a failure, later calls in
 * a chain leave their outputs untouched. A wrong type goes through mistyped to type_error, which
 * names the record, the key and the expected type. At the end of a chain, status turns the kept
 * text into a failure.
 */
#include "core/record_reader.h"

namespace tamro::core {

std::string RecordReader::type_error(const Json& v, std::string_view into, std::string_view type) {
  std::string what(json_type(v));
  // A number is named with its text, a string that does not parse as what it should with its value.
  if (v.is_number() || (v.is_string() && type == "time")) what += " " + v.dump();
  return "json: cannot unmarshal " + what + " into " + std::string(into) + " of type " + std::string(type);
}

// A null document leaves obj_ empty without an error, so every field keeps the value it had.
RecordReader::RecordReader(const Json& j, std::string_view record) : record_(record) {
  if (j.is_object())
    obj_ = &j;
  else if (!j.is_null())
    err_ = "json: cannot unmarshal " + std::string(json_type(j)) + " into " + record_;
}

Status RecordReader::status() const {
  if (err_.empty()) return {};
  return fail(err_);
}

const Json* RecordReader::member(std::string_view key) {
  if (!obj_ || !err_.empty()) return nullptr;
  auto it = obj_->find(std::string(key));
  // A null member counts as absent, so the caller's output keeps its prior value.
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

const Json* RecordReader::value(std::string_view key) { return member(key); }

RecordReader& RecordReader::mistyped(const Json& v, std::string_view key, std::string_view type) {
  if (err_.empty()) err_ = type_error(v, record_ + "." + std::string(key), type);
  return *this;
}

RecordReader& RecordReader::take(const Status& st) {
  // A nested error is taken only when none is kept yet, so the earliest failure wins.
  if (!st && err_.empty()) err_ = st.error().message();
  return *this;
}

RecordReader& RecordReader::string(std::string_view key, std::string& out) {
  if (const Json* v = member(key)) {
    if (v->is_string()) out = v->get<std::string>();
    else mistyped(*v, key, "string");
  }
  return *this;
}

RecordReader& RecordReader::integer(std::string_view key, int64_t& out) {
  if (const Json* v = member(key)) {
    // Unsigned values are accepted up to INT64_MAX: 9223372036854775808 is mistyped as int64, and
    // so is 1.5, which is not an integer.
    if (v->is_number_integer() && !v->is_number_unsigned()) out = v->get<int64_t>();
    else if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) out = v->get<int64_t>();
    else mistyped(*v, key, "int64");
  }
  return *this;
}

RecordReader& RecordReader::real(std::string_view key, double& out) {
  if (const Json* v = member(key)) {
    if (v->is_number()) out = v->get<double>();
    else mistyped(*v, key, "float64");
  }
  return *this;
}

RecordReader& RecordReader::boolean(std::string_view key, bool& out) {
  if (const Json* v = member(key)) {
    if (v->is_boolean()) out = v->get<bool>();
    else mistyped(*v, key, "bool");
  }
  return *this;
}

RecordReader& RecordReader::time(std::string_view key, Time& out) {
  if (const Json* v = member(key)) {
    std::optional<Time> t;
    // A non-string value and a string that does not parse as RFC 3339 both end in the same "time"
    // error.
    if (v->is_string()) t = Time::parse_rfc3339(v->get_ref<const std::string&>());
    if (t) out = *t;
    else mistyped(*v, key, "time");
  }
  return *this;
}

RecordReader& RecordReader::object(std::string_view key, Json& out) {
  if (const Json* v = member(key)) {
    if (v->is_object()) out = *v;
    else mistyped(*v, key, "object");
  }
  return *this;
}

RecordReader& RecordReader::string_map(std::string_view key, Json& out) {
  if (const Json* v = member(key)) {
    if (!v->is_object()) return mistyped(*v, key, "map[string]string");
    // Every entry is checked before out is assigned, so a bad entry leaves out unchanged; the
    // error names the map's key and the offending entry's value.
    for (const auto& [k, e] : v->items())
      if (!e.is_string() && !e.is_null()) return mistyped(e, key, "string");
    out = *v;
    // A null value decodes as the empty string, as a string map holds no nulls.
    for (auto& [k, e] : out.items())
      if (e.is_null()) e = "";
  }
  return *this;
}

RecordReader& RecordReader::strings(std::string_view key, std::optional<std::vector<std::string>>& out) {
  if (const Json* v = member(key)) {
    if (!v->is_array()) {
      mistyped(*v, key, "[]string");
      return *this;
    }
    std::vector<std::string> list;
    list.reserve(v->size());
    // A null element becomes an empty string; the first element of another type stops decoding,
    // leaving out as it was.
    for (const auto& e : *v) {
      if (e.is_null()) {
        list.emplace_back();
      } else if (e.is_string()) {
        list.push_back(e.get<std::string>());
      } else {
        mistyped(e, key, "string");
        return *this;
      }
    }
    out = std::move(list);
  }
  return *this;
}

}  // namespace tamro::core
