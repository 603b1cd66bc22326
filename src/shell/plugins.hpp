#pragma once

// Thin adapters that hand the platform facilities to the shell as plugins. The facilities
// themselves live in src/platform; the composition root picks their backends.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/types.hpp"
#include "shell/window_state.hpp"

namespace taloma::platform {
class LoginItem;
class SingleInstance;
}  // namespace taloma::platform

namespace taloma::shell {

// ---- launch at login ----

// The launch-at-login manager: the state the plugin ("autostart") registers in the application,
// found with app.try_state<LaunchAtLogin>() (absent when the plugin is not registered). Errors
// carry the login item's reason as their message.
class LaunchAtLogin {
 public:
  explicit LaunchAtLogin(std::shared_ptr<platform::LoginItem> item);
  Result<bool> is_enabled() const;
  Status enable() const;
  Status disable() const;

 private:
  std::shared_ptr<platform::LoginItem> item_;
};

std::shared_ptr<Plugin> launch_at_login_plugin(std::shared_ptr<platform::LoginItem> item);

// ---- single instance ----

// Called in the running instance on the main thread with the second launch's arguments
// (argv[0] included) and working folder.
using SecondInstanceCallback =
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

// Registered on build: when another instance of the application's identifier runs, this
// process hands over its command line and working folder and ends with status 0 (before its
// setup hook). Otherwise it listens until the exit.
std::shared_ptr<Plugin> single_instance_plugin(std::shared_ptr<platform::SingleInstance> instance,
                                               SecondInstanceCallback callback);

// ---- logging ----

struct LoggingConfig {
  // Info and above, to standard output only (the process-wide log facade's fixed behaviour).
};
std::shared_ptr<Plugin> logging_plugin(LoggingConfig config = {});

}  // namespace taloma::shell
