#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/context.hpp"
#include "shell/types.hpp"
#include "shell/window.hpp"

namespace taloma::shell {

class Backend;
class AppHandle;

// The answer to one page call: the result as JSON text, or the rejection text.
using InvokeOutcome = std::expected<std::string, std::string>;

// Answers one page call exactly once; callable from any thread (the answer is carried to the
// main thread). Copies share one call. A call dropped without an answer is rejected.
class InvokeResolver {
 public:
  InvokeResolver() = default;
  explicit InvokeResolver(std::function<void(InvokeOutcome)> deliver);

  // `json_text` is handed to the page verbatim, so a fixed key order survives.
  void resolve_json_text(std::string json_text) const;
  void resolve(const nlohmann::json& value) const;
  void reject(std::string message) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The arguments of a page call: JSON, or raw bytes when the page sent a byte buffer.
using InvokeBody = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct Invoke {
  std::string command;
  InvokeBody body;
  Window window;  // the window whose page sent the call
  InvokeResolver resolver;
};

// Called on the main thread for every application command (anything that is not a built-in
// plugin command). Returns true when it took the call; it must not block (spawn the work and
// answer through the resolver). false: the shell rejects with "Command {} not found".
using InvokeHandler = std::function<bool(const AppHandle&, Invoke&)>;

using SetupHook = std::function<Status(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
using WindowEventHandler = std::function<void(const Window&, const WindowEvent&)>;
using MenuEventHandler = std::function<void(const AppHandle&, const MenuEvent&)>;
using MenuBuilder = std::function<Result<Menu>(const AppHandle&)>;

// A shell plugin: hooks into build, windows and exit. All hooks but on_build run on the main
// thread; on_build runs on the thread that builds the application.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual Status on_build(const AppHandle&) { return {}; }
  // Right after a window was created, before it is shown.
  virtual void on_window_created(const Window&) {}
  virtual void on_window_event(const Window&, const WindowEvent&) {}
  virtual void on_exit(const AppHandle&) {}
};

namespace detail {
class Core;
std::shared_ptr<Core> core_of(const AppHandle& app);
}  // namespace detail

// The running application, reachable from any thread. Copies refer to the same application.
class AppHandle {
 public:
  AppHandle() = default;

  const Context& context() const;
  const std::string& product_name() const;
  const std::string& version() const;
  const std::string& identifier() const;

  // Managed state, looked up by type. state<T>() throws std::logic_error when absent.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_by_type(typeid(T)));
  }
  template <class T>
  T& state() const {
    auto p = try_state<T>();
    if (!p) throw_missing_state(typeid(T).name());
    return *p;
  }

  // Windows.
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;
  // Creates a window from a configuration; the scripts run at document start in the main frame
  // after the shell's own internals, on every load. Fails when the label is taken.
  Result<Window> create_window(const WindowConfig& config,
                               std::vector<std::string> initialization_scripts = {}) const;
  std::vector<Monitor> available_monitors() const;

  // Emits an event to every listener in every window ({event, id, payload} reaches the page's
  // handler as its payload). Never waits for the main thread.
  Status emit(std::string_view event, const nlohmann::json& payload) const;
  Status emit_to(std::string_view window_label, std::string_view event, const nlohmann::json& payload) const;

  // Main thread.
  bool is_main_thread() const;
  // Runs fn on the main thread: at once when called there, else queued. Fails once the event
  // loop has ended.
  Status post(std::function<void()> fn) const;
  // Runs fn on the main thread and waits for it: at once when called there. Refused while the
  // exit blocks the main thread (set_exit_blocking), also for a wait already in progress.
  Status post_and_wait(std::function<void()> fn) const;
  template <class F>
  auto run_on_main(F&& fn) const -> Result<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      return post_and_wait(std::forward<F>(fn));
    } else {
      std::optional<R> out;
      auto st = post_and_wait([&] { out.emplace(fn()); });
      if (!st) return std::unexpected(st.error());
      return std::move(*out);
    }
  }
  // Set by the application while its exit blocks the main thread.
  void set_exit_blocking(bool blocking) const;
  bool exit_blocking() const;

  // Asks the application to end with `code`; the run-event handler sees ExitRequested with this
  // code and may refuse it. Callable from any thread.
  void exit(int code) const;

  // Dock visibility. On Linux it is recorded and maps to the windows' skip-taskbar hint.
  Status set_dock_visibility(bool visible) const;
  bool dock_visible() const;

  // Application menu (a model; no platform rendering yet).
  Status set_menu(Menu menu) const;
  std::optional<Menu> menu() const;
  // Main thread: a menu entry the user chose in a menu drawn outside the shell (the status
  // item's); the menu-event handlers get its id as they do for the shell's own menus.
  void dispatch_menu_event(const std::string& id) const;

  explicit operator bool() const { return !core_.expired(); }

 private:
  friend class detail::Core;
  friend class App;
  friend class Window;
  friend std::shared_ptr<detail::Core> detail::core_of(const AppHandle& app);
  explicit AppHandle(std::weak_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<void> state_by_type(std::type_index type) const;
  [[noreturn]] static void throw_missing_state(const char* type_name);
  std::shared_ptr<detail::Core> lock() const;
  std::weak_ptr<detail::Core> core_;
};

// The built application; owns everything. run() hands the calling thread to the event loop.
class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  AppHandle handle() const;
  // Runs the event loop on this thread until the exit; returns the exit code. On Ready the
  // shell creates the configured windows, then runs the setup hook, then gives Ready to
  // `on_event`.
  int run(RunEventHandler on_event = nullptr);

 private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Which platform the application runs on (gtk::make_backend(), headless::make_backend()).
  Builder& backend(std::shared_ptr<Backend> backend);
  // Called once while the application is built; the menu becomes the application menu.
  Builder& menu(MenuBuilder build_menu);
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(state)));
  }
  Builder& plugin(std::shared_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& on_menu_event(MenuEventHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(InvokeHandler handler);

  // Initialises the plugins (in registration order) and builds the menu. Fails without a
  // backend, on a plugin's failure or on the menu builder's.
  Result<App> build(Context context);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> state);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace taloma::shell
