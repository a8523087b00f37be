// Reading what systemctl prints: unit properties from "show", the failed-unit table of "--failed",
// the system state of "is-system-running", and the status text cut for evidence. Pure functions of
// the text, kept apart from the decisions so both are tested on recorded outputs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tamro::collectors {

// Property name → value as "systemctl show" printed them.
using UnitProperties = std::map<std::string, std::string, std::less<>>;

// One row of "systemctl --failed --plain --no-legend".
struct FailedUnit {
  std::string Unit;
  std::string Load;
  std::string Active;
  std::string Sub;
  std::string Description;  // the remaining columns joined by single spaces
  std::string Status;       // shortened "systemctl status" text; left out of the JSON when empty
};

// {"unit","load","active","sub","description"[,"status"]} in that order.
core::Json to_json(const FailedUnit& u);
// A JSON list of units; null for an empty list (nothing collected).
core::Json failed_units_json(const std::vector<FailedUnit>& units);

// "Key=Value" lines: each line trimmed, empty lines and lines without "=" skipped, split at the first
// "=", key and value trimmed; a repeated key keeps its last value.
UnitProperties parseSystemctlShowOutput(std::string_view text);

// The blocks of a "systemctl show" of several units, in the order printed: properties as above, one
// block per unit, blocks separated by empty lines.
std::vector<UnitProperties> parseSystemctlShowUnits(std::string_view text);

// The unit systemctl looks up for a name: the name itself when it ends in a unit type (".service",
// ".socket", ".mount", ...), else the name with ".service" appended.
std::string unitNameFor(std::string_view name);

// The first of MainPID, ExecMainPID that, trimmed, parses as an integer above 0; else 0.
int64_t parseSystemdPID(const UnitProperties& props);

// Rows of at least four white-space separated fields (unit, load, active, sub, description...), in
// the command's order, leaving out units whose whole name matches one of the shell patterns.
std::vector<FailedUnit> parseFailedUnits(std::string_view text, const std::vector<std::string>& ignorePatterns);

// One of the states systemd reports for the whole system ("initializing", "starting", "running",
// "degraded", "maintenance", "stopping", "offline", "unknown").
bool isSystemdStateWord(std::string_view s);

// Status output kept for evidence: up to 500 bytes whole; longer text is cut at the last character
// boundary within 500 bytes and followed by "...[truncated]".
std::string shortenUnitStatus(std::string_view text);

}  // namespace tamro::collectors
