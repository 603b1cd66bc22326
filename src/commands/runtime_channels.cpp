/*
 * Connects page channels to VPN, presence, tray and window operations, adding little more than
 * payload decoding and a JSON reply. VPN start, stop, toggle and status obtain a shared handle
 * through vpn_state; the other handlers work on the call's own state, application or window. An
 * operation's error is normally passed on as it is, but sync_tray only logs it. Handlers with no
 * data to return answer with ok().
 */
#include "commands/runtime_channels.hpp"

#include <utility>

#include "auth/operations.hpp"
#include "commands/envelope.hpp"
#include "control_api/client.hpp"
#include "core/log.hpp"
#include "discord_presence/presence_worker.hpp"
#include "runtime/vpn_operations.hpp"
#include "rt/locks.hpp"
#include "tray/refresh.hpp"
#include "vpn_status/status.hpp"
#include "window/main_window.hpp"

namespace taloma::commands {

using nlohmann::json;

namespace {

const std::string kCommandsTarget = log::module_target("commands");

json ok() { return json{{"ok", true}}; }

// The VPN runs on the application's own state, as a counted handle for the watchers an operation
// leaves; without one, the call's state, whose owner outlives the call.
std::shared_ptr<state::BridgeState> vpn_state(const ChannelCall& call) {
  if (auto managed = call.app.try_state<state::BridgeState>()) return managed;
  // Aliasing constructor with an empty owner: the pointer refers to call.state but counts nothing
  // and deletes nothing. Copies of it are valid only while that state lives.
  return std::shared_ptr<state::BridgeState>(std::shared_ptr<void>(), &call.state);
}

}  // namespace

core::Result<singbox::SingboxDownloadStatus> singbox_download_status_payload(state::BridgeState& state) {
  auto guard = singbox::lock_download_status(state.singboxDownload);
  if (!guard) return std::unexpected(guard.error());
  // The returned copy is built before the guard is destroyed, so it is taken under the lock and
  // later progress cannot change it.
  return **guard;
}

core::Result<json> get_singbox_download_status(state::BridgeState& state) {
  auto status = singbox_download_status_payload(state);
  if (!status) return std::unexpected(status.error());
  // Works on the copy, so the JSON is built with the download lock already released.
  return json{{"isDownloading", status->downloading},
              {"downloadedBytes", status->downloaded_bytes},
              {"totalBytes", status->total_bytes}};
}

core::Result<json> discord_sync_presence(const ChannelCall& call) {
  auto decoded = decode_discord_presence_payload(call.payload);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // Both strings are moved out, so `decoded` must not be read after this call.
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

core::Result<json> vpn_start(const ChannelCall& call) {
  auto decoded = decode_vpn_start_payload(call.payload);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The payload only picks the operation: `automatic` true gives AutomaticStart, false gives
  // Start. Everything else is the path that stop and toggle use too.
  return runtime::run_vpn_operation(
      vpn_state(call), call.shared_client,
      decoded->automatic ? runtime::VpnOperation::AutomaticStart : runtime::VpnOperation::Start);
}

// Never fails toward the page: the tray is a side view of the latencies.
core::Result<json> sync_tray(const ChannelCall& call) {
  // No decoder runs here: the tray gets the payload as sent, and an error about it ends up in the
  // log.
  if (auto st = tray::sync_tray_node_latency(call.app, call.state, call.payload); !st) {
    log::warn(kCommandsTarget, "[tray] Failed to sync node latency: {}", core::debug_string(st.error()));
  }
  return ok();
}

void emit_bootstrap_status(const shell::Window& window, state::BridgeState& state) {
  const shell::AppHandle app = window.app();
  if (auto download = singbox_download_status_payload(state)) {
    (void)app.emit(singbox::kSingboxDownloadStatusEvent, singbox::download_status_payload(*download));
  }
  (void)app.emit("vpn:onStatus", vpn_status::vpn_status_payload(state));
  // Takes the window, because being maximized belongs to one window; the two events above are
  // emitted on the application.
  window::emit_maximize_change(window);
}

core::Result<json> consume_startup_auto_refresh(state::BridgeState& state) {
  // One lock covers both the read and the write, so two pages asking at once cannot both be told
  // to refresh.
  auto locked = state.startupAutoRefreshConsumed.lock();
  // Checked before the guard is dereferenced, so a poisoned flag is neither read nor set.
  if (locked.poisoned) return std::unexpected(rt::bridge_state_lock_error(state::kStartupAutoRefreshConsumedLabel));
  // Stores true and hands back the old value. The first call gets false and answers shouldRefresh
  // true; the second gets true and answers false.
  const bool consumed = std::exchange(*locked.guard, true);
  return json{{"shouldRefresh", !consumed}};
}

// Always {"ok": true}: the page only says it is ready to listen.
core::Result<json> notify_bootstrap_complete(const ChannelCall& call) {
  // Status goes out before the window is restored, and a dropped emit does not hold the restore
  // back.
  emit_bootstrap_status(call.window, call.state);
  window::restore_main_window(call.app);
  return ok();
}

core::Result<json> open_external(const ChannelCall& call) {
  auto decoded = decode_open_external_payload(call.payload);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The URL is not examined in this handler; a refusal or failure comes back as the error of
  // open_external_url.
  if (auto opened = auth::open_external_url(decoded->url); !opened) return std::unexpected(std::move(opened.error()));
  return ok();
}

// Handlers that take a ChannelCall are added directly. Lambdas adapt the rest, by fixing the VPN
// operation or by passing on only the parts of the call that are needed.
void register_runtime_channels(ChannelTable& table) {
  table.add("vpn:start", vpn_start);
  table.add("vpn:stop", [](const ChannelCall& call) {
    return runtime::run_vpn_operation(vpn_state(call), call.shared_client, runtime::VpnOperation::Stop);
  });
  table.add("vpn:toggle", [](const ChannelCall& call) {
    return runtime::run_vpn_operation(vpn_state(call), call.shared_client, runtime::VpnOperation::Toggle);
  });
  table.add("vpn:getStatus", [](const ChannelCall& call) -> core::Result<json> {
    // The handle is a temporary that lives to the end of the full expression, so the reference
    // made from it holds for the whole snapshot call.
    return runtime::runtime_status_snapshot(*vpn_state(call), call.shared_client);
  });
  table.add("vpn:getTraffic", [](const ChannelCall& call) -> core::Result<json> {
    return control_api::traffic_snapshot(call.state, call.shared_client);
  });
  table.add("nodeLatency:syncTray", sync_tray);
  table.add("singboxDownload:getStatus",
            [](const ChannelCall& call) { return get_singbox_download_status(call.state); });
  table.add("discord:syncPresence", discord_sync_presence);
  table.add("discord:stop", discord_stop);
  table.add("app:notifyBootstrapComplete", notify_bootstrap_complete);
  table.add("app:consumeStartupAutoRefresh",
            [](const ChannelCall& call) { return consume_startup_auto_refresh(call.state); });
  table.add("app:openExternal", open_external);
}

}  // namespace taloma::commands
