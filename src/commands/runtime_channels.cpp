#include "commands/runtime_channels.hpp"

namespace taloma::commands {

using nlohmann::json;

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

void register_runtime_channels(ChannelTable& table) {
  table.add("singboxDownload:getStatus",
            [](const ChannelCall& call) { return get_singbox_download_status(call.state); });
}

}  // namespace taloma::commands
