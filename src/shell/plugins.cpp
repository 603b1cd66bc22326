/*
 * Wraps platform services as plugins that do their work through the build and exit hooks. The
 * login item is wrapped in a manager that the build step places in the application's state table,
 * where other code finds it by type. The single-instance plugin first offers this launch to a
 * running instance, and only if that is declined does it listen for later launches, passing them
 * to the callback through the application's posted work.
 */
#include "shell/plugins.hpp"

#include "core/exit.hpp"
#include "platform/login_item.hpp"
#include "platform/single_instance.hpp"
#include "shell/core.hpp"

namespace taloma::shell {

// ---------------- launch at login ----------------

LaunchAtLogin::LaunchAtLogin(std::shared_ptr<platform::LoginItem> item) : item_(std::move(item)) {}

// Asks the login item on every call and caches nothing; a platform error is turned into a shell
// error that keeps only its message.
Result<bool> LaunchAtLogin::is_enabled() const {
  auto enabled = item_->is_enabled();
  if (!enabled) return shell_error(enabled.error().message);
  return *enabled;
}

Status LaunchAtLogin::enable() const {
  if (auto st = item_->set_enabled(true); !st) return shell_error(st.error().message);
  return {};
}

Status LaunchAtLogin::disable() const {
  if (auto st = item_->set_enabled(false); !st) return shell_error(st.error().message);
  return {};
}

namespace {

class LaunchAtLoginPlugin final : public Plugin {
 public:
  explicit LaunchAtLoginPlugin(std::shared_ptr<platform::LoginItem> item)
      : manager_(std::make_shared<LaunchAtLogin>(std::move(item))) {}
  std::string name() const override { return "autostart"; }
  // The table is keyed by type, so it holds one manager, shared with this plugin. Without a core
  // the registration is skipped and the build still succeeds.
  Status on_build(const AppHandle& app) override {
    // Builds run before anything reads the managed state, so it can still take the manager.
    if (auto core = detail::core_of(app)) core->states[typeid(LaunchAtLogin)] = manager_;
    return {};
  }

 private:
  std::shared_ptr<LaunchAtLogin> manager_;
};

}  // namespace

std::shared_ptr<Plugin> launch_at_login_plugin(std::shared_ptr<platform::LoginItem> item) {
  return std::make_shared<LaunchAtLoginPlugin>(std::move(item));
}

// ---------------- single instance ----------------

namespace {

class SingleInstancePlugin final : public Plugin {
 public:
  SingleInstancePlugin(std::shared_ptr<platform::SingleInstance> instance, SecondInstanceCallback cb)
      : instance_(std::move(instance)), callback_(std::move(cb)) {}
  // Covers a plugin destroyed without on_exit having run. After a normal exit stop() is called a
  // second time, so it has to accept repeated calls.
  ~SingleInstancePlugin() override { instance_->stop(); }
  std::string name() const override { return "single-instance"; }

  Status on_build(const AppHandle& app) override {
    // Ends like every other exit: flushed, with no static destructor racing the threads.
    if (instance_->hand_over(app.identifier(), platform::own_command_line(), platform::current_dir())) {
      core::exit_process(0);
    }
    // The listener captures copies rather than this, so its closure doesn't depend on the plugin's
    // lifetime.
    AppHandle handle = app;
    SecondInstanceCallback cb = callback_;
    auto listened = instance_->listen(app.identifier(), [handle, cb](std::vector<std::string> args, std::string cwd) {
      // Calling an empty std::function would throw, so without a callback the launch is dropped
      // here.
      if (!cb) return;
      (void)handle.post([handle, cb, args = std::move(args), cwd = std::move(cwd)]() mutable {
        // The posted closure is mutable because it moves its captured strings out, which is sound
        // as it runs once.
        cb(handle, std::move(args), std::move(cwd));
      });
    });
    if (!listened) return shell_error(listened.error().message);
    return {};
  }

  void on_exit(const AppHandle&) override { instance_->stop(); }

 private:
  std::shared_ptr<platform::SingleInstance> instance_;
  SecondInstanceCallback callback_;
};

class LoggingPlugin final : public Plugin {
 public:
  std::string name() const override { return "log"; }
};

}  // namespace

std::shared_ptr<Plugin> single_instance_plugin(std::shared_ptr<platform::SingleInstance> instance,
                                               SecondInstanceCallback callback) {
  return std::make_shared<SingleInstancePlugin>(std::move(instance), std::move(callback));
}

std::shared_ptr<Plugin> logging_plugin(LoggingConfig) { return std::make_shared<LoggingPlugin>(); }

}  // namespace taloma::shell
