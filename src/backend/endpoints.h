// Every backend path, and which report goes to which. A new report is one Report entry here plus its
// encoder in payloads.h; send() (sender.h) then posts it.
#pragma once

#include <string>
#include <string_view>

#include "backend/payloads.h"

namespace tamro::backend {

inline constexpr std::string_view kRegisterPath = "/api/v1/agents/register";
inline constexpr std::string_view kHeartbeatPath = "/api/v1/agents/heartbeat";
inline constexpr std::string_view kInventoryPath = "/api/v1/ingest/inventory";
inline constexpr std::string_view kMetricsPath = "/api/v1/ingest/metrics";
inline constexpr std::string_view kChecksPath = "/api/v1/ingest/checks";
inline constexpr std::string_view kDiscoveryPath = "/api/v1/ingest/discovery";
inline constexpr std::string_view kLogsPath = "/api/v1/ingest/logs";
inline constexpr std::string_view kActionsPath = "/api/v1/ingest/actions";

// The per-agent paths; the agent ID is inserted as it is (it is hexadecimal).
std::string policy_path(std::string_view agent_id);
std::string remediation_tasks_path(std::string_view agent_id);
std::string remediation_results_path(std::string_view agent_id);

// A report posted at a fixed path: the path and the encoder of its wire text.
template <class P>
struct Report;

template <>
struct Report<AgentRegisterPayload> {
  static constexpr std::string_view path = kRegisterPath;
  static constexpr auto encode = encode_register;
};
template <>
struct Report<HeartbeatPayload> {
  static constexpr std::string_view path = kHeartbeatPath;
  static constexpr auto encode = encode_heartbeat;
};
template <>
struct Report<InventoryPayload> {
  static constexpr std::string_view path = kInventoryPath;
  static constexpr auto encode = encode_inventory;
};
template <>
struct Report<MetricsPayload> {
  static constexpr std::string_view path = kMetricsPath;
  static constexpr auto encode = encode_metrics;
};
template <>
struct Report<ChecksPayload> {
  static constexpr std::string_view path = kChecksPath;
  static constexpr auto encode = encode_checks;
};
template <>
struct Report<DiscoveryPayload> {
  static constexpr std::string_view path = kDiscoveryPath;
  static constexpr auto encode = encode_discovery;
};
template <>
struct Report<LogsPayload> {
  static constexpr std::string_view path = kLogsPath;
  static constexpr auto encode = encode_logs;
};

}  // namespace tamro::backend
