#include "tray/snapshot.hpp"

#include <algorithm>
#include <cctype>

#include "core/json_util.hpp"
#include "core/log.hpp"
#include "selection/selection.hpp"
#include "selection/settings.hpp"

namespace taloma::tray {

namespace {

const std::string kTrayTarget = log::module_target("tray");

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

TraySnapshot build_tray_snapshot(state::BridgeState& state) {
  // Built on the main thread: nothing is written here (first-start defaults are stored off it).
  auto settings = selection::peek_user_settings(state.storeCache);
  if (!settings) {
    log::warn(kTrayTarget, "[tray] Failed to load settings for tray snapshot, using defaults: {}", settings.error().message);
    settings = selection::default_user_settings();
  }
  auto chosen = selection::load_user_selection(state.storeCache);
  if (!chosen) {
    log::warn(kTrayTarget, "[tray] Failed to load selection for tray snapshot, using defaults: {}", chosen.error().message);
    chosen = selection::UserSelection{};
  }

  TraySnapshot snapshot;
  {
    auto locked = state.trayPackageNodes.lock();
    const auto& lists = *locked.guard;
    if (!locked.poisoned && lists && !lists->packages.empty()) {
      const auto& packages = lists->packages;
      auto it = packages.end();
      if (chosen->productSid) {
        it = std::find_if(packages.begin(), packages.end(),
                          [&](const state::TrayPackage& p) { return p.sid && *p.sid == *chosen->productSid; });
      }
      if (it == packages.end()) it = packages.begin();
      snapshot.nodes = it->nodes;
    }
  }
  if (auto hidden = selection::node_filter_country(*settings)) {
    std::erase_if(snapshot.nodes, [&](const TrayNode& node) {
      return node.country && ascii_iequals(core::trim_unicode(*node.country), *hidden);
    });
  }
  if (!snapshot.nodes.empty()) {
    auto it = snapshot.nodes.end();
    if (chosen->nodeId) {
      it = std::find_if(snapshot.nodes.begin(), snapshot.nodes.end(),
                        [&](const TrayNode& node) { return node.id == *chosen->nodeId; });
    }
    snapshot.selected_node = it == snapshot.nodes.end() ? snapshot.nodes.front() : *it;
  }

  snapshot.state = state::read_runtime_status(state).state;
  snapshot.vpn_on = snapshot.state == state::VpnState::Connecting || snapshot.state == state::VpnState::Connected;
  {
    auto locked = state.trayNodeLatency.lock();
    if (!locked.poisoned) snapshot.node_latency = *locked.guard;
  }
  snapshot.busy = state.trayToggleBusy.load() || state.vpnOperationInProgress.load();
  snapshot.pause_until_ms = state::read_pause_until(state);
  snapshot.locale = std::string(settings->language);
  snapshot.mode = static_cast<int>(chosen->modeKey);
  return snapshot;
}

}  // namespace taloma::tray
