#pragma once

// The tray's copy of the cached login's node lists: one entry per package, in package order.
// Written only by auth::update_tray_package_nodes; the tray reads it when it rebuilds its menu.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace taloma::state {

struct TrayNode {
  std::string id;
  std::string name;                    // the id when the node has no name
  std::optional<std::string> country;  // upper-cased
  bool operator==(const TrayNode&) const = default;
};

struct TrayPackage {
  std::optional<std::int64_t> sid;
  std::vector<TrayNode> nodes;  // first node of each id only
  bool operator==(const TrayPackage&) const = default;
};

struct TrayPackageNodes {
  std::vector<TrayPackage> packages;
  bool operator==(const TrayPackageNodes&) const = default;
};

}  // namespace taloma::state
