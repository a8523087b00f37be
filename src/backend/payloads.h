// Documents exchanged with the backend. Each record is written in its field order with its
// omit-empty rules; free-form objects (evidence, labels, metadata, payload, parameters) are written
// with their top-level keys sorted. A null Json in a free-form field means "absent".
//
// Lists without omit-empty are written as null when absent and [] when empty; where that difference
// reaches the wire they are std::optional (nullopt = absent). Times are always written; the zero Time
// as 0001-01-01T00:00:00Z.
//
// Read side (policy, remediation tasks): from_json decodes strictly. Unknown keys are ignored,
// missing or null keys leave zero values, a value of another type than the field's is an error
// ("json: cannot unmarshal string into AgentPolicyPayload.policy_version of type int64"), and so is
// a record that is neither an object nor null ("json: cannot unmarshal array into RemediationTask").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/records.h"
#include "core/time.h"

namespace tamro::backend {

using core::Json;
using core::Time;

using core::CheckResult;
using core::MetricSample;

struct AgentRegisterPayload {
  std::string agent_id;
  std::string name;
  std::string hostname;
  std::string project;            // omit-empty
  std::string host_ip;            // omit-empty
  std::string primary_ip;         // omit-empty
  std::string primary_interface;  // omit-empty
  std::string site;
  std::string environment;
  std::string agent_group;  // omit-empty
  std::string version;
  std::optional<std::vector<std::string>> tags;
  Json metadata;  // object or null
};

struct HeartbeatPayload {
  std::string agent_id;
  std::string hostname;           // omit-empty
  std::string host_ip;            // omit-empty
  std::string primary_ip;         // omit-empty
  std::string primary_interface;  // omit-empty
  std::string status;
  Time observed_at;
  Json payload;  // object or null
};

struct InventoryPayload {
  std::string agent_id;
  std::string hostname;
  std::string host_ip;            // omit-empty
  std::string primary_ip;         // omit-empty
  std::string primary_interface;  // omit-empty
  std::string site;
  std::string environment;
  std::string asset_type;
  std::string criticality;
  Json metadata;  // object or null
};

struct MetricsPayload {
  std::string agent_id;
  std::optional<std::vector<MetricSample>> samples;
};

struct ChecksPayload {
  std::string agent_id;
  std::optional<std::vector<CheckResult>> checks;
};

struct LogsPayload {
  std::string agent_id;
  // One free-form object per log event; written with every level of keys sorted.
  std::optional<std::vector<Json>> entries;
};

struct DiscoveredConfigFile {
  std::string path;
  int64_t size = 0;
  Time mtime;
};

struct DiscoveredProcess {
  int64_t pid = 0;
  std::string name;
  std::string cmdline;  // written only when non-empty
};

struct DiscoveredServicePayload {
  std::string service_id;  // omit-empty
  std::string service_type;
  std::string service_name;      // omit-empty
  std::string display_name;      // omit-empty
  int64_t confidence = 0;        // always written
  std::string confidence_class;  // omit-empty
  std::string status;            // omit-empty
  std::optional<std::vector<std::string>> sources;
  Json evidence;                               // omit-empty (null or {})
  std::vector<std::string> endpoints;          // omit-empty
  std::vector<int64_t> ports;                  // omit-empty
  std::vector<std::string> sockets;            // omit-empty
  std::vector<DiscoveredConfigFile> config_files;  // omit-empty
  std::string systemd_unit;                    // omit-empty
  std::optional<DiscoveredProcess> process;    // omit-empty
  std::string orchestrator;                    // omit-empty
  std::string collector_name;                  // omit-empty
  std::string collector_status;                // omit-empty
  std::vector<std::string> missing;            // omit-empty
  Time discovered_at;
  Time last_seen_at;
};

struct DiscoveryPayload {
  std::string agent_id;
  std::string hostname;    // omit-empty
  std::string host_ip;     // omit-empty
  std::string primary_ip;  // omit-empty
  Time timestamp;
  std::optional<std::vector<DiscoveredServicePayload>> discovered_services;
};

struct SystemdPolicyPayload {
  std::optional<std::vector<std::string>> ignored_services;
  std::optional<std::vector<std::string>> monitored_services;
};

struct AgentPolicyPayload {
  std::string agent_id;
  int64_t policy_version = 0;
  SystemdPolicyPayload systemd;
};

struct RemediationTask {
  int64_t id = 0;
  int64_t alert_id = 0;
  std::string action_id;
  std::string action_name;
  std::string action_title;
  std::string status;
  std::string mode;
  std::string execute_after;
  std::string command_preview;
  int64_t timeout_seconds = 0;
  Json parameters;       // object or null
  Json evidence_before;  // object or null
};

struct RemediationTasksPayload {
  std::string agent_id;
  std::optional<std::vector<RemediationTask>> tasks;
};

struct RemediationResultPayload {
  int64_t plan_id = 0;  // omit-empty
  std::string action_id;
  std::string action_name;  // omit-empty
  std::string status;
  std::string reason;           // omit-empty
  std::string error;            // omit-empty
  std::string command_preview;  // omit-empty
  int64_t exit_code = 0;        // omit-empty
  int64_t duration_ms = 0;      // omit-empty
  std::string stdout_summary;   // omit-empty
  std::string stderr_summary;   // omit-empty
  Json evidence;                // omit-empty (null or {})
  Time started_at;              // always written
  Time executed_at;
};

Json to_json(const CheckResult& c);
Json to_json(const MetricSample& m);
Json to_json(const AgentRegisterPayload& p);
Json to_json(const LogsPayload& p);

// The wire text of each posted report, or "json: unsupported value: ..." for a non-finite number.
// The per-cycle reports (heartbeat, inventory, metrics, checks) are written straight to text, without
// building a tree: they are the bulk of every cycle.
core::Result<std::string> encode_register(const AgentRegisterPayload& p);
core::Result<std::string> encode_heartbeat(const HeartbeatPayload& p);
core::Result<std::string> encode_inventory(const InventoryPayload& p);
core::Result<std::string> encode_metrics(const MetricsPayload& p);
core::Result<std::string> encode_checks(const ChecksPayload& p);
core::Result<std::string> encode_discovery(const DiscoveryPayload& p);
core::Result<std::string> encode_logs(const LogsPayload& p);
core::Result<std::string> encode_remediation_result(const RemediationResultPayload& p);

Json to_json(const DiscoveredConfigFile& f);
Json to_json(const DiscoveredProcess& p);
Json to_json(const DiscoveredServicePayload& s);
Json to_json(const DiscoveryPayload& p);
Json to_json(const SystemdPolicyPayload& p);
Json to_json(const AgentPolicyPayload& p);
Json to_json(const RemediationTask& t);
Json to_json(const RemediationTasksPayload& p);
Json to_json(const RemediationResultPayload& p);

// Read side.
core::Status from_json(const Json& j, CheckResult& out);
core::Status from_json(const Json& j, MetricSample& out);
core::Status from_json(const Json& j, SystemdPolicyPayload& out);
core::Status from_json(const Json& j, AgentPolicyPayload& out);
core::Status from_json(const Json& j, RemediationTask& out);
core::Status from_json(const Json& j, RemediationTasksPayload& out);
core::Status from_json(const Json& j, RemediationResultPayload& out);

}  // namespace tamro::backend
