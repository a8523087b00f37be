// Documents exchanged with the backend. Each record converts to a Json in its field order with its
// omit-empty rules; free-form objects (evidence, labels, metadata, payload, parameters) are written
// with their top-level keys sorted. A null Json in a free-form field means "absent".
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "core/time.h"

namespace tamro::backend {

using core::Json;
using core::Time;

struct CheckResult {
  std::string source;
  std::string check_name;
  std::string state;
  std::string output;
  Json evidence;  // object or null
  Time checked_at;
};

struct MetricSample {
  std::string name;
  double value = 0;
  std::string unit;
  Json labels;  // object or null
  Time observed_at;
};

Json to_json(const CheckResult& c);
Json to_json(const MetricSample& m);

}  // namespace tamro::backend
