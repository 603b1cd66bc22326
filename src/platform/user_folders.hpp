#pragma once

// The per-user folders the desktop keeps its small files in.

#include <filesystem>
#include <memory>
#include <string>

namespace taloma::platform {

class UserFolders {
 public:
  virtual ~UserFolders() = default;
  // Sockets and other files of the running session. Any thread; the variables are read at
  // each call.
  virtual std::filesystem::path runtime_dir() const = 0;
  // The user's configuration root. Any thread; read at each call.
  virtual std::filesystem::path config_dir() const = 0;

  // config_dir() / identifier.
  std::filesystem::path app_config_dir(const std::string& identifier) const { return config_dir() / identifier; }
};

// runtime: XDG_RUNTIME_DIR, else TMPDIR, else /tmp. config: XDG_CONFIG_HOME when absolute,
// else $HOME/.config.
std::shared_ptr<UserFolders> make_linux_user_folders();
// runtime: TMPDIR (private to the user there), else /tmp. config: $HOME/Library/Application Support.
std::shared_ptr<UserFolders> make_macos_user_folders();
// The backend of the system this was built for.
std::shared_ptr<UserFolders> default_user_folders();

}  // namespace taloma::platform
