/*
 * Keeps the record of the running engine in the shared state behind its lock. Recording swaps in a
 * new object, a snapshot copies the current one out, and clearing empties the slot, so callers
 * work on their own copies.
 */
#include "vpn_process/active_runtime.hpp"

#include <memory>
#include <utility>

#include "core/clock.hpp"

namespace taloma::vpn_process {

std::string_view runtime_kind_text(RuntimeKind kind) {
  return kind == RuntimeKind::PrivilegedTun ? "privileged-tun" : "local-system-proxy";
}

ActiveRuntime record_active_runtime(state::BridgeState& state, RuntimeKind kind, std::string profile_id,
                                    std::filesystem::path binary_path, std::filesystem::path config_path) {
  ActiveRuntime record{std::move(profile_id), std::move(binary_path), std::move(config_path), core::now_unix_ms(),
                       kind};
  // The stored object is a separate copy; the caller can change the returned record without
  // touching the shared one.
  auto stored = std::make_shared<ActiveRuntime>(record);
  // The earlier record is released after the lock, not under it.
  std::shared_ptr<ActiveRuntime> earlier;
  {
    auto guard = state::lock_active_runtime(state);
    earlier = std::exchange(*guard, std::move(stored));
  }
  return record;
}

std::optional<ActiveRuntime> active_runtime_snapshot(state::BridgeState& state) {
  auto guard = state::lock_active_runtime(state);
  if (!*guard) return std::nullopt;
  return **guard;
}

void clear_active_runtime(state::BridgeState& state) {
  // Declared before the guard and therefore destroyed after it, so the old record is released once
  // the lock is free.
  std::shared_ptr<ActiveRuntime> earlier;
  auto guard = state::lock_active_runtime(state);
  earlier = std::exchange(*guard, nullptr);
}

}  // namespace taloma::vpn_process
