/*
 * Runs the main-thread queue, the window table, the page listeners and the exit sequence on top of
 * a Backend. Work from other threads enters through post, enqueue or post_and_wait, wakes the
 * backend and runs when the backend calls drain_main_queue. Page calls enter through on_page_call,
 * pass the grant check and go on to builtin_command or the invoke handler. Queue, windows and
 * listeners have a mutex each, and none is held while jobs, handlers or native windows are called,
 * so those can call back into the core.
 */
#include "shell/core.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/log.hpp"
#include "rt/scheduler.hpp"
#include "shell/page_script.hpp"

namespace taloma::shell::detail {

namespace {
const std::string& target() {
  static const std::string t = log::module_target("shell");
  return t;
}
// Compact output. The replace handler substitutes bytes that are not valid UTF-8; the library's
// default handler would throw on them.
std::string json_text(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
// std::all_of is true for an empty range, hence the separate check for an empty name. The lambda
// takes unsigned char because isalnum is undefined for negative values. "app:ready" passes, "app
// ready" does not.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}
}  // namespace

Core::~Core() = default;

// ---------------- main thread ----------------

void Core::set_main_thread(std::thread::id id) {
  std::lock_guard lock(main_mutex_);
  main_thread_ = id;
}
// Until set_main_thread has run, the stored id belongs to no thread, so this is false everywhere
// and work gets queued.
bool Core::is_main_thread() const {
  std::lock_guard lock(main_mutex_);
  return main_thread_ == std::this_thread::get_id();
}

// On the main thread `fn` has finished when this returns, and what it throws reaches the caller.
// From another thread success means only that the job was accepted; it may still be dropped by
// end_loop, and what it throws is logged by the drain loop.
Status Core::post(std::function<void()> fn) {
  if (is_main_thread()) {
    {
      std::lock_guard lock(queue_mutex_);
      if (loop_ended_) return shell_error("the event loop has ended");
    }
    // Runs after the lock is released, because `fn` may post again and the mutex is not recursive.
    fn();
    return {};
  }
  return enqueue(std::move(fn));
}

Status Core::enqueue(std::function<void()> fn) {
  {
    std::lock_guard lock(queue_mutex_);
    if (loop_ended_) return shell_error("the event loop has ended");
    queue_.push_back(Job{std::move(fn), nullptr});
  }
  // Called without the lock, so a drain that starts at once does not block on it.
  backend->wake();
  return {};
}

// Returns once `fn` has run, or fails when it is certain that it never will. Callers rely on this
// to capture their own locals by reference. On the main thread `fn` runs inline, since waiting
// there for a job that only this thread can run would deadlock.
Status Core::post_and_wait(std::function<void()> fn) {
  if (is_main_thread()) {
    {
      std::lock_guard lock(queue_mutex_);
      if (loop_ended_) return shell_error("the event loop has ended");
    }
    fn();
    return {};
  }
  auto wait = std::make_shared<WaitState>();
  {
    std::unique_lock lock(queue_mutex_);
    // While the main thread is blocked it drains nothing, so a new waiter would sleep with no one
    // to serve it.
    if (exit_blocking_) return shell_error("the main thread is blocked by the exit");
    if (loop_ended_) return shell_error("the event loop has ended");
    queue_.push_back(Job{std::move(fn), wait});
  }
  backend->wake();
  // The main thread may be busy for a while; a task's worker serves others meanwhile.
  rt::WaitScope waiting;
  std::unique_lock lock(queue_mutex_);
  // A job that has not started can be abandoned when the exit blocks or the loop ends. Once it has
  // started, only `done` ends the wait, because the job may be using references into this caller's
  // stack.
  queue_cv_.wait(lock, [&] { return wait->done || (!wait->started && (exit_blocking_ || loop_ended_)); });
  // Tested first, so a job that finished just before the loop ended still counts as a success.
  if (wait->done) return {};
  // Set under the mutex that the drain loop holds when it tests this flag and sets `started`. The
  // job therefore either runs with its waiter present or does not run at all.
  wait->cancelled = true;
  if (exit_blocking_) return shell_error("the main thread is blocked by the exit");
  return shell_error("the event loop has ended");
}

void Core::set_exit_blocking(bool blocking) {
  {
    std::lock_guard lock(queue_mutex_);
    exit_blocking_ = blocking;
  }
  // Waiters whose jobs have not started wake up and fail instead of sleeping through the exit.
  queue_cv_.notify_all();
}
bool Core::exit_blocking() const {
  std::lock_guard lock(queue_mutex_);
  return exit_blocking_;
}

// Takes one job per round and runs it unlocked, so a job can queue more work, which this same call
// picks up if the limit allows. A cancelled job uses up a round: with max_jobs 3 and a queue of
// cancelled, A, B, C, the call runs A and B and leaves C.
void Core::drain_main_queue(std::size_t max_jobs) {
  for (std::size_t ran = 0; ran < max_jobs; ++ran) {
    Job job;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      if (job.wait) {
        if (job.wait->cancelled) continue;
        job.wait->started = true;
      }
    }
    // The handlers keep an exception from unwinding into the backend's loop. They also let control
    // reach the code below that marks the job done, so its waiter does not sleep on.
    try {
      job.fn();
    } catch (const std::exception& e) {
      log::error(target(), "[shell] a main-thread task failed: {}", e.what());
    } catch (...) {
      log::error(target(), "[shell] a main-thread task failed");
    }
    if (job.wait) {
      {
        // Changing `done` under the lock means a waiter cannot miss it between testing its
        // condition and going to sleep.
        std::lock_guard lock(queue_mutex_);
        job.wait->done = true;
      }
      // All waiters share one condition variable, so notify_one could wake a thread whose job is
      // not the finished one.
      queue_cv_.notify_all();
    }
  }
}

// The order matters: the flag goes up first so that no job can enter after the queue is emptied,
// and the windows go last.
void Core::end_loop() {
  {
    std::lock_guard lock(queue_mutex_);
    loop_ended_ = true;
  }
  queue_cv_.notify_all();
  // Work queued before the end is dropped; waiters were woken above.
  std::deque<Job> rest;
  {
    std::lock_guard lock(queue_mutex_);
    // Swapping moves the jobs out so that their captures are destroyed without the lock; a
    // destructor among them could call back into the queue.
    rest.swap(queue_);
  }
  rest.clear();
  destroy_all_windows();
}

// Empties the table first, so the native windows are released without the lock, and an event
// reported during that release finds no entry and is ignored by on_window_event.
void Core::destroy_all_windows() {
  std::map<std::string, std::shared_ptr<WindowEntry>, std::less<>> all;
  {
    std::lock_guard lock(windows_mutex_);
    all.swap(windows_);
  }
  for (auto& [label, entry] : all) {
    entry->alive = false;
    entry->impl.reset();
  }
}

// ---------------- windows ----------------

Window Core::make_handle(const std::shared_ptr<WindowEntry>& entry) {
  return Window(weak_from_this(), entry, entry->label, entry->config);
}

// The whole body runs on the main thread, and the caller waits for it and gets the outcome through
// `out`. The order inside is native window, table entry, plugins, then show and focus.
Result<Window> Core::create_window(const WindowConfig& config, std::vector<std::string> scripts) {
  std::optional<Result<Window>> out;
  auto st = post_and_wait([&] {
    {
      std::lock_guard lock(windows_mutex_);
      // The lock is dropped between this test and the insertion below because the backend is
      // called in between. Insertions happen only in this main-thread job, so another thread
      // cannot take the label meanwhile.
      if (windows_.contains(config.label)) {
        out.emplace(shell_error(fmt::format("a window with label `{}` already exists", config.label)));
        return;
      }
    }
    std::vector<std::string> all;
    all.reserve(scripts.size() + 1);
    all.push_back(internals_script());
    for (auto& s : scripts) all.push_back(std::move(s));
    auto impl = backend->create_window(config, all);
    if (!impl) {
      out.emplace(std::unexpected(impl.error()));
      return;
    }
    auto entry = std::make_shared<WindowEntry>();
    entry->label = config.label;
    entry->config = std::make_shared<const WindowConfig>(config);
    entry->impl = std::move(*impl);
    {
      std::lock_guard lock(windows_mutex_);
      // Registered before the plugins run and before show(), so that get_window finds the window
      // and its first events reach on_window_event.
      windows_[config.label] = entry;
    }
    // A window created while the dock icon is hidden stays out of the taskbar too, whatever its
    // own configuration says.
    if (!dock_visible.load() || config.skip_taskbar) (void)entry->impl->set_skip_taskbar(true);
    Window w = make_handle(entry);
    for (auto& p : plugins) p->on_window_created(w);
    // A plugin hook may already have ended the window, so `alive` is tested again. `focus` matters
    // only for a window that starts visible.
    if (config.visible && entry->alive) {
      (void)entry->impl->show();
      if (config.focus) (void)entry->impl->set_focus();
    }
    out.emplace(std::move(w));
  });
  if (!st) return std::unexpected(st.error());
  return std::move(*out);
}

std::optional<Window> Core::get_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return make_handle(it->second);
}

std::vector<Window> Core::windows() {
  std::lock_guard lock(windows_mutex_);
  std::vector<Window> out;
  for (auto& [label, entry] : windows_) out.push_back(make_handle(entry));
  return out;
}

// ---------------- events ----------------

Status Core::emit(std::optional<std::string> only_window, std::string_view event, const nlohmann::json& payload) {
  if (!valid_event_name(event)) {
    return shell_error("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  // Serialized once, on the calling thread; each delivery carries a copy of this text.
  const std::string payload_text = json_text(payload);
  // Grouped so that each window gets a single deliver call. Two listeners in "main" and one in
  // "log" give two groups, of two and one deliveries.
  std::map<std::string, std::vector<EventDelivery>> per_window;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& l : listeners_) {
      if (l.event != event) continue;
      if (only_window && l.window != *only_window) continue;
      per_window[l.window].push_back(EventDelivery{std::string(event), l.id, l.handler, payload_text});
    }
  }
  // An event without listeners is a success and costs no trip to the main thread.
  if (per_window.empty()) return {};
  // The job may sit in this core's own queue, where a shared pointer would make the core keep
  // itself alive.
  std::weak_ptr<Core> weak = weak_from_this();
  return post([weak, per_window = std::move(per_window)] {
    auto core = weak.lock();
    if (!core) return;
    for (const auto& [label, deliveries] : per_window) {
      std::shared_ptr<WindowEntry> entry;
      {
        std::lock_guard lock(core->windows_mutex_);
        auto it = core->windows_.find(label);
        // Looked up again at delivery time because the window may have closed since the listeners
        // were collected. The copied pointer keeps the entry alive once the lock is released.
        if (it != core->windows_.end()) entry = it->second;
      }
      if (entry && entry->alive && entry->impl) (void)entry->impl->deliver(deliveries);
    }
  });
}

// ---------------- exit ----------------

void Core::fire_run_event(RunEvent& event) {
  // Without a handler nothing can set exit_prevented, so a requested exit goes ahead.
  if (!run_handler) return;
  try {
    run_handler(handle(), event);
  } catch (const std::exception& e) {
    log::error(target(), "[shell] the run-event handler failed: {}", e.what());
  }
}

// The exit that can be refused. The handler sees the code as given, possibly none, and a missing
// code becomes 0 afterwards. If the handler prevents the exit, `exiting_` stays false and a later
// request asks again.
void Core::request_exit(std::optional<int> code) {
  if (exiting_) return;
  RunEvent ev;
  ev.kind = RunEvent::Kind::ExitRequested;
  ev.exit_code = code;
  fire_run_event(ev);
  if (ev.exit_prevented) return;
  finish_exit(code.value_or(0));
}

void Core::finish_exit(int code) {
  if (exiting_) return;
  // Set before any handler runs, so an exit requested from the Exit event or from a plugin's
  // on_exit returns at once.
  exiting_ = true;
  RunEvent ev;
  ev.kind = RunEvent::Kind::Exit;
  fire_run_event(ev);
  auto h = handle();
  for (auto& p : plugins) p->on_exit(h);
  // Comes last, so handlers and plugins finish before the loop is told to stop. Windows still open
  // are destroyed later, in end_loop.
  backend->quit(code);
}

// ---------------- BackendHost ----------------

void Core::on_loop_started() {
  // Windows come before the setup hook so that the hook can look them up. One that fails to open
  // is logged and startup continues.
  for (const auto& config : ctx.windows) {
    if (!config.create) continue;
    if (auto w = create_window(config, {}); !w) {
      log::error(target(), "[shell] failed to create window `{}`: {}", config.label, w.error().message);
    }
  }
  if (setup) {
    Status st;
    try {
      st = setup(handle());
    } catch (const std::exception& e) {
      st = shell_error(e.what());
    }
    if (!st) {
      log::error(target(), "[shell] the setup hook failed: {}", st.error().message);
      // Calls finish_exit directly, so the run handler gets no chance to prevent this exit, and
      // Ready is not sent.
      finish_exit(1);
      return;
    }
  }
  RunEvent ev;
  ev.kind = RunEvent::Kind::Ready;
  fire_run_event(ev);
}

// Plugins hear of an event first, then the registered handlers. For Destroyed the cleanup follows
// them, so they can still find the window by its label.
void Core::on_window_event(const std::string& label, const WindowEvent& event) {
  std::shared_ptr<WindowEntry> entry;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it != windows_.end()) entry = it->second;
  }
  if (!entry) return;
  Window w = make_handle(entry);
  for (auto& p : plugins) p->on_window_event(w, event);
  for (auto& h : window_handlers) {
    try {
      h(w, event);
    } catch (const std::exception& e) {
      log::error(target(), "[shell] a window-event handler failed: {}", e.what());
    }
  }
  if (event.kind != WindowEvent::Kind::Destroyed) return;

  bool none_left = false;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    // The handlers ran unlocked and may have changed the table, so the label is erased only if it
    // still maps to this entry.
    if (it != windows_.end() && it->second == entry) windows_.erase(it);
    none_left = windows_.empty();
  }
  {
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(listeners_, [&](const Listener& l) { return l.window == label; });
  }
  // From here on with_window refuses this instance, although its native side exists until the
  // queued job runs.
  entry->alive = false;
  // The backend is still inside this window's own callback; release the native side later.
  std::weak_ptr<Core> weak = weak_from_this();
  (void)enqueue([entry, weak, none_left] {
    // The job's own copy of `entry` keeps it valid here, after its removal from the table.
    entry->impl.reset();
    auto core = weak.lock();
    if (core && none_left && !core->exiting_) {
      bool still_none;
      {
        std::lock_guard lock(core->windows_mutex_);
        still_none = core->windows_.empty();
      }
      // The table is read again because a job that ran earlier may have opened a window since
      // none_left was computed. The exit carries no code, so it ends with 0 unless the handler
      // prevents it.
      if (still_none) core->request_exit(std::nullopt);
    }
  });
}

void Core::on_page_load_started(const std::string& label) {
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.window == label; });
}

void Core::on_exit_requested_by_system() { request_exit(std::nullopt); }

void Core::on_reopen() {
  RunEvent ev;
  ev.kind = RunEvent::Kind::Reopen;
  for (auto& w : windows()) {
    // A failed query counts as not visible.
    auto v = w.is_visible();
    if (v && *v) ev.has_visible_windows = true;
  }
  fire_run_event(ev);
}

void Core::on_menu_event(const std::string& id) {
  MenuEvent ev{id};
  auto h = handle();
  // A handler that throws is logged and the remaining ones still get the event.
  for (auto& handler : menu_handlers) {
    try {
      handler(h, ev);
    } catch (const std::exception& e) {
      log::error(target(), "[shell] a menu-event handler failed: {}", e.what());
    }
  }
}

void Core::on_page_call(const std::string& label, bool trusted_origin, std::string command, InvokeBody body,
                        InvokeResolver resolver) {
  std::shared_ptr<WindowEntry> entry;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it != windows_.end()) entry = it->second;
  }
  if (!entry || !entry->alive) {
    resolver.reject(fmt::format("window `{}` is gone", label));
    return;
  }
  // Only what a grant names for this window and this origin is reached; anything else is
  // answered as if it did not exist.
  if (!ctx.permits(command, label, trusted_origin ? ExecutionContext::Local : ExecutionContext::Remote)) {
    // The same answer as for an unknown command, so the page cannot tell the two cases apart.
    resolver.reject(command_not_found(command));
    return;
  }
  // Names with this prefix end here and are not offered to the invoke handler, even when no
  // built-in matches.
  if (command.starts_with("plugin:")) {
    // A body that holds no JSON is treated as an empty object: commands without arguments still
    // work, the others report their missing key.
    const nlohmann::json* args = std::get_if<nlohmann::json>(&body);
    static const nlohmann::json empty = nlohmann::json::object();
    if (!builtin_command(entry, command, args ? *args : empty, resolver)) {
      resolver.reject(command_not_found(command));
    }
    return;
  }
  bool handled = false;
  if (invoke_handler) {
    Invoke call{command, std::move(body), make_handle(entry), resolver};
    try {
      // When this gives true nothing more is answered here, so the handler owes the page its reply
      // through the resolver.
      handled = invoke_handler(handle(), call);
    } catch (const std::exception& e) {
      log::error(target(), "[shell] the invoke handler failed: {}", e.what());
      resolver.reject(e.what());
      return;
    }
  }
  if (!handled) resolver.reject(command_not_found(command));
}

namespace {
std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}
}  // namespace

// Returns true once the call has been answered, by a rejection too. False means the name is
// unknown and the resolver is untouched, which leaves the reply to on_page_call.
bool Core::builtin_command(const std::shared_ptr<WindowEntry>& entry, const std::string& command,
                           const nlohmann::json& args, const InvokeResolver& resolver) {
  // "plugin:event|listen" gives "listen". Without a bar, npos + 1 wraps to 0 and the name is the
  // whole command; no module prefix matches then, so the result is false.
  const std::string_view name = std::string_view(command).substr(command.find('|') + 1);
  const bool event_module = command.starts_with("plugin:event|");
  const bool window_module = command.starts_with("plugin:window|");
  const bool app_module = command.starts_with("plugin:app|");
  // on_page_call has checked `alive`, and an impl is released only after `alive` turns false, so
  // there is an object to refer to.
  WindowImpl& w = *entry->impl;

  auto answer_status = [&](const Status& st) {
    if (st) resolver.resolve(nullptr);
    else resolver.reject(st.error().message);
  };
  auto answer = [&](const auto& r, auto to_json) {
    if (r) resolver.resolve(to_json(*r));
    else resolver.reject(r.error().message);
  };
  auto same = [](const auto& v) { return nlohmann::json(v); };
  auto size_json = [](const PhysicalSize& s) { return nlohmann::json{{"width", s.width}, {"height", s.height}}; };
  auto pos_json = [](const PhysicalPosition& p) { return nlohmann::json{{"x", p.x}, {"y", p.y}}; };

  if (event_module) {
    const std::string cmd(name);
    if (!args.is_object()) {
      resolver.reject(invalid_args("event", cmd, fmt::format("command {} missing required key event", cmd)));
      return true;
    }
    auto ev = args.find("event");
    if (ev == args.end() || !ev->is_string()) {
      resolver.reject(invalid_args("event", cmd, fmt::format("command {} missing required key event", cmd)));
      return true;
    }
    const std::string event = ev->get<std::string>();
    if (!valid_event_name(event)) {
      resolver.reject(invalid_args(
          "event", cmd, "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
      return true;
    }
    if (name == "listen") {
      auto h = args.find("handler");
      // The sign test also catches values too large for a signed 64-bit integer:
      // 9223372036854775808 reads back as negative and is rejected, as are -1 and 1.5.
      if (h == args.end() || !h->is_number_integer() || h->get<std::int64_t>() < 0) {
        resolver.reject(invalid_args("handler", cmd, fmt::format("command {} missing required key handler", cmd)));
        return true;
      }
      std::uint64_t id;
      {
        std::lock_guard lock(listeners_mutex_);
        id = next_event_id_++;
        listeners_.push_back(Listener{entry->label, event, id, h->get<std::uint64_t>()});
      }
      resolver.resolve(id);
      return true;
    }
    if (name == "unlisten") {
      auto id = args.find("eventId");
      if (id == args.end() || !id->is_number_integer() || id->get<std::int64_t>() < 0) {
        resolver.reject(invalid_args("eventId", cmd, fmt::format("command {} missing required key eventId", cmd)));
        return true;
      }
      const auto event_id = id->get<std::uint64_t>();
      {
        std::lock_guard lock(listeners_mutex_);
        // Id, event and window must all agree, so a page removes only its own listeners. If none
        // matches, the call still succeeds, which makes a repeated unlisten harmless.
        std::erase_if(listeners_, [&](const Listener& l) {
          return l.id == event_id && l.event == event && l.window == entry->label;
        });
      }
      resolver.resolve(nullptr);
      return true;
    }
    const nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json();
    if (name == "emit") {
      // This already runs on the main thread, so emit hands the event to the windows before the
      // caller gets its answer.
      answer_status(emit(std::nullopt, event, payload));
      return true;
    }
    if (name == "emit_to") {
      auto t = args.find("target");
      std::optional<std::string> label;
      // The target may be an object or a plain string: {"label": "main"} and "main" pick the same
      // window.
      if (t != args.end() && t->is_object() && t->contains("label") && (*t)["label"].is_string()) {
        label = (*t)["label"].get<std::string>();
      } else if (t != args.end() && t->is_string()) {
        label = t->get<std::string>();
      }
      answer_status(emit(label, event, payload));
      return true;
    }
    return false;
  }

  if (window_module) {
    // The creation-time configuration. is_decorated, is_resizable and their like answer from it,
    // while is_maximized, title and the sizes ask the native window.
    const auto& cfg = *entry->config;
    if (name == "start_dragging") answer_status(w.start_dragging());
    else if (name == "internal_toggle_maximize") {
      // For a window of fixed size the toggle succeeds without doing anything.
      if (!cfg.resizable || !cfg.maximizable) {
        resolver.resolve(nullptr);
      } else {
        auto m = w.is_maximized();
        if (!m) resolver.reject(m.error().message);
        else answer_status(*m ? w.unmaximize() : w.maximize());
      }
    } else if (name == "is_maximized") answer(w.is_maximized(), same);
    else if (name == "is_minimized") answer(w.is_minimized(), same);
    else if (name == "is_fullscreen") answer(w.is_fullscreen(), same);
    else if (name == "is_visible") answer(w.is_visible(), same);
    else if (name == "is_focused") answer(w.is_focused(), same);
    else if (name == "title") answer(w.title(), same);
    else if (name == "scale_factor") answer(w.scale_factor(), same);
    else if (name == "inner_size") answer(w.inner_size(), size_json);
    else if (name == "outer_size") answer(w.outer_size(), size_json);
    else if (name == "outer_position") answer(w.outer_position(), pos_json);
    else if (name == "is_decorated") resolver.resolve(cfg.decorations);
    else if (name == "is_resizable") resolver.resolve(cfg.resizable);
    else if (name == "is_maximizable") resolver.resolve(cfg.maximizable);
    else if (name == "is_minimizable") resolver.resolve(cfg.minimizable);
    else if (name == "is_closable") resolver.resolve(cfg.closable);
    else if (name == "is_always_on_top") resolver.resolve(cfg.always_on_top);
    else if (name == "is_enabled") resolver.resolve(true);
    else return false;
    return true;
  }

  if (app_module) {
    if (name == "name") resolver.resolve(ctx.product_name);
    else if (name == "version") resolver.resolve(ctx.version);
    else if (name == "identifier") resolver.resolve(ctx.identifier);
    else return false;
    return true;
  }
  return false;
}

}  // namespace taloma::shell::detail
