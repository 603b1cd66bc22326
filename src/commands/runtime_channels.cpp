#include "commands/runtime_channels.hpp"

#include "commands/envelope.hpp"
#include "discord_presence/presence_worker.hpp"

namespace taloma::commands {

using nlohmann::json;

namespace {

json ok() { return json{{"ok", true}}; }

}  // namespace

core::Result<singbox::SingboxDownloadStatus> singbox_download_status_payload(state::BridgeState& state) {
  auto guard = singbox::lock_download_status(state.singboxDownload);
  if (!guard) return std::unexpected(guard.error());
  return **guard;
}

core::Result<json> get_singbox_download_status(state::BridgeState& state) {
  auto status = singbox_download_status_payload(state);
  if (!status) return std::unexpected(status.error());
  return json{{"isDownloading", status->downloading},
              {"downloadedBytes", status->downloaded_bytes},
              {"totalBytes", status->total_bytes}};
}

core::Result<json> discord_sync_presence(const ChannelCall& call) {
  auto decoded = decode_discord_presence_payload(call.payload);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (auto st = discord_presence::sync_discord_presence(call.state, std::move(decoded->applicationId),
                                                        std::move(decoded->activityJson));
      !st) {
    return std::unexpected(std::move(st.error()));
  }
  return ok();
}

core::Result<json> discord_stop(const ChannelCall& call) {
  if (auto st = discord_presence::stop_discord_presence(call.state); !st) return std::unexpected(std::move(st.error()));
  return ok();
}

void register_runtime_channels(ChannelTable& table) {
  table.add("singboxDownload:getStatus",
            [](const ChannelCall& call) { return get_singbox_download_status(call.state); });
  table.add("discord:syncPresence", discord_sync_presence);
  table.add("discord:stop", discord_stop);
}

}  // namespace taloma::commands
