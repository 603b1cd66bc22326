#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/types.hpp"

namespace taloma::shell {

// Folders the plugins use. Each honours the XDG variable, then falls back as noted.
// XDG_RUNTIME_DIR, else TMPDIR, else /tmp.
std::filesystem::path runtime_dir();
// XDG_CONFIG_HOME, else $HOME/.config.
std::filesystem::path user_config_dir();
// user_config_dir() / identifier.
std::filesystem::path app_config_dir(const std::string& identifier);

// ---- launch at login ----

struct LaunchAtLoginConfig {
  std::string app_name = "Taloma";
  std::vector<std::string> args;  // extra arguments; none for this application
  // The program to start; empty: the running executable's absolute path.
  std::string program;
};

// On Linux an XDG autostart entry "<app_name>.desktop" in user_config_dir()/autostart.
class LaunchAtLogin {
 public:
  explicit LaunchAtLogin(LaunchAtLoginConfig config);
  Result<bool> is_enabled() const;
  Status enable() const;
  Status disable() const;
  std::filesystem::path entry_path() const;
  // The entry's text (the Exec line quoted as the desktop entry format requires).
  Result<std::string> entry_text() const;

 private:
  LaunchAtLoginConfig config_;
};

// Quotes one Exec argument (desktop entry rules: double quotes, backslash escapes, %%), and
// applies the string-value escape of the file format. Fails on a line break.
Result<std::string> desktop_exec_quote(const std::string& arg);

std::shared_ptr<Plugin> launch_at_login_plugin(LaunchAtLoginConfig config = {});

// ---- single instance ----

// Called in the running instance on the main thread with the second launch's arguments
// (argv[0] included) and working folder.
using SecondInstanceCallback =
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

// runtime_dir() / "<identifier>.sock".
std::filesystem::path single_instance_socket_path(const std::string& identifier);

// A second launch: hands `args` and `cwd` to the instance listening on `socket`. true when a
// running instance took them.
bool hand_over_to_running_instance(const std::filesystem::path& socket, const std::vector<std::string>& args,
                                   const std::string& cwd);

// Registered on build: when another instance runs, this process hands over its arguments and
// working folder and ends with status 0 (before its setup hook). Otherwise it listens.
// `args` defaults to this process's command line.
std::shared_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback);

// ---- window state ----

struct WindowStateConfig {
  std::string filename = ".window-state.json";
  // Saved and restored: size, position, maximized. Nothing else.
  std::vector<std::string> denylist;  // window labels left alone
};

// Saves every window's size, position and maximized state into app_config_dir()/filename on
// close and at exit, and restores them when a window is created.
std::shared_ptr<Plugin> window_state_plugin(WindowStateConfig config = {});

// ---- logging ----

struct LoggingConfig {
  // Info and above, to standard output only (the process-wide log facade's fixed behaviour).
};
std::shared_ptr<Plugin> logging_plugin(LoggingConfig config = {});

}  // namespace taloma::shell
