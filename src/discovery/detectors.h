// The detectors and the draft they build. Each kind of evidence found adds its points and its source
// name once; the detector then applies its status rules and finishes the draft.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/scanner.h"

namespace tamro::discovery {

// Points per evidence kind ("docker_api" is worth what its detector says).
inline constexpr int kProcessPoints = 40;
inline constexpr int kSystemdPoints = 30;
inline constexpr int kPortPoints = 15;
inline constexpr int kConfigFilePoints = 10;
inline constexpr int kSocketPoints = 20;
inline constexpr int kEndpointPoints = 20;
inline constexpr int kDevicePoints = 20;
inline constexpr int kKernelModulePoints = 15;
inline constexpr int kBinaryPoints = 10;

// A detection in progress, started from its registry entry. Every method looks for one kind of
// evidence and, when it finds some, records it and returns true.
class Draft {
 public:
  Draft(const Scanner& s, const HostFacts& facts, std::string_view collectorName);

  // The first process with one of these names (ignoring case), names tried in order.
  bool process(std::initializer_list<std::string_view> names);
  // The first process whose command line contains the text (ignoring case).
  bool processCmdline(std::string_view text);
  // The first candidate unit listed (exact names, tried in order).
  bool unit(std::initializer_list<std::string_view> names);
  // The first listed unit whose name begins with the prefix.
  bool unitPrefix(std::string_view prefix);
  // Every listening port of the set.
  bool ports(std::initializer_list<int64_t> set);
  // The regular files among the paths.
  bool configFiles(std::initializer_list<std::string_view> paths);
  // Anything matching the pattern counts; the regular files among the matches are recorded.
  bool configPattern(const std::string& pattern);
  // Every candidate path that exists (any file type).
  bool sockets(const std::vector<std::string>& paths);
  // Every path matching the pattern.
  bool socketPattern(const std::string& pattern);
  // The first candidate that answers (2xx or 3xx); probing stops there.
  bool endpoint(const std::vector<std::string>& candidates);
  // The first executable found on the search path.
  bool binary(std::initializer_list<std::string_view> names);

  // Any other kind of evidence.
  void add(std::string_view source, int points) {
    d.Confidence += points;
    d.Sources.emplace_back(source);
  }
  bool exists(const std::string& path) const;
  // The collector can work now: status "available", nothing missing.
  void available() {
    d.CollectorStatus = "available";
    d.Missing.clear();
  }

  // Not found when nothing scored, or (with the port-only rule) when only ports did; otherwise
  // the finalized record.
  DiscoveredService finish(bool portOnlyRule);

  const Scanner& scanner;
  const HostFacts& facts;
  const config::CollectorRaw& settings;  // the collector's entry, empty when absent
  DiscoveredService d;
};

DiscoveredService detectDocker(const Scanner& s, const HostFacts& f);
DiscoveredService detectDockerSwarm(const Scanner& s, const HostFacts& f);
DiscoveredService detectKubernetes(const Scanner& s, const HostFacts& f);

DiscoveredService detectHAProxy(const Scanner& s, const HostFacts& f);
DiscoveredService detectNginx(const Scanner& s, const HostFacts& f);
DiscoveredService detectApache(const Scanner& s, const HostFacts& f);

DiscoveredService detectPostfix(const Scanner& s, const HostFacts& f);
DiscoveredService detectPostgreSQL(const Scanner& s, const HostFacts& f);
DiscoveredService detectMySQL(const Scanner& s, const HostFacts& f);
DiscoveredService detectRedis(const Scanner& s, const HostFacts& f);

DiscoveredService detectKVM(const Scanner& s, const HostFacts& f);
DiscoveredService detectQEMU(const Scanner& s, const HostFacts& f);
DiscoveredService detectLibvirt(const Scanner& s, const HostFacts& f);
DiscoveredService detectProxmoxVE(const Scanner& s, const HostFacts& f);
DiscoveredService detectProxmoxBackupServer(const Scanner& s, const HostFacts& f);

}  // namespace tamro::discovery
