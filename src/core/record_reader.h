// Strict decoding of records of JSON documents that come from outside (backend answers, engine answers,
// own files).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace tamro::core {

// Strict decoding of one record, as the backend's encoder writes it: a key whose value has another
// type than the field's is an error ("json: cannot unmarshal string into AgentPolicyPayload.
// policy_version of type int64"), null or an absent key leaves the zero value, unknown keys are
// ignored. The first error is kept; later reads do nothing.
class RecordReader {
 public:
  // A record that is neither an object nor null: "json: cannot unmarshal array into <record>".
  RecordReader(const Json& j, std::string_view record);

  RecordReader& string(std::string_view key, std::string& out);
  RecordReader& integer(std::string_view key, int64_t& out);
  RecordReader& real(std::string_view key, double& out);
  RecordReader& boolean(std::string_view key, bool& out);
  RecordReader& time(std::string_view key, Time& out);  // an RFC 3339 string
  RecordReader& object(std::string_view key, Json& out);  // a free-form object
  // An object whose values are all strings (labels); a null value becomes "", a null map stays null.
  RecordReader& string_map(std::string_view key, Json& out);
  RecordReader& strings(std::string_view key, std::optional<std::vector<std::string>>& out);
  // A nested value that is present and not null, or nullptr (also once an error is kept).
  const Json* value(std::string_view key);
  // Takes the error of decoding a nested value, or records that of a key of the wrong type.
  RecordReader& take(const Status& st);
  RecordReader& mistyped(const Json& v, std::string_view key, std::string_view type);

  bool ok() const { return err_.empty(); }
  Status status() const;

  // Decoders of values outside a record (map entries) name what they decode with this.
  static std::string type_error(const Json& v, std::string_view into, std::string_view type);

 private:
  const Json* member(std::string_view key);

  const Json* obj_ = nullptr;
  std::string record_;
  std::string err_;
};

}  // namespace tamro::core
