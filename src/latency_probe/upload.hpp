#pragma once

// Measured node latencies reported to the account service, which learns from them how its
// nodes perform from the user's network. Best effort: a failed upload is logged, never shown.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "state/bridge_state.hpp"

namespace taloma::latency_probe {

enum class LatencyReportSource { Manual, Connect };
// "manual" (uploads from the page), "connect" (the report after a VPN start)
std::string_view latency_report_source_text(LatencyReportSource source);

inline constexpr std::string_view kUploadNodeLatencyAction = "uploadnodelatency";

// VALIDATION_ERROR, the first failure in this order: "payload is required" (not an object),
// "tested_at must be a positive number" (a JSON number above 0), "latencies must be an object",
// then per entry in key order "latencies cannot contain empty node ids" (blank after trimming)
// or "latencies values must be positive numbers or null".
core::Status validate_latency_upload(const nlohmann::json& payload);

// The body {"client_ip", "latencies", "source", "tested_at"}: the address captured before any
// VPN start or null, the values as given.
nlohmann::json node_latency_report(const std::optional<std::string>& client_ip, const nlohmann::json& latencies,
                                   const nlohmann::json& tested_at, LatencyReportSource source);

// Sends the report with the stored login: true once it was handed to the service (a failed call
// is logged as "[latency] Failed to upload {source} latency report: {code}" and still gives true),
// false when no login is stored (nothing sent), or the store's error.
core::Result<bool> upload_node_latency_report(const std::shared_ptr<state::BridgeState>& state,
                                              const nlohmann::json& latencies, const nlohmann::json& tested_at,
                                              LatencyReportSource source);

// One NodeLatencyResult {"latencyMs", "nodeId"} as a report entry: the trimmed "nodeId" (none when
// blank or not a string) and a copy of "latencyMs" (null when absent).
std::optional<std::pair<std::string, nlohmann::json>> parse_latency_entry(const nlohmann::json& result);

}  // namespace taloma::latency_probe
