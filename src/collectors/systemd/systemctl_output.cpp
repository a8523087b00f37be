/*
 * Turns the text systemctl prints into values: property maps from "show", rows of the failed-unit
 * table, a unit's PID, a length-bounded status text, and the JSON form of failed units. Every
 * parser walks its input with for_each_line, so a last line without a newline is still read, and a
 * trailing newline adds no empty line. Single property maps and multi-unit blocks both go through
 * add_property, so they trim the same way and keep the last value of a repeated key.
 */
#include "collectors/systemd/systemctl_output.h"

#include <array>
#include <charconv>

#include "core/glob.h"
#include "core/strings.h"

namespace tamro::collectors {
namespace {

// The evidence budget in bytes; the marker appended after a cut is not counted against it.
constexpr std::size_t kStatusMaxBytes = 500;

// Calls f(line) for every line of text, without its newline.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    f(text.substr(0, nl));
    // With no newline left, the rest was the last line; npos + 1 wraps to zero, so remove_prefix
    // would strip nothing and the loop would never end without this break.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Membership in core::kSpaces decides what separates the columns in parseFailedUnits.
bool is_space(char c) { return core::kSpaces.find(c) != std::string_view::npos; }

// Adds a "Key=Value" line (already trimmed) to props; other lines are ignored.
void add_property(UnitProperties& props, std::string_view line) {
  // Only the first '=' splits, so a value holding '=' stays whole: "Environment=A=B" gives key
  // Environment and value "A=B".
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return;
  props.insert_or_assign(std::string(core::trim_space(line.substr(0, eq))),
                         std::string(core::trim_space(line.substr(eq + 1))));
}

}  // namespace

core::Json to_json(const FailedUnit& u) {
  core::Json j = core::Json::object();
  j["unit"] = u.Unit;
  j["load"] = u.Load;
  j["active"] = u.Active;
  j["sub"] = u.Sub;
  j["description"] = u.Description;
  if (!u.Status.empty()) j["status"] = u.Status;
  return j;
}

core::Json failed_units_json(const std::vector<FailedUnit>& units) {
  if (units.empty()) return nullptr;
  core::Json list = core::Json::array();
  for (const auto& u : units) list.push_back(to_json(u));
  return list;
}

UnitProperties parseSystemctlShowOutput(std::string_view text) {
  UnitProperties props;
  for_each_line(text, [&](std::string_view line) { add_property(props, core::trim_space(line)); });
  return props;
}

std::vector<UnitProperties> parseSystemctlShowUnits(std::string_view text) {
  std::vector<UnitProperties> units;
  bool inBlock = false;
  for_each_line(text, [&](std::string_view line) {
    line = core::trim_space(line);
    // Blank lines close the current block and open none, so runs of blank lines, or blank lines
    // before the first property, never create an empty block.
    if (line.empty()) {
      inBlock = false;
      return;
    }
    // The first non-empty line after a gap opens a new map:
    // "Id=a.service\nLoadState=loaded\n\nId=b.service" gives {Id, LoadState} then {Id}.
    if (!inBlock) units.emplace_back();
    inBlock = true;
    add_property(units.back(), line);
  });
  return units;
}

std::string unitNameFor(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kTypes = {".service", ".socket", ".target", ".device",
                                                              ".mount",   ".automount", ".swap",  ".timer",
                                                              ".path",    ".slice",  ".scope"};
  // The name must be longer than the suffix: "-.mount" and "foo.timer" are kept, while ".mount"
  // alone becomes ".mount.service".
  for (auto type : kTypes)
    if (name.size() > type.size() && name.ends_with(type)) return std::string(name);
  return std::string(name) + ".service";
}

int64_t parseSystemdPID(const UnitProperties& props) {
  // MainPID is tried first; if it is 0 or does not parse, ExecMainPID is used: MainPID=0 and
  // ExecMainPID=812 give 812.
  for (std::string_view key : {"MainPID", "ExecMainPID"}) {
    const auto it = props.find(key);
    if (it == props.end()) continue;
    const std::string_view v = core::trim_space(it->second);
    int64_t pid = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
    // from_chars must consume the whole trimmed value, so "12abc" is rejected, and so are zero and
    // negative numbers.
    if (ec == std::errc() && end == v.data() + v.size() && pid > 0) return pid;
  }
  return 0;
}

std::vector<FailedUnit> parseFailedUnits(std::string_view text, const std::vector<std::string>& ignorePatterns) {
  std::vector<FailedUnit> units;
  for_each_line(text, [&](std::string_view line) {
    // The four columns, then the description's words joined by single spaces.
    std::array<std::string_view, 4> cols;
    std::size_t n = 0;
    std::string description;
    std::size_t i = 0;
    // Runs of non-space characters are fields. The first four fill the columns and the rest are
    // joined by single spaces: "a.service loaded failed failed  My   Unit" gives the description
    // "My Unit".
    while (i < line.size()) {
      while (i < line.size() && is_space(line[i])) ++i;
      const std::size_t start = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      // start == i only when the rest of the line is white space, so the scan ends there.
      if (start == i) break;
      const std::string_view field = line.substr(start, i - start);
      if (n < cols.size()) {
        cols[n++] = field;
      } else {
        if (!description.empty()) description += ' ';
        description += field;
      }
    }
    // Lines with fewer than four fields, blank ones included, give no row.
    if (n < cols.size()) return;
    for (const auto& pattern : ignorePatterns)
      if (core::path_matches(pattern, cols[0])) return;
    units.push_back(FailedUnit{std::string(cols[0]), std::string(cols[1]), std::string(cols[2]),
                               std::string(cols[3]), std::move(description), {}});
  });
  return units;
}

bool isSystemdStateWord(std::string_view s) {
  static constexpr std::array<std::string_view, 8> kStates = {
      "initializing", "starting", "running", "degraded", "maintenance", "stopping", "offline", "unknown"};
  // The match is exact and case-sensitive, so "Degraded" or "running " with a trailing space is
  // not a state word.
  for (auto w : kStates)
    if (s == w) return true;
  return false;
}

std::string shortenUnitStatus(std::string_view text) {
  // Text of exactly 500 bytes is returned unchanged; from 501 bytes on, core::utf8_prefix cuts it
  // and the marker is appended.
  if (text.size() <= kStatusMaxBytes) return std::string(text);
  std::string out(core::utf8_prefix(text, kStatusMaxBytes));
  out += "...[truncated]";
  return out;
}

}  // namespace tamro::collectors
