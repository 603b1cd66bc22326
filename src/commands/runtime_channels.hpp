#pragma once

// The thin channels that hand their payload to one runtime, status or presence operation:
// "singboxDownload:getStatus", "nodeLatency:syncTray", "discord:syncPresence" and "discord:stop".

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "core/app_error.hpp"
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

}  // namespace taloma::commands
