// What service discovery finds: one record per detected service type, the snapshot of a scan, and
// the host facts the detectors work from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/time.h"

namespace tamro::discovery {

using core::Json;
using core::Time;

struct FileMetadata {
  std::string Path;
  int64_t Size = 0;
  Time MTime;  // last modification
  bool operator==(const FileMetadata&) const = default;
};

struct ProcessRef {
  int64_t PID = 0;
  std::string Name;     // short command name
  std::string Cmdline;  // arguments separated by single spaces
  bool operator==(const ProcessRef&) const = default;
};

// One detected service. Lists are absent when empty; `Evidence` is an object once finalized.
struct DiscoveredService {
  std::string ServiceID;  // "<type>:<name>"
  std::string ServiceType;
  std::string ServiceName;
  std::string DisplayName;
  int64_t Confidence = 0;  // sum of the evidence points, not capped
  std::string ConfidenceClass;  // "confirmed", "likely", "possible"
  std::string Status;           // "active", or the matched unit's active state
  std::vector<std::string> Sources;  // evidence kinds, sorted
  Json Evidence;                     // null or object
  std::vector<std::string> Endpoints;
  std::vector<int64_t> Ports;
  std::vector<std::string> Sockets;
  std::vector<FileMetadata> ConfigFiles;
  std::string SystemdUnit;
  std::optional<ProcessRef> Process;
  std::string Orchestrator;  // "swarm", "kubernetes" or empty
  std::string CollectorName;
  std::string CollectorStatus;  // "available", "needs_config", "needs_credentials", "discovery_only"
  std::vector<std::string> Missing;
  Time DiscoveredAt;  // first time this service ID was seen
  Time LastSeenAt;    // the scan that produced this record

  // A detector's "not found".
  bool empty() const { return ServiceType.empty(); }
};

struct Snapshot {
  std::vector<DiscoveredService> Services;  // highest confidence first
  Time ScannedAt;
};

// Host facts, gathered once per scan and shared by every detector.
struct processInfo {
  int64_t PID = 0;
  std::string Name;  // short command name
  std::string Cmdline;
  bool operator==(const processInfo&) const = default;
};

struct unitInfo {
  std::string Name;  // "nginx.service"
  std::string Active;
  std::string Sub;
  bool operator==(const unitInfo&) const = default;
};

struct portInfo {
  int64_t Port = 0;
  std::string ProcessName;  // the owning-process column; may be empty
  bool operator==(const portInfo&) const = default;
};

struct endpointProbe {
  std::string URL;
  int HTTPStatus = 0;  // 0 when nothing answered
  bool Reachable = false;
  bool operator==(const endpointProbe&) const = default;
};

struct dockerInfo {
  bool Manager = false;  // an active member of a Swarm
};

// What the stat hook reports of a path (symbolic links followed).
struct FileInfo {
  bool IsDir = false;
  int64_t Size = 0;
  Time MTime;
};

}  // namespace tamro::discovery
