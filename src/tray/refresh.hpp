#pragma once

// Keeps the status item in step with the application's state: a snapshot is built and the item
// redrawn only when it differs from the one the item shows.

#include "core/app_error.hpp"
#include "shell/app.hpp"
#include "state/bridge_state.hpp"
#include "tray/snapshot.hpp"
#include "tray/status_item/status_item.hpp"
#include "tray/symbols.hpp"

namespace taloma::tray {

// Any thread. On the main thread: the refresh's own outcome; elsewhere only the post's
// (TRAY_UPDATE_FAILED when refused). Does nothing while quitting.
core::Status schedule_tray_refresh(const shell::AppHandle& app);
// Main thread only. Success without a change before the tray was first built (the setup hook's
// status changes come earlier); TRAY_NOT_INITIALIZED when a built tray has gone.
core::Status refresh_tray(const shell::AppHandle& app);
// Main thread: symbols, the stored menu, the traffic title and the stored snapshot.
void finish_tray_refresh(const shell::AppHandle& app, state::BridgeState& state, TrayItem& item,
                         std::shared_ptr<shell::Menu> menu, const TraySnapshot& snapshot, std::string_view context);

// The symbol catalogue the application was built with (managed state); the freedesktop one when none.
const SymbolCatalogue& symbol_catalogue(const shell::AppHandle& app);

// Replaces the tray's latency map with the entries whose trimmed id is not empty and whose value
// is a JSON integer above 0 (later keys win a tie after trimming), then refreshes. A payload
// without an object under "latencies" empties the map.
core::Status sync_tray_node_latency(const shell::AppHandle& app, state::BridgeState& state,
                                    const nlohmann::json& latencies);

}  // namespace taloma::tray
