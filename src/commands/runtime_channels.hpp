#pragma once

// The thin channels that hand their payload to one runtime, status or presence operation:
// "vpn:start", "vpn:stop", "vpn:toggle", "vpn:getStatus", "vpn:getTraffic",
// "singboxDownload:getStatus", "nodeLatency:syncTray", "discord:syncPresence", "discord:stop",
// "app:notifyBootstrapComplete", "app:consumeStartupAutoRefresh" and "app:openExternal".

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "core/app_error.hpp"
#include "shell/window.hpp"
#include "singbox/download.hpp"
#include "state/bridge_state.hpp"

namespace taloma::commands {

void register_runtime_channels(ChannelTable& table);

// A copy of the engine download status; a poisoned lock gives the "singboxDownload" lock error.
core::Result<singbox::SingboxDownloadStatus> singbox_download_status_payload(state::BridgeState& state);
// {"downloadedBytes", "isDownloading", "totalBytes"}, without the event's "ts".
core::Result<nlohmann::json> get_singbox_download_status(state::BridgeState& state);

// {"ok": true} once the activity is queued; never waits for Discord.
core::Result<nlohmann::json> discord_sync_presence(const ChannelCall& call);
// {"ok": true}; the payload is not looked at.
core::Result<nlohmann::json> discord_stop(const ChannelCall& call);

// Tells a page that has just started what it missed: "singboxDownload:onStatus" (skipped while
// the download record is poisoned), "vpn:onStatus", then "window:onMaximizeChange" for `window`,
// in that order. Failed emits are dropped.
void emit_bootstrap_status(const shell::Window& window, state::BridgeState& state);

// {"shouldRefresh": true} for the first call of the process, false afterwards; a poisoned flag
// gives the "startupAutoRefreshConsumed" lock error.
core::Result<nlohmann::json> consume_startup_auto_refresh(state::BridgeState& state);

}  // namespace taloma::commands
