// What collectors produce for the cycle's reports: check results and metric samples. They know
// nothing of how the reports reach the backend.
#pragma once

#include <string>

#include "core/json.h"
#include "core/time.h"

namespace tamro::core {

// One health check's outcome. State: "ok", "warning", "critical", "degraded", "skipped" or "info".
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

}  // namespace tamro::core
