#pragma once

// What the tray shows, gathered into one value, and the menu it was drawn with.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/types.hpp"
#include "state/bridge_state.hpp"
#include "state/tray_package_nodes.hpp"

namespace taloma::state {

// Equal snapshots draw the same tray; field by field, node lists position by position.
struct TraySnapshot {
  std::optional<std::uint64_t> pause_until_ms;
  std::vector<TrayNode> nodes;  // the chosen package's nodes after the region filter
  std::optional<TrayNode> selected_node;
  std::string locale;  // "en-US", "zh-CN" or "ru-RU"
  std::map<std::string, std::uint64_t> node_latency;
  bool vpn_on = false;
  bool busy = false;
  int mode = 2;  // 0 direct, 1 split, 2 smart, 3 global
  VpnState state = VpnState::Disconnected;

  bool operator==(const TraySnapshot&) const = default;
};

// The menu handed to the status item, kept alive while it is shown.
struct TrayMenu {
  std::shared_ptr<shell::Menu> menu;
};

}  // namespace taloma::state

namespace taloma::tray {

using state::TrayNode;
using state::TraySnapshot;

inline constexpr const char* kTrayId = "taloma-main-tray";

// Never fails: a store failure gives the defaults with a warning, a poisoned list or map is empty.
TraySnapshot build_tray_snapshot(state::BridgeState& state);

}  // namespace taloma::tray
