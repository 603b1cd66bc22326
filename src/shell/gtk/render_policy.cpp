#include "shell/gtk/render_policy.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace taloma::shell::gtk {
namespace {

bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  // The proprietary NVIDIA driver renders without a DRM render node.
  return std::filesystem::exists("/dev/nvidiactl", ec);
}

// True when GL here can only be software: no DRM render node and no NVIDIA device, or
// LIBGL_ALWAYS_SOFTWARE asks for it.
bool software_rendering_only() {
  if (const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE"); forced && *forced && std::strcmp(forced, "0") != 0) {
    return true;
  }
  return !has_render_node();
}

}  // namespace

WebKitHardwareAccelerationPolicy hardware_acceleration_policy() {
  return software_rendering_only() ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
}

}  // namespace taloma::shell::gtk
