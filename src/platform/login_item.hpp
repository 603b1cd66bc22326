#pragma once

// Starts the application when the user logs in.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "crypto/app_data.hpp"

namespace taloma::platform {

class UserFolders;

// Every failure of a login item carries this code; its message is the reason the settings
// report.
inline constexpr std::string_view kLoginItemFailed = "AUTOSTART_ENTRY_FAILED";

struct LoginItemConfig {
  std::string app_name = "Taloma";  // the entry's name and file name
  std::vector<std::string> args;    // extra arguments; none for this application
  // The program to start; empty: the running executable's absolute path.
  std::string program;
};

// The entry's icon: kAppIconFile beside the program when it is there, else the icon theme's
// kAppIconName (the installed copy).
inline constexpr std::string_view kAppIconName = crypto::kBundleIdentifier;
inline constexpr std::string_view kAppIconFile = "resources/icons/com.taloma.desktop.png";

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // Whether the entry is there. Any thread.
  virtual core::Result<bool> is_enabled() = 0;
  // Writes the entry (replaced atomically, so concurrent calls leave one whole entry) or removes
  // it; removing an absent entry succeeds. Any thread.
  virtual core::Status set_enabled(bool on) = 0;
};

// An XDG autostart entry "<app_name>.desktop" in folders.config_dir()/autostart.
std::shared_ptr<LoginItem> make_linux_login_item(LoginItemConfig config, std::shared_ptr<const UserFolders> folders);
// A launchd login agent "<app_name>.plist" in $HOME/Library/LaunchAgents, which launchd loads at
// the next login (nothing needs to run now).
std::shared_ptr<LoginItem> make_macos_login_item(LoginItemConfig config);
// The backend of the system this was built for.
std::shared_ptr<LoginItem> default_login_item(LoginItemConfig config, std::shared_ptr<const UserFolders> folders);

// The program the entry starts: `config.program`, else the running executable. Must be absolute.
core::Result<std::string> login_item_program(const LoginItemConfig& config);

// Quotes one Exec argument (desktop entry rules: double quotes, backslash escapes, %%), and
// applies the string-value escape of the file format. Fails on a line break.
core::Result<std::string> desktop_exec_quote(const std::string& arg);
// The autostart entry's text (the Exec line quoted as the desktop entry format requires, the
// application icon on its Icon line).
core::Result<std::string> xdg_autostart_entry(const LoginItemConfig& config);
// The login agent's property list: label, program arguments, run at load. Fails on a control
// character, which a property list cannot hold.
core::Result<std::string> launch_agent_plist(const LoginItemConfig& config);

}  // namespace taloma::platform
