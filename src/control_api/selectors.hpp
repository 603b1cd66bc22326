#pragma once

// Points the running engine's four selectors at what the settings, the selection and the cached
// login ask for, through PUT on the control interface, so that a change takes effect without a
// restart. Keeps no state: every synchronisation reads its inputs afresh.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "control_api/client.hpp"
#include "core/app_error.hpp"
#include "http/client.hpp"
#include "state/bridge_state.hpp"

namespace taloma::control_api {

inline constexpr std::uint64_t kSelectorPutTimeoutMs = 2500;

struct SelectorRetry {
  std::uint32_t attempts = 10;
  std::uint64_t pause_ms = 300;
  ReadyWait ready{};
};

// Switches "selectorMain", "selectorOther", "selectorAD", "selectorPrivacy" in that order; the
// first failure ends it (what was switched stays). Success without sending while runtimeActive
// is clear, and with a warning when no login is cached. Errors: the loads', then
// SINGBOX_SELECTOR_RESPONSE_ERROR {selectorTag, outboundTag, status, body} for a non-2xx answer,
// or the request's own code and message with {selectorTag, outboundTag, details}. `label` names
// the cause in log lines only.
core::Status sync_selectors(const std::shared_ptr<state::BridgeState>& state, const http::Client& client,
                            std::string_view label);

// After a start, on its own task: waits for the control interface, then tries up to
// `retry.attempts` synchronisations; when all fail, the status becomes connected with the detail
// "SELECTOR_SYNC_FAILED" (the connection time kept). A failed wait changes no status.
void post_start_selector_sync(const std::shared_ptr<state::BridgeState>& state, const http::Client& client,
                              const SelectorRetry& retry = {});

// After a settings, selection or tray change: one synchronisation whose failure is only logged.
void sync_runtime_selectors(const std::shared_ptr<state::BridgeState>& state, const http::Client& client,
                            std::string_view label);

// The array's elements; the empty list for anything else.
std::vector<nlohmann::json> clone_json_array(const nlohmann::json* value);

}  // namespace taloma::control_api
