#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taloma::shell {

// One window entry of the application configuration. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  bool create = true;           // created by the shell when the event loop is ready
  std::string url = "index.html";  // a path of the application's own origin
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool visible = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool decorations = true;
  bool skip_taskbar = false;
  bool always_on_top = false;
};

// What the custom scheme answers for one path.
struct Asset {
  std::string bytes;
  std::string content_type;
  // Extra response headers, such as Content-Security-Policy for HTML.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Maps a request path ("/index.html") to its answer; none gives 404. Called once per request
// (so that per-delivery values such as a style nonce can be fresh), on the main thread.
using AssetProvider = std::function<std::optional<Asset>(std::string_view path)>;

// The scheme and origin of the application's own pages.
inline constexpr std::string_view kScheme = "wevra";
inline constexpr std::string_view kOrigin = "wevra://localhost";

// Where the calling page was loaded from: the application's own origin, or anything else.
enum class ExecutionContext { Local, Remote };

// One command that the page of one window may call from one kind of origin.
struct CommandGrant {
  std::string command;  // full name: "ipc_invoke", "plugin:event|listen"
  std::string window;   // window label; "main" matches only that label
  ExecutionContext context = ExecutionContext::Local;
};

// The immutable record the shell runs: identity, windows, permissions and page files.
struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  // Every command a page may call, plugin and application commands alike; the shell refuses
  // anything no grant names for the calling window's label and origin.
  std::vector<CommandGrant> grants;
  AssetProvider assets;
  // The windows' default icon: kAppIconSize squared RGBA pixels, or none.
  std::span<const std::uint8_t> default_window_icon;

  const WindowConfig* window_config(std::string_view label) const;
  bool permits(std::string_view command, std::string_view window_label, ExecutionContext context) const;
};

// The page files until the page build supplies the real table: a tiny index.html with its
// Content-Security-Policy.
AssetProvider provisional_assets();

// Exactly what the page calls, from the window "main" at the application's own origin: its one
// IPC command, the event subscription pair and the two window commands of the drag strip.
std::vector<CommandGrant> page_command_grants();

// The window "main": 400x720, minimum 400x720, hidden, centred, loading index.html.
WindowConfig main_window_config();

// The application's version, as the context and the public address lookup report it.
inline constexpr std::string_view kAppVersion = "1.1.0";

// "Taloma" / kAppVersion / "com.taloma.desktop", the window "main", the page's grants, the
// application icon and the given page files (the provisional table when none are given).
Context build_application_context(AssetProvider assets = nullptr);

}  // namespace taloma::shell
