/*
 * Answers page calls, assembles the application and gives other code a way to reach it. Builder
 * collects the parts, build moves them into one detail::Core owned by the returned App, and
 * App::run lends the calling thread to the backend's loop. AppHandle holds that core weakly, so a
 * kept handle never prolongs the application. Each handle method locks the reference for its own
 * call; once the core is gone it reports an error, gives an empty answer or does nothing, except
 * the context getters, which throw.
 */
#include "shell/app.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "core/log.hpp"
#include "shell/core.hpp"
#include "shell/page_script.hpp"

namespace taloma::shell {

namespace {
// Invalid UTF-8 in a string is replaced with U+FFFD; the default handler would throw from dump and
// leave the page call unanswered.
std::string json_text(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

// ---------------- InvokeResolver ----------------

struct InvokeResolver::State {
  std::mutex mutex;
  bool answered = false;
  std::function<void(InvokeOutcome)> deliver;
  // Runs when the last resolver copy goes, on whichever thread drops it. No lock is needed, since
  // no other owner is left to race with.
  ~State() {
    if (!answered && deliver) deliver(std::unexpected(std::string("the command was dropped without an answer")));
  }
  void answer(InvokeOutcome outcome) {
    std::function<void(InvokeOutcome)> d;
    {
      // The first caller sets the flag and takes the callback under the lock; a later or racing
      // one returns with its outcome discarded. The callback runs after the lock is released,
      // because one that asked answered() would otherwise block on this non-recursive mutex.
      std::lock_guard lock(mutex);
      if (answered) return;
      answered = true;
      d = std::move(deliver);
    }
    if (d) d(std::move(outcome));
  }
};

InvokeResolver::InvokeResolver(std::function<void(InvokeOutcome)> deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}
void InvokeResolver::resolve_json_text(std::string text) const {
  if (state_) state_->answer(std::move(text));
}
void InvokeResolver::resolve(const nlohmann::json& value) const { resolve_json_text(json_text(value)); }
void InvokeResolver::reject(std::string message) const {
  if (state_) state_->answer(std::unexpected(std::move(message)));
}
bool InvokeResolver::answered() const {
  // A default-constructed resolver has no call behind it and counts as answered.
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

// ---------------- AppHandle ----------------

std::shared_ptr<detail::Core> detail::core_of(const AppHandle& app) { return app.core_.lock(); }

std::shared_ptr<detail::Core> AppHandle::lock() const {
  auto c = core_.lock();
  if (!c) throw std::logic_error("the application is gone");
  return c;
}
// The reference points into the core, while the owner taken by lock() ends with this statement. It
// stays valid only as long as the App keeps the core alive.
const Context& AppHandle::context() const { return lock()->ctx; }
const std::string& AppHandle::product_name() const { return lock()->ctx.product_name; }
const std::string& AppHandle::version() const { return lock()->ctx.version; }
const std::string& AppHandle::identifier() const { return lock()->ctx.identifier; }

// Null stands both for a vanished core and for a type that was not registered, so state<T>()
// reports the two with the same message.
std::shared_ptr<void> AppHandle::state_by_type(std::type_index type) const {
  auto c = core_.lock();
  if (!c) return nullptr;
  auto it = c->states.find(type);
  return it == c->states.end() ? nullptr : it->second;
}
void AppHandle::throw_missing_state(const char* type_name) {
  throw std::logic_error(fmt::format("state not managed for type {}", type_name));
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  auto c = core_.lock();
  if (!c) return std::nullopt;
  return c->get_window(label);
}
std::vector<Window> AppHandle::windows() const {
  auto c = core_.lock();
  if (!c) return {};
  return c->windows();
}
Result<Window> AppHandle::create_window(const WindowConfig& config, std::vector<std::string> scripts) const {
  auto c = core_.lock();
  if (!c) return shell_error("the application is gone");
  return c->create_window(config, std::move(scripts));
}
std::vector<Monitor> AppHandle::available_monitors() const {
  auto c = core_.lock();
  if (!c) return {};
  // The wait's status is dropped: when it is refused the list stays empty, so an empty result does
  // not prove that there are no monitors.
  std::vector<Monitor> out;
  (void)c->post_and_wait([&] { out = c->backend->monitors(); });
  return out;
}
Status AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  auto c = core_.lock();
  if (!c) return shell_error("the application is gone");
  return c->emit(std::nullopt, event, payload);
}
Status AppHandle::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const {
  auto c = core_.lock();
  if (!c) return shell_error("the application is gone");
  return c->emit(std::string(label), event, payload);
}
bool AppHandle::is_main_thread() const {
  auto c = core_.lock();
  return c && c->is_main_thread();
}
Status AppHandle::post(std::function<void()> fn) const {
  auto c = core_.lock();
  if (!c) return shell_error("the application is gone");
  return c->post(std::move(fn));
}
Status AppHandle::post_and_wait(std::function<void()> fn) const {
  auto c = core_.lock();
  if (!c) return shell_error("the application is gone");
  return c->post_and_wait(std::move(fn));
}
void AppHandle::set_exit_blocking(bool blocking) const {
  if (auto c = core_.lock()) c->set_exit_blocking(blocking);
}
bool AppHandle::exit_blocking() const {
  auto c = core_.lock();
  return c && c->exit_blocking();
}
void AppHandle::exit(int code) const {
  auto c = core_.lock();
  if (!c) return;
  // The queued job holds the core weakly, so a job still waiting does not keep the application
  // alive and does nothing if it runs too late.
  std::weak_ptr<detail::Core> weak = c;
  (void)c->enqueue([weak, code] {
    if (auto core = weak.lock()) core->request_exit(code);
  });
}
Status AppHandle::set_dock_visibility(bool visible) const {
  auto c = core_.lock();
  if (!c) return shell_error("the application is gone");
  // Recorded before the post, so dock_visible() gives the new value at once, even if the post then
  // fails.
  c->dock_visible.store(visible);
  std::weak_ptr<detail::Core> weak = c;
  return c->post([weak, visible] {
    auto core = weak.lock();
    if (!core) return;
    // The hint is the inverse of the flag: visible = false sets skip-taskbar to true. A window
    // that refuses it does not stop the others.
    for (auto& w : core->windows()) (void)w.set_skip_taskbar(!visible);
  });
}
bool AppHandle::dock_visible() const {
  auto c = core_.lock();
  return c && c->dock_visible.load();
}
Status AppHandle::set_menu(Menu menu) const {
  auto c = core_.lock();
  if (!c) return shell_error("the application is gone");
  {
    // The lock covers only the assignment. post runs its function at once on the main thread, and
    // a backend reading menu() from there would block if the mutex were still held.
    std::lock_guard lock(c->menu_mutex);
    c->menu = menu;
  }
  std::weak_ptr<detail::Core> weak = c;
  return c->post([weak, menu = std::move(menu)] {
    if (auto core = weak.lock()) core->backend->set_menu(menu);
  });
}
std::optional<Menu> AppHandle::menu() const {
  auto c = core_.lock();
  if (!c) return std::nullopt;
  std::lock_guard lock(c->menu_mutex);
  return c->menu;
}
void AppHandle::dispatch_menu_event(const std::string& id) const {
  if (auto c = core_.lock()) c->on_menu_event(id);
}

// ---------------- App ----------------

App::App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;
AppHandle App::handle() const { return core_->handle(); }

int App::run(RunEventHandler on_event) {
  core_->run_handler = std::move(on_event);
  // Set again because build may have run on another thread; from here the thread that runs the
  // loop is the main one.
  core_->set_main_thread(std::this_thread::get_id());
  const int code = core_->backend->run();
  core_->end_loop();
  return code;
}

// ---------------- Builder ----------------

struct Builder::Parts {
  std::shared_ptr<Backend> backend;
  MenuBuilder menu;
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::shared_ptr<Plugin>> plugins;
  SetupHook setup;
  std::vector<MenuEventHandler> menu_handlers;
  std::vector<WindowEventHandler> window_handlers;
  InvokeHandler invoke_handler;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
// Defaulted here, where Parts is complete, since unique_ptr cannot delete an incomplete type.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::backend(std::shared_ptr<Backend> backend) {
  parts_->backend = std::move(backend);
  return *this;
}
Builder& Builder::menu(MenuBuilder build_menu) {
  parts_->menu = std::move(build_menu);
  return *this;
}
Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  // A second state of the same type replaces the first, whereas plugins and event handlers
  // accumulate.
  parts_->states[type] = std::move(state);
  return *this;
}
Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler handler) {
  parts_->menu_handlers.push_back(std::move(handler));
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->window_handlers.push_back(std::move(handler));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->invoke_handler = std::move(handler);
  return *this;
}

Result<App> Builder::build(Context context) {
  if (!parts_->backend) return shell_error("no shell backend selected");
  auto core = std::make_shared<detail::Core>();
  core->ctx = std::move(context);
  core->backend = parts_->backend;
  // States, plugins and handlers are moved out, so a builder serves for one build.
  core->states = std::move(parts_->states);
  core->plugins = std::move(parts_->plugins);
  core->setup = std::move(parts_->setup);
  core->menu_handlers = std::move(parts_->menu_handlers);
  core->window_handlers = std::move(parts_->window_handlers);
  core->invoke_handler = std::move(parts_->invoke_handler);
  core->set_main_thread(std::this_thread::get_id());
  if (auto st = core->backend->init(*core); !st) return std::unexpected(st.error());
  auto handle = core->handle();
  // Runs after the states are in place and the backend is initialised, so on_build can use both.
  // The first failure ends the build, and later plugins are not called.
  for (auto& p : core->plugins) {
    if (auto st = p->on_build(handle); !st) {
      return shell_error(fmt::format("plugin {} failed to initialise: {}", p->name(), st.error().message));
    }
  }
  // Built after the plugins, so the menu builder can rely on what their on_build set up.
  if (parts_->menu) {
    auto m = parts_->menu(handle);
    if (!m) return std::unexpected(m.error());
    core->menu = *m;
    core->backend->set_menu(*m);
  }
  return App(core);
}

}  // namespace taloma::shell
