#pragma once

// Which engine runtime is up and how it was started, for both runtime kinds. Held in the
// shared state's `active_runtime`; its lock is taken only to copy, replace or clear it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/bridge_state.hpp"

namespace taloma::vpn_process {

enum class RuntimeKind : std::uint8_t {
  LocalSystemProxy = 0,  // the engine as our child, with the system proxy
  PrivilegedTun = 1,     // the engine as root through the privileged helper
};

// "local-system-proxy", "privileged-tun".
std::string_view runtime_kind_text(RuntimeKind kind);

struct ActiveRuntime {
  std::string profile_id;
  std::filesystem::path binary_path;
  std::filesystem::path config_path;
  std::uint64_t started_at = 0;  // ms since the epoch, taken when the record was made
  RuntimeKind kind = RuntimeKind::LocalSystemProxy;
};

// Builds the record with started_at now and stores a copy, replacing any earlier one.
ActiveRuntime record_active_runtime(state::BridgeState& state, RuntimeKind kind, std::string profile_id,
                                    std::filesystem::path binary_path, std::filesystem::path config_path);
std::optional<ActiveRuntime> active_runtime_snapshot(state::BridgeState& state);
void clear_active_runtime(state::BridgeState& state);

}  // namespace taloma::vpn_process
