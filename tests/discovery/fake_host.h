// A host made of data for the discovery scanner: every hook answers from these fields.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/glob.h"
#include "discovery/scanner.h"

namespace tamro::discovery::testing {

inline const Time kScanTime = Time::from_unix_nano(1'765'000'000'000'000'000);

struct FakeHost {
  std::vector<processInfo> processes;
  std::vector<unitInfo> units;
  std::vector<portInfo> ports;
  std::vector<std::string> modules;
  std::map<std::string, FileInfo> files;  // path → status; directories have IsDir
  std::set<std::string> executables;
  std::map<std::string, std::string> env;
  std::map<std::string, int> endpoints;  // URL → status; others do not answer
  std::optional<dockerInfo> docker;      // nullopt: the engine does not answer

  void file(const std::string& path, int64_t size = 100) { files[path] = {false, size, kScanTime}; }
  void dir(const std::string& path) { files[path] = {true, 0, kScanTime}; }

  Runtime runtime(Time t = kScanTime) const {
    auto self = std::make_shared<const FakeHost>(*this);
    Runtime rt;
    rt.now = [t] { return t; };
    rt.getenv = [self](const std::string& n) {
      auto it = self->env.find(n);
      return it == self->env.end() ? std::string() : it->second;
    };
    rt.listProcesses = [self](const core::Context&) -> core::Result<std::vector<processInfo>> { return self->processes; };
    rt.listUnits = [self](const core::Context&) -> core::Result<std::vector<unitInfo>> { return self->units; };
    rt.listPorts = [self](const core::Context&) -> core::Result<std::vector<portInfo>> { return self->ports; };
    rt.readKernelModules = [self](const core::Context&) -> core::Result<std::vector<std::string>> {
      return self->modules;
    };
    rt.probeEndpoint = [self](const core::Context&, const std::string& url) {
      auto it = self->endpoints.find(url);
      const int code = it == self->endpoints.end() ? 0 : it->second;
      return endpointProbe{url, code, code >= 200 && code <= 399};
    };
    rt.glob = [self](const std::string& pattern) -> core::Result<std::vector<std::string>> {
      std::vector<std::string> out;
      for (const auto& [path, info] : self->files)
        if (core::path_matches(pattern, path)) out.push_back(path);
      return out;
    };
    rt.stat = [self](const std::string& path) -> core::Result<FileInfo> {
      auto it = self->files.find(path);
      if (it == self->files.end()) return core::fail("stat " + path + ": no such file or directory");
      return it->second;
    };
    rt.lookPath = [self](const std::string& name) -> core::Result<std::string> {
      if (!self->executables.contains(name)) return core::fail("exec: not found");
      return "/usr/bin/" + name;
    };
    rt.readDockerInfo = [self](const core::Context&, const std::string&) -> core::Result<dockerInfo> {
      if (!self->docker) return core::fail("connection refused");
      return *self->docker;
    };
    return rt;
  }
};

// The discovery section as the loader fills it when the file says nothing.
inline config::DiscoveryConfig defaultDiscovery() {
  config::DiscoveryConfig d;
  d.enabled = true;
  d.mode = "safe";
  d.scan_interval_seconds = 300;
  d.auto_enable_collectors = true;
  d.auto_enable_safe_collectors = true;
  d.send_discovered_services = true;
  d.send_discovery_evidence = true;
  return d;
}

inline Scanner scannerFor(const FakeHost& host, config::DiscoveryConfig cfg = defaultDiscovery(),
                          CollectorsMap collectors = {}) {
  Scanner s = NewScanner(std::move(cfg), std::make_shared<const CollectorsMap>(std::move(collectors)));
  s.runtime = host.runtime();
  return s;
}

}  // namespace tamro::discovery::testing
