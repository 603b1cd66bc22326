#include "latency_probe/upload.hpp"

#include "api/client.hpp"
#include "core/json_util.hpp"
#include "core/log.hpp"

namespace taloma::latency_probe {

using nlohmann::json;

namespace {

core::Status validation(std::string_view message) { return core::app_error("VALIDATION_ERROR", message); }

bool positive_number(const json& value) { return value.is_number() && value.get<double>() > 0; }

}  // namespace

std::string_view latency_report_source_text(LatencyReportSource source) {
  return source == LatencyReportSource::Manual ? "manual" : "connect";
}

core::Status validate_latency_upload(const json& payload) {
  if (!payload.is_object()) return validation("payload is required");
  const json* tested_at = core::json_get(payload, "tested_at");
  if (tested_at == nullptr || !positive_number(*tested_at)) return validation("tested_at must be a positive number");
  const json* latencies = core::json_get(payload, "latencies");
  if (latencies == nullptr || !latencies->is_object()) return validation("latencies must be an object");
  // Object keys iterate in byte order, so the first failing entry is the same on every call.
  for (const auto& [id, value] : latencies->items()) {
    if (core::trim_unicode(id).empty()) return validation("latencies cannot contain empty node ids");
    if (!value.is_null() && !positive_number(value)) {
      return validation("latencies values must be positive numbers or null");
    }
  }
  return {};
}

json node_latency_report(const std::optional<std::string>& client_ip, const json& latencies, const json& tested_at,
                         LatencyReportSource source) {
  return json{{"client_ip", core::optional_string_json(client_ip)},
              {"latencies", latencies},
              {"source", latency_report_source_text(source)},
              {"tested_at", tested_at}};
}

core::Result<bool> upload_node_latency_report(const std::shared_ptr<state::BridgeState>& state, const json& latencies,
                                              const json& tested_at, LatencyReportSource source) {
  auto credentials = api::load_stored_credentials(state);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  if (!*credentials) return false;

  api::ApiRequest request;
  request.state = state;
  request.action = std::string(kUploadNodeLatencyAction);
  request.email = (*credentials)->email;
  request.password = (*credentials)->password;
  request.body = node_latency_report(api::client_public_ip(*state), latencies, tested_at, source);
  // The service's reply says nothing the client acts on.
  if (auto answer = api::call_api(std::move(request)); !answer) {
    log::warn(log::module_target("auth"), "[latency] Failed to upload {} latency report: {}",
              latency_report_source_text(source), answer.error().code);
  }
  return true;
}

std::optional<std::pair<std::string, json>> parse_latency_entry(const json& result) {
  const json* id = core::json_get(result, "nodeId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  const auto trimmed = core::trim_unicode(id->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  const json* latency = core::json_get(result, "latencyMs");
  return std::pair{std::string(trimmed), latency == nullptr ? json(nullptr) : *latency};
}

}  // namespace taloma::latency_probe
