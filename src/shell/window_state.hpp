#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace taloma::platform {
class UserFolders;
}  // namespace taloma::platform

namespace taloma::shell {

struct WindowStateConfig {
  std::string filename = ".window-state.json";
  // Saved and restored: size, position, maximized. Nothing else.
  std::vector<std::string> denylist;  // window labels left alone
};

// Saves every window's size, position and maximized state into
// folders.app_config_dir(identifier)/filename on close and at exit, and restores them when a
// window is created.
std::shared_ptr<Plugin> window_state_plugin(std::shared_ptr<const platform::UserFolders> folders,
                                            WindowStateConfig config = {});

}  // namespace taloma::shell
