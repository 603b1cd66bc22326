/*
 * Assembles the Context value the shell runs from and answers two lookups on it.
 * build_application_context fills one record from the main window's configuration, the page's
 * grants, an asset provider and the icon. The core later walks that record's windows to create
 * them, and asks permits before it dispatches a page call. Both lookups are plain scans that
 * change nothing.
 */
#include "shell/context.hpp"

#include <array>

#include "shell/app_icon.hpp"

namespace taloma::shell {

// The result points into `windows`, so it is valid only while that vector stays unchanged. If two
// entries share a label, the first one is returned.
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

std::vector<CommandGrant> page_command_grants() {
  std::vector<CommandGrant> out;
  for (const char* command : {"ipc_invoke", "plugin:event|listen", "plugin:event|unlisten",
                              "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"}) {
    // Each grant is for Local only, so the same command from a page of another origin finds no
    // match in permits.
    out.push_back(CommandGrant{command, "main", ExecutionContext::Local});
  }
  return out;
}

// All three parts must match exactly. "plugin:event|emit" from "main" is refused under
// page_command_grants, although the core has a branch for it.
bool Context::permits(std::string_view command, std::string_view window_label, ExecutionContext context) const {
  for (const CommandGrant& grant : grants) {
    if (grant.command == command && grant.window == window_label && grant.context == context) return true;
  }
  return false;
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
  // With `visible` false, Core::create_window calls neither show nor set_focus, so the window
  // stays hidden until something else shows it.
  w.visible = false;
  return w;
}

Context build_application_context(AssetProvider assets) {
  Context c;
  c.product_name = "Taloma";
  c.version = std::string(kAppVersion);
  c.identifier = "com.taloma.desktop";
  c.windows.push_back(main_window_config());
  c.grants = page_command_grants();
  // An empty std::function tests false, which is how the default nullptr selects the provisional
  // table.
  c.assets = assets ? std::move(assets) : provisional_assets();
  c.default_window_icon = app_icon_rgba();
  return c;
}

}  // namespace taloma::shell
