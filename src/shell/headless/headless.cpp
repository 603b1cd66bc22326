/*
 * Plays a window system in memory: windows are WindowState records and a queue of tasks stands in
 * for the native event loop. The backend and its windows share one Shared object. A window call
 * alters its record at once under the mutex, and the event that follows is queued and reached by
 * run() later, whereas the simulated user actions queue the change as well. The mutex is released
 * before the host is called, because the host may call back into the windows. init() must come
 * before run(), as the loop and its tasks go through the host pointer.
 */
#include "shell/headless/headless.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>

#include "shell/page_script.hpp"

namespace taloma::shell::headless {

// Held through shared_ptr by the backend, the windows and the queued tasks, so a task still has
// valid state after the window object that posted it is gone.
struct HeadlessBackend::Shared {
  // Not owned; init() sets it, and tasks use it without a null check.
  BackendHost* host = nullptr;
  // Guards the queue and the fields below it. It is not recursive, so code that holds it must not
  // call push(), failure() or the host.
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool quit = false;
  int code = 0;
  bool running = false;
  std::map<std::string, WindowState> windows;
  // One screen at scale 1, with the bottom 40 pixels left out of the work area as a panel would
  // take them.
  std::vector<Monitor> monitors{Monitor{"headless-0", {0, 0}, {1920, 1080}, {{0, 0}, {1920, 1040}}, 1.0}};
  // What the frame adds to a window in total, not per side: a frame of 10x30 makes an inner size
  // of 800x600 an outer size of 810x630.
  PhysicalSize frame{0, 0};
  // Messages for operations that are to fail, keyed by window label and operation name. An entry
  // keeps working until clear_failures().
  std::map<std::pair<std::string, std::string>, std::string> failures;
  std::optional<Menu> menu;

  // Must be called without the mutex held. The lock is released before the notification so that
  // the woken thread finds it free; notify_all is used because wait_until_running() waits on the
  // same condition.
  void push(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(fn));
    }
    cv.notify_all();
  }
};

namespace {

using SharedPtr = std::shared_ptr<HeadlessBackend::Shared>;

PhysicalSize to_physical(LogicalSize s, double scale) {
  return PhysicalSize{static_cast<std::uint32_t>(std::lround(std::max(0.0, s.width * scale))),
                      static_cast<std::uint32_t>(std::lround(std::max(0.0, s.height * scale)))};
}

// Picks the monitor that holds the centre of the window. With two screens of 1920 side by side, a
// window at x = 1500 and 1000 wide has its centre at 2000 and belongs to the second. The far edges
// are exclusive, so adjacent screens do not both match. A centre outside them all gives the first
// monitor, and null means the list is empty. The pointer leads into s.monitors, so it holds only
// while the mutex does.
const Monitor* monitor_of(const HeadlessBackend::Shared& s, const WindowState& w) {
  if (s.monitors.empty()) return nullptr;
  const std::int64_t cx = w.position.x + static_cast<std::int64_t>(w.inner.width) / 2;
  const std::int64_t cy = w.position.y + static_cast<std::int64_t>(w.inner.height) / 2;
  for (const auto& m : s.monitors) {
    if (cx >= m.position.x && cx < m.position.x + static_cast<std::int64_t>(m.size.width) && cy >= m.position.y &&
        cy < m.position.y + static_cast<std::int64_t>(m.size.height)) {
      return &m;
    }
  }
  return &s.monitors.front();
}

// Keeps no window state itself: each call looks the record up by label, and once the record is
// erased the answer is "window is gone".
class HeadlessWindow final : public WindowImpl {
 public:
  HeadlessWindow(SharedPtr s, std::string label) : s_(std::move(s)), label_(std::move(label)) {}

  Status show() override {
    return change("show", [](WindowState& w) {
      w.visible = true;
      return std::nullopt;
    });
  }
  // Hiding also takes the focus flag away, but no Focused event is reported for it.
  Status hide() override {
    return change("hide", [](WindowState& w) {
      w.visible = false;
      w.focused = false;
      return std::nullopt;
    });
  }
  Status set_focus() override {
    return change("set_focus", [](WindowState& w) -> std::optional<WindowEvent> {
      // Focusing a window that has the focus already succeeds without a second event. The flags of
      // other windows are left as they are.
      if (w.focused) return std::nullopt;
      w.focused = true;
      WindowEvent e;
      e.kind = WindowEvent::Kind::Focused;
      e.focused = true;
      return e;
    });
  }
  Status minimize() override {
    return change("minimize", [](WindowState& w) {
      w.minimized = true;
      return std::nullopt;
    });
  }
  Status unminimize() override {
    return change("unminimize", [](WindowState& w) {
      w.minimized = false;
      return std::nullopt;
    });
  }
  // The inner size is not recalculated; the Resized event carries the present one and serves to
  // tell listeners that the state changed.
  Status maximize() override {
    return change("maximize", [](WindowState& w) -> std::optional<WindowEvent> {
      w.maximized = true;
      return resized(w);
    });
  }
  Status unmaximize() override {
    return change("unmaximize", [](WindowState& w) -> std::optional<WindowEvent> {
      w.maximized = false;
      return resized(w);
    });
  }
  Status close() override {
    if (auto f = failure("close")) return shell_error(*f);
    SharedPtr s = s_;
    std::string label = label_;
    // Both reports are made in one task, so no other queued work comes between CloseRequested and
    // Destroyed. The task holds copies of the pointer and the label because this window object may
    // be deleted before it runs.
    s_->push([s, label] {
      WindowEvent e;
      e.kind = WindowEvent::Kind::CloseRequested;
      s->host->on_window_event(label, e);
      destroyed(s, label);
    });
    return {};
  }
  // The record stays until the loop runs the task, so queries made before that still get an
  // answer.
  Status destroy() override {
    if (auto f = failure("destroy")) return shell_error(*f);
    SharedPtr s = s_;
    std::string label = label_;
    s_->push([s, label] { destroyed(s, label); });
    return {};
  }
  Result<bool> is_maximized() override {
    return query<bool>("is_maximized", [](const WindowState& w) { return w.maximized; });
  }
  Result<bool> is_minimized() override {
    return query<bool>("is_minimized", [](const WindowState& w) { return w.minimized; });
  }
  Result<bool> is_fullscreen() override {
    return query<bool>("is_fullscreen", [](const WindowState& w) { return w.fullscreen; });
  }
  Result<bool> is_visible() override {
    return query<bool>("is_visible", [](const WindowState& w) { return w.visible; });
  }
  Result<bool> is_focused() override {
    return query<bool>("is_focused", [](const WindowState& w) { return w.focused; });
  }
  Result<std::string> title() override {
    return query<std::string>("title", [](const WindowState& w) { return w.title; });
  }
  Result<PhysicalSize> inner_size() override {
    return query<PhysicalSize>("inner_size", [](const WindowState& w) { return w.inner; });
  }
  Result<PhysicalSize> outer_size() override {
    PhysicalSize frame;
    {
      // The frame is read under a lock of its own that ends before query(), since query() takes
      // the same mutex again.
      std::lock_guard lock(s_->mutex);
      frame = s_->frame;
    }
    return query<PhysicalSize>("outer_size", [frame](const WindowState& w) {
      return PhysicalSize{w.inner.width + frame.width, w.inner.height + frame.height};
    });
  }
  Result<PhysicalPosition> outer_position() override {
    return query<PhysicalPosition>("outer_position", [](const WindowState& w) { return w.position; });
  }
  Result<double> scale_factor() override {
    if (auto f = failure("scale_factor")) return shell_error(*f);
    // The lock covers the lookup and the use of both pointers, which lead into the shared
    // containers.
    std::lock_guard lock(s_->mutex);
    auto* w = state();
    if (!w) return shell_error("window is gone");
    auto* m = monitor_of(*s_, *w);
    return m ? m->scale_factor : 1.0;
  }
  Result<std::optional<Monitor>> current_monitor() override {
    if (auto f = failure("current_monitor")) return shell_error(*f);
    std::lock_guard lock(s_->mutex);
    auto* w = state();
    if (!w) return shell_error("window is gone");
    auto* m = monitor_of(*s_, *w);
    if (!m) return std::optional<Monitor>{};
    return std::optional<Monitor>{*m};
  }
  Status set_size(LogicalSize size) override {
    // The minimum is applied in logical units, before scaling. With a minimum of 400x300, a
    // request for 200x500 at scale 2 becomes 400x500 and then 800x1000. The lambda is mutable
    // because it raises its own copy of the size.
    return change("set_size", [this, size](WindowState& w) mutable -> std::optional<WindowEvent> {
      if (w.min_size) {
        size.width = std::max(size.width, w.min_size->width);
        size.height = std::max(size.height, w.min_size->height);
      }
      w.inner = to_physical(size, scale_locked(w));
      return resized(w);
    });
  }
  // A new minimum takes effect at once: a 300x600 window given a minimum of 400x300 at scale 1
  // grows to 400x600 and reports it. Lifting the minimum, or setting one the window already meets,
  // yields no event.
  Status set_min_size(std::optional<LogicalSize> size) override {
    return change("set_min_size", [this, size](WindowState& w) -> std::optional<WindowEvent> {
      w.min_size = size;
      if (!size) return std::nullopt;
      auto min = to_physical(*size, scale_locked(w));
      if (w.inner.width >= min.width && w.inner.height >= min.height) return std::nullopt;
      w.inner.width = std::max(w.inner.width, min.width);
      w.inner.height = std::max(w.inner.height, min.height);
      return resized(w);
    });
  }
  Status set_position(PhysicalPosition position) override {
    return change("set_position", [position](WindowState& w) -> std::optional<WindowEvent> {
      w.position = position;
      WindowEvent e;
      e.kind = WindowEvent::Kind::Moved;
      e.position = position;
      return e;
    });
  }
  Status center() override {
    return change("center", [this](WindowState& w) -> std::optional<WindowEvent> {
      auto* m = monitor_of(*s_, w);
      if (!m) return std::nullopt;
      const auto& wa = m->work_area;
      // Sizes are widened to 64 bits with a sign, so a window larger than the work area gets a
      // negative offset. In a work area from 0 to 1920, a window of 790 with a frame of 10 goes to
      // 560. The frame is read directly because change() already holds the mutex.
      const std::int64_t ow = w.inner.width + s_->frame.width, oh = w.inner.height + s_->frame.height;
      w.position.x = static_cast<std::int32_t>(wa.position.x + (static_cast<std::int64_t>(wa.size.width) - ow) / 2);
      w.position.y = static_cast<std::int32_t>(wa.position.y + (static_cast<std::int64_t>(wa.size.height) - oh) / 2);
      WindowEvent e;
      e.kind = WindowEvent::Kind::Moved;
      e.position = w.position;
      return e;
    });
  }
  Status set_skip_taskbar(bool skip) override {
    return change("set_skip_taskbar", [skip](WindowState& w) {
      w.skip_taskbar = skip;
      return std::nullopt;
    });
  }
  Status start_dragging() override {
    return change("start_dragging", [](WindowState& w) {
      ++w.drag_starts;
      return std::nullopt;
    });
  }
  Status eval(const std::string& script) override {
    return change("eval", [&script](WindowState& w) {
      w.evaluated_scripts.push_back(script);
      return std::nullopt;
    });
  }
  Status deliver(const std::vector<EventDelivery>& deliveries) override {
    // Records both the script a page would have been given and the single deliveries, so either
    // form can be looked at through window_state().
    return change("deliver", [&deliveries](WindowState& w) {
      w.evaluated_scripts.push_back(delivery_script(deliveries));
      for (const auto& d : deliveries) w.deliveries.push_back(d);
      return std::nullopt;
    });
  }

 private:
  static std::optional<WindowEvent> resized(const WindowState& w) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::Resized;
    e.size = w.inner;
    return e;
  }
  // Whoever erases the record makes the report, so closing and destroying the same window gives
  // one Destroyed event. The lock ends before the host is called.
  static void destroyed(const SharedPtr& s, const std::string& label) {
    {
      std::lock_guard lock(s->mutex);
      if (!s->windows.erase(label)) return;
    }
    WindowEvent e;
    e.kind = WindowEvent::Kind::Destroyed;
    s->host->on_window_event(label, e);
  }
  // For callers that hold the mutex. The floor of 0.01 keeps a monitor scale of zero or less from
  // reducing each size to nothing; without monitors the scale is 1.
  double scale_locked(const WindowState& w) const {
    auto* m = monitor_of(*s_, w);
    return m ? std::max(m->scale_factor, 0.01) : 1.0;
  }
  // The caller must hold the mutex and may use the pointer only that long. Null means the window
  // is gone.
  WindowState* state() {
    auto it = s_->windows.find(label_);
    return it == s_->windows.end() ? nullptr : &it->second;
  }
  // Locks for itself, so it has to be called before the caller takes the mutex. An arranged
  // failure is therefore reported even for a window that no longer exists.
  std::optional<std::string> failure(const std::string& op) {
    std::lock_guard lock(s_->mutex);
    auto it = s_->failures.find({label_, op});
    if (it == s_->failures.end()) return std::nullopt;
    return it->second;
  }
  // Common path of the operations that alter a window: arranged failure, lookup, then f on the
  // record. f runs with the mutex held, so it must not lock it or call the host. It returns the
  // event to report, or nullopt for a silent change.
  template <class F>
  Status change(const std::string& op, F&& f) {
    if (auto msg = failure(op)) return shell_error(*msg);
    std::optional<WindowEvent> event;
    {
      std::lock_guard lock(s_->mutex);
      auto* w = state();
      if (!w) return shell_error("window is gone");
      event = f(*w);
    }
    // Like a real window system, the change is reported later from the loop.
    if (event) {
      SharedPtr s = s_;
      std::string label = label_;
      WindowEvent e = *event;
      s_->push([s, label, e] { s->host->on_window_event(label, e); });
    }
    return {};
  }
  // Read-only counterpart of change(): f runs under the mutex and its result is returned by value,
  // so nothing refers to the record once the lock is gone.
  template <class R, class F>
  Result<R> query(const std::string& op, F&& f) {
    if (auto msg = failure(op)) return shell_error(*msg);
    std::lock_guard lock(s_->mutex);
    auto* w = state();
    if (!w) return shell_error("window is gone");
    return f(*w);
  }

  SharedPtr s_;
  std::string label_;
};

}  // namespace

HeadlessBackend::HeadlessBackend() : shared_(std::make_shared<Shared>()) {}
HeadlessBackend::~HeadlessBackend() = default;

Status HeadlessBackend::init(BackendHost& host) {
  shared_->host = &host;
  return {};
}

int HeadlessBackend::run() {
  {
    std::lock_guard lock(shared_->mutex);
    // Cleared before the host is called: a quit() made during the two calls below has to survive
    // and end the loop at its first check.
    shared_->quit = false;
  }
  shared_->host->drain_main_queue();
  shared_->host->on_loop_started();
  {
    std::lock_guard lock(shared_->mutex);
    // Set after on_loop_started() has returned, so whoever waits in wait_until_running() finds the
    // start work done.
    shared_->running = true;
  }
  shared_->cv.notify_all();
  // One FIFO for window-system reports and main-thread work keeps their order as posted.
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(shared_->mutex);
      // Tasks pushed before the loop began satisfy the condition at once, so a notification that
      // came early is not missed.
      shared_->cv.wait(lock, [&] { return shared_->quit || !shared_->tasks.empty(); });
      // Quitting goes ahead of the queue: tasks still waiting are not run.
      if (shared_->quit) break;
      task = std::move(shared_->tasks.front());
      shared_->tasks.pop_front();
    }
    // Called without the lock, because tasks push further work and call the host, which may use
    // the windows.
    task();
  }
  std::lock_guard lock(shared_->mutex);
  shared_->running = false;
  // Drops what quit() left behind so that it does not show up in a later run(). It also frees the
  // references those tasks hold to the very object that contains the queue.
  shared_->tasks.clear();
  return shared_->code;
}

void HeadlessBackend::wake() {
  SharedPtr s = shared_;
  // One job per wake: work posted after a window-system report runs after it.
  shared_->push([s] { s->host->drain_main_queue(1); });
}

// Ends the loop between tasks, so one that is running finishes first. The code is stored under the
// same lock as the flag, so run() sees both.
void HeadlessBackend::quit(int code) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->quit = true;
    shared_->code = code;
  }
  shared_->cv.notify_all();
}

Result<std::unique_ptr<WindowImpl>> HeadlessBackend::create_window(const WindowConfig& config,
                                                                   const std::vector<std::string>& scripts) {
  std::lock_guard lock(shared_->mutex);
  // Creation is looked up under the name "create". Entries are keyed by label, so a failure can be
  // arranged before the window exists.
  if (auto it = shared_->failures.find({config.label, "create"}); it != shared_->failures.end()) {
    return shell_error(it->second);
  }
  WindowState w;
  w.label = config.label;
  w.config = config;
  w.title = config.title;
  w.initialization_scripts = scripts;
  w.maximized = config.maximized;
  w.fullscreen = config.fullscreen;
  // A new window has no place yet from which to find its monitor, so the first one supplies scale
  // and work area.
  const Monitor* m = shared_->monitors.empty() ? nullptr : &shared_->monitors.front();
  const double scale = m ? std::max(m->scale_factor, 0.01) : 1.0;
  double width = config.width, height = config.height;
  if (config.min_width) width = std::max(width, *config.min_width);
  if (config.min_height) height = std::max(height, *config.min_height);
  w.inner = to_physical(LogicalSize{width, height}, scale);
  if (config.min_width || config.min_height) {
    // A missing half counts as 0, which sets no limit in that direction.
    w.min_size = LogicalSize{config.min_width.value_or(0), config.min_height.value_or(0)};
  }
  // Both coordinates are needed, and they are logical: x = 100 at scale 1.5 is stored as 150. With
  // only one given, the window is centred if the config asks for that, and otherwise keeps the
  // default position.
  if (config.x && config.y) {
    w.position = PhysicalPosition{static_cast<std::int32_t>(std::lround(*config.x * scale)),
                                  static_cast<std::int32_t>(std::lround(*config.y * scale))};
  } else if (config.center && m) {
    const auto& wa = m->work_area;
    w.position.x = static_cast<std::int32_t>(
        wa.position.x + (static_cast<std::int64_t>(wa.size.width) - w.inner.width - shared_->frame.width) / 2);
    w.position.y = static_cast<std::int32_t>(
        wa.position.y + (static_cast<std::int64_t>(wa.size.height) - w.inner.height - shared_->frame.height) / 2);
  }
  // A record already stored under this label is replaced. Creation itself queues no event.
  shared_->windows[config.label] = std::move(w);
  return std::unique_ptr<WindowImpl>(std::make_unique<HeadlessWindow>(shared_, config.label));
}

std::vector<Monitor> HeadlessBackend::monitors() {
  std::lock_guard lock(shared_->mutex);
  return shared_->monitors;
}

void HeadlessBackend::set_menu(const Menu& menu) {
  std::lock_guard lock(shared_->mutex);
  shared_->menu = menu;
}

// ---------------- test controls ----------------

void HeadlessBackend::post_to_loop(std::function<void()> fn) { shared_->push(std::move(fn)); }

// Returns true at once if the loop is already running, and false when the time is up first.
bool HeadlessBackend::wait_until_running(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->running; });
}

bool HeadlessBackend::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

std::future<InvokeOutcome> HeadlessBackend::invoke_async(const std::string& label, const std::string& command,
                                                         InvokeBody body, bool trusted_origin) {
  // A std::promise can only be moved, while the resolver is copied into a task that must be
  // copyable itself, so the promise is shared between the copies.
  auto promise = std::make_shared<std::promise<InvokeOutcome>>();
  auto future = promise->get_future();
  InvokeResolver resolver([promise](InvokeOutcome outcome) { promise->set_value(std::move(outcome)); });
  SharedPtr s = shared_;
  // Mutable so that the body can be moved out, which is fine because a task is run once.
  post_to_loop([s, label, command, body = std::move(body), resolver, trusted_origin]() mutable {
    s->host->on_page_call(label, trusted_origin, command, std::move(body), resolver);
  });
  return future;
}

// Blocks until the loop has run the call and it was answered, so it must come from a thread other
// than the loop's; there it could only time out. A timeout does not cancel the call, which may
// still reach the host later.
InvokeOutcome HeadlessBackend::invoke(const std::string& label, const std::string& command, nlohmann::json args,
                                      std::chrono::milliseconds timeout) {
  auto f = invoke_async(label, command, std::move(args));
  if (f.wait_for(timeout) != std::future_status::ready) return std::unexpected(std::string("timed out"));
  return f.get();
}

void HeadlessBackend::request_exit_by_system() {
  SharedPtr s = shared_;
  post_to_loop([s] { s->host->on_exit_requested_by_system(); });
}
void HeadlessBackend::reopen() {
  SharedPtr s = shared_;
  post_to_loop([s] { s->host->on_reopen(); });
}
void HeadlessBackend::menu_event(const std::string& id) {
  SharedPtr s = shared_;
  post_to_loop([s, id] { s->host->on_menu_event(id); });
}

// Arranged failures play no part in what the user does. A window that is gone by the time the task
// runs reports nothing.
void HeadlessBackend::user_close(const std::string& label) {
  SharedPtr s = shared_;
  post_to_loop([s, label] {
    {
      std::lock_guard lock(s->mutex);
      if (!s->windows.contains(label)) return;
    }
    WindowEvent e;
    e.kind = WindowEvent::Kind::CloseRequested;
    s->host->on_window_event(label, e);
    {
      std::lock_guard lock(s->mutex);
      // The record may have been removed while the host handled CloseRequested, so the erase
      // decides whether Destroyed is still to be reported.
      if (!s->windows.erase(label)) return;
    }
    WindowEvent d;
    d.kind = WindowEvent::Kind::Destroyed;
    s->host->on_window_event(label, d);
  });
}

// The position changes when the loop reaches the task, unlike set_position(), which alters the
// record before it returns.
void HeadlessBackend::user_move(const std::string& label, PhysicalPosition position) {
  SharedPtr s = shared_;
  post_to_loop([s, label, position] {
    {
      std::lock_guard lock(s->mutex);
      auto it = s->windows.find(label);
      if (it == s->windows.end()) return;
      it->second.position = position;
    }
    WindowEvent e;
    e.kind = WindowEvent::Kind::Moved;
    e.position = position;
    s->host->on_window_event(label, e);
  });
}

// The size is physical and is stored as given, without applying the window's minimum.
void HeadlessBackend::user_resize(const std::string& label, PhysicalSize size) {
  SharedPtr s = shared_;
  post_to_loop([s, label, size] {
    {
      std::lock_guard lock(s->mutex);
      auto it = s->windows.find(label);
      if (it == s->windows.end()) return;
      it->second.inner = size;
    }
    WindowEvent e;
    e.kind = WindowEvent::Kind::Resized;
    e.size = size;
    s->host->on_window_event(label, e);
  });
}

// Reports the event even if the flag already had this value, which set_focus() does not.
void HeadlessBackend::user_focus(const std::string& label, bool focused) {
  SharedPtr s = shared_;
  post_to_loop([s, label, focused] {
    {
      std::lock_guard lock(s->mutex);
      auto it = s->windows.find(label);
      if (it == s->windows.end()) return;
      it->second.focused = focused;
    }
    WindowEvent e;
    e.kind = WindowEvent::Kind::Focused;
    e.focused = focused;
    s->host->on_window_event(label, e);
  });
}

// Sends the event only. scale_factor() goes on answering from the monitor list, which
// set_monitors() changes, and the size reported is the unchanged inner size.
void HeadlessBackend::scale_factor_change(const std::string& label, double scale) {
  SharedPtr s = shared_;
  post_to_loop([s, label, scale] {
    WindowEvent e;
    e.kind = WindowEvent::Kind::ScaleFactorChanged;
    e.scale_factor = scale;
    {
      std::lock_guard lock(s->mutex);
      auto it = s->windows.find(label);
      if (it == s->windows.end()) return;
      e.size = it->second.inner;
    }
    s->host->on_window_event(label, e);
  });
}

void HeadlessBackend::page_reload(const std::string& label) {
  SharedPtr s = shared_;
  post_to_loop([s, label] { s->host->on_page_load_started(label); });
}

// Queues no events and leaves the windows' sizes and positions alone. An empty list is allowed:
// scales are then 1 and windows have no current monitor.
void HeadlessBackend::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(shared_->mutex);
  shared_->monitors = std::move(monitors);
}

void HeadlessBackend::set_frame(PhysicalSize frame) {
  std::lock_guard lock(shared_->mutex);
  shared_->frame = frame;
}

// The operation is the name that the window methods pass to change(), query() or failure(), or
// "create". A second call for the same pair replaces the message.
void HeadlessBackend::fail(const std::string& label, const std::string& operation, const std::string& message) {
  std::lock_guard lock(shared_->mutex);
  shared_->failures[{label, operation}] = message;
}

void HeadlessBackend::clear_failures() {
  std::lock_guard lock(shared_->mutex);
  shared_->failures.clear();
}

// Returns a copy, so the caller can examine it while the loop carries on; nullopt means no window
// has this label.
std::optional<WindowState> HeadlessBackend::window_state(const std::string& label) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->windows.find(label);
  if (it == shared_->windows.end()) return std::nullopt;
  return it->second;
}

// The labels come in alphabetical order, as the map keeps them, not in the order of creation.
std::vector<std::string> HeadlessBackend::window_labels() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::string> out;
  for (const auto& [label, w] : shared_->windows) out.push_back(label);
  return out;
}

std::optional<Menu> HeadlessBackend::menu() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->menu;
}

std::shared_ptr<HeadlessBackend> make_backend() { return std::make_shared<HeadlessBackend>(); }

}  // namespace taloma::shell::headless
