#include "shell/context.hpp"

#include <array>

namespace taloma::shell {

const WindowConfig* Context::window_config(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

namespace {

constexpr std::string_view kProvisionalIndex = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Taloma</title>
<style>html,body{margin:0;height:100%;font-family:sans-serif;background:#0b1220;color:#e5e7eb}
.app-window-drag-region{height:28px}main{display:flex;align-items:center;justify-content:center;height:80%}</style>
</head>
<body>
<header class="app-window-drag-region" data-wevra-drag-region aria-hidden="true"></header>
<main><h1>Taloma</h1></main>
</body>
</html>
)";

constexpr std::string_view kProvisionalCsp =
    "base-uri 'none'; connect-src 'self'; default-src 'self'; font-src 'self' data:; form-action 'none'; "
    "frame-src 'none'; img-src 'self' data: blob: https: http:; object-src 'none'; script-src 'self'; "
    "style-src 'self' 'unsafe-inline'; worker-src 'none'";

}  // namespace

AssetProvider provisional_assets() {
  return [](std::string_view path) -> std::optional<Asset> {
    if (path == "/" || path == "/index.html") {
      return Asset{std::string(kProvisionalIndex), "text/html",
                   {{"Content-Security-Policy", std::string(kProvisionalCsp)}}};
    }
    return std::nullopt;
  };
}

std::set<std::string> default_granted_commands() {
  struct Module {
    std::string_view name;
    std::vector<std::string_view> commands;
  };
  const std::array<Module, 9> modules{{
      {"app",
       {"name", "version", "identifier", "bundle_type", "wevra_version", "supports_multiple_windows",
        "register_listener", "remove_listener"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
        "text", "set_text", "is_enabled", "set_enabled", "set_accelerator", "is_checked", "set_checked",
        "set_icon"}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_tooltip", "set_title", "set_visible", "set_temp_dir_path",
        "set_show_menu_on_left_click"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top", "title",
        "theme", "current_monitor", "primary_monitor", "available_monitors", "monitor_from_point",
        "cursor_position", "activity_name", "scene_identifier", "internal_toggle_maximize", "start_dragging"}},
  }};
  std::set<std::string> out;
  for (const auto& m : modules) {
    for (auto c : m.commands) out.insert("plugin:" + std::string(m.name) + "|" + std::string(c));
  }
  return out;
}

WindowConfig main_window_config() {
  WindowConfig w;
  w.label = "main";
  w.create = true;
  w.url = "index.html";
  w.title = "Taloma";
  w.width = 400;
  w.height = 720;
  w.min_width = 400;
  w.min_height = 720;
  w.center = true;
  w.visible = false;
  return w;
}

Context build_application_context(AssetProvider assets) {
  Context c;
  c.product_name = "Taloma";
  c.version = "1.1.0";
  c.identifier = "com.taloma.desktop";
  c.windows.push_back(main_window_config());
  c.granted_commands = default_granted_commands();
  c.assets = assets ? std::move(assets) : provisional_assets();
  return c;
}

}  // namespace taloma::shell
