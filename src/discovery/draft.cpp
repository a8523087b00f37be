/*
 * Implements Draft's evidence finders over the host facts and the scanner's runtime. The
 * constructor fills the record from the collector's registry entry. Each finder appends what it
 * found to d and calls add for its points and source, and finish decides whether the draft counts
 * as found before passing d to finalize. List fields build up across finders, while later finds
 * overwrite the process, unit and status fields.
 */
#include <algorithm>

#include "core/strings.h"
#include "discovery/detectors.h"

namespace tamro::discovery {

Draft::Draft(const Scanner& s, const HostFacts& f, std::string_view collectorName)
    : scanner(s), facts(f), settings(s.settings(collectorName)) {
  // The entry is dereferenced without a check, so every collectorName passed in needs a registry
  // entry.
  const RegistryEntry* e = registryEntry(collectorName);
  d.ServiceType = std::string(e->ServiceType);
  d.ServiceName = d.ServiceType;
  d.DisplayName = std::string(e->DisplayName);
  // Starts as "active" and is replaced by the unit's active state when a unit is found.
  d.Status = "active";
  d.Evidence = Json::object();
  d.CollectorName = std::string(e->CollectorName);
  d.CollectorStatus = std::string(e->DefaultStatus);
  d.Missing.assign(e->DefaultMissing.begin(), e->DefaultMissing.end());
  // Both timestamps come from the facts' time, so every detection built from one HostFacts shares
  // it.
  d.DiscoveredAt = f.t;
  d.LastSeenAt = f.t;
}

namespace {

ProcessRef ref(const processInfo& p) { return {p.PID, p.Name, p.Cmdline}; }

}  // namespace

bool Draft::process(std::initializer_list<std::string_view> names) {
  const processInfo* p = findAnyProcess(facts.processes, names);
  if (!p) return false;
  d.Process = ref(*p);
  add("process", kProcessPoints);
  return true;
}

bool Draft::processCmdline(std::string_view text) {
  const processInfo* p = findProcessContains(facts.processes, text);
  if (!p) return false;
  d.Process = ref(*p);
  add("process", kProcessPoints);
  return true;
}

namespace {

// Always returns true, so unit and unitPrefix can return its result directly.
bool recordUnit(Draft& draft, const unitInfo& u) {
  draft.d.SystemdUnit = u.Name;
  draft.d.Status = u.Active;
  draft.add("systemd", kSystemdPoints);
  return true;
}

}  // namespace

bool Draft::unit(std::initializer_list<std::string_view> names) {
  // Names form the outer loop, so the order of the candidates decides which unit is picked, not
  // the order of the listing.
  for (const auto name : names)
    for (const auto& u : facts.units)
      if (u.Name == name) return recordUnit(*this, u);
  return false;
}

bool Draft::unitPrefix(std::string_view prefix) {
  // Here the listing order decides: the first unit in facts.units with the prefix is picked.
  for (const auto& u : facts.units)
    if (u.Name.starts_with(prefix)) return recordUnit(*this, u);
  return false;
}

bool Draft::ports(std::initializer_list<int64_t> set) {
  bool found = false;
  // Every matching entry is recorded, so a port listed twice in facts.ports is recorded twice,
  // while the port points are added once.
  for (const auto& p : facts.ports)
    if (std::find(set.begin(), set.end(), p.Port) != set.end()) {
      d.Ports.push_back(p.Port);
      found = true;
    }
  if (found) add("port", kPortPoints);
  return found;
}

bool Draft::configFiles(std::initializer_list<std::string_view> paths) {
  auto files = existingFiles(scanner.runtime, paths);
  if (files.empty()) return false;
  d.ConfigFiles.insert(d.ConfigFiles.end(), files.begin(), files.end());
  add("config_file", kConfigFilePoints);
  return true;
}

bool Draft::configPattern(const std::string& pattern) {
  auto matches = scanner.runtime.glob(pattern);
  // A glob error counts the same as no match.
  if (!matches || matches->empty()) return false;
  for (const auto& path : *matches) {
    auto info = scanner.runtime.stat(path);
    // Directories and entries that cannot be stat'ed are not recorded, but the pattern still
    // scores because it matched.
    if (info && !info->IsDir) d.ConfigFiles.push_back({path, info->Size, info->MTime});
  }
  add("config_file", kConfigFilePoints);
  return true;
}

bool Draft::sockets(const std::vector<std::string>& paths) {
  bool found = false;
  for (const auto& path : paths)
    if (exists(path)) {
      d.Sockets.push_back(path);
      found = true;
    }
  if (found) add("socket", kSocketPoints);
  return found;
}

bool Draft::socketPattern(const std::string& pattern) {
  auto matches = scanner.runtime.glob(pattern);
  if (!matches || matches->empty()) return false;
  // Every match is recorded as a socket without a check of its file type.
  d.Sockets.insert(d.Sockets.end(), matches->begin(), matches->end());
  add("socket", kSocketPoints);
  return true;
}

bool Draft::endpoint(const std::vector<std::string>& candidates) {
  for (const auto& url : candidates) {
    // Unreachable candidates are skipped; only the first reachable one is recorded and scored.
    if (!scanner.runtime.probeEndpoint(facts.ctx, url).Reachable) continue;
    d.Endpoints.push_back(url);
    add("endpoint", kEndpointPoints);
    return true;
  }
  return false;
}

bool Draft::binary(std::initializer_list<std::string_view> names) {
  for (const auto name : names)
    if (scanner.runtime.lookPath(std::string(name))) {
      add("binary", kBinaryPoints);
      return true;
    }
  return false;
}

// Any successful stat counts, whatever the file type.
bool Draft::exists(const std::string& path) const { return scanner.runtime.stat(path).has_value(); }

DiscoveredService Draft::finish(bool portOnlyRule) {
  // Not found is the default-constructed record. Every add call uses positive points, so here
  // Sources is non-empty and all_of below cannot be vacuously true.
  if (d.Confidence == 0) return {};
  if (portOnlyRule && std::all_of(d.Sources.begin(), d.Sources.end(), [](const std::string& s) { return s == "port"; }))
    return {};
  return finalize(std::move(d));
}

}  // namespace tamro::discovery
