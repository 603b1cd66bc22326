/*
 * Ties application threads, native windows and page calls to one main-thread loop. The public
 * fields at the top are filled in first; then the backend drives the object through the
 * BackendHost overrides while other threads reach it through the posting methods. with_window
 * joins the two sides by carrying an operation to the main thread and its result back. Once the
 * backend's run() has returned, end_loop has to follow, since it releases waiting threads and
 * destroys the windows.
 */
#pragma once

// The shell's shared engine behind App, AppHandle and Window. Internal to src/shell.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace taloma::shell::detail {

// One window instance, shared by the table and by jobs in flight. Because with_window refers to
// the instance and not to its label, a later window that reuses the label is not mistaken for this
// one. `alive` turns false before `impl` is released.
struct WindowEntry {
  std::string label;
  std::shared_ptr<const WindowConfig> config;
  std::unique_ptr<WindowImpl> impl;  // touched on the main thread only
  bool alive = true;                 // main thread only
};

// Must be owned by a std::shared_ptr: handles and queued jobs get their reference from
// weak_from_this(), which is empty otherwise.
class Core final : public BackendHost, public std::enable_shared_from_this<Core> {
 public:
  Core() = default;
  ~Core() override;

  // ---- assembled by the Builder ----
  Context ctx;
  std::shared_ptr<Backend> backend;
  // At most one value per type. A shared_ptr<void> still destroys the value as the type it was
  // created with.
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::shared_ptr<Plugin>> plugins;
  SetupHook setup;
  std::vector<MenuEventHandler> menu_handlers;
  std::vector<WindowEventHandler> window_handlers;
  InvokeHandler invoke_handler;
  RunEventHandler run_handler;  // set by App::run

  AppHandle handle() { return AppHandle(weak_from_this()); }

  // ---- main thread ----
  void set_main_thread(std::thread::id id);
  bool is_main_thread() const;
  Status post(std::function<void()> fn);
  // Always queued, even on the main thread.
  Status enqueue(std::function<void()> fn);
  // Blocks until `fn` has run or cannot run any more, so `fn` may refer to the caller's locals.
  Status post_and_wait(std::function<void()> fn);
  void set_exit_blocking(bool blocking);
  bool exit_blocking() const;
  void end_loop();  // after the backend's run() returned

  // ---- windows ----
  Result<Window> create_window(const WindowConfig& config, std::vector<std::string> scripts);
  std::optional<Window> get_window(std::string_view label);
  std::vector<Window> windows();
  Window make_handle(const std::shared_ptr<WindowEntry>& entry);
  // Runs op on the main thread with the window's impl; fails when the instance is gone.
  template <class R>
  Result<R> with_window(const std::weak_ptr<WindowEntry>& weak, const std::string& label,
                        const std::function<Result<R>(WindowImpl&)>& op);

  // ---- events ----
  Status emit(std::optional<std::string> only_window, std::string_view event, const nlohmann::json& payload);

  // ---- exit ----
  void request_exit(std::optional<int> code);  // main thread
  // Cannot be prevented, unlike request_exit; only the first call has an effect.
  void finish_exit(int code);                  // main thread

  // ---- dock, menu, plugins ----
  std::atomic<bool> dock_visible{true};
  std::mutex menu_mutex;
  std::optional<Menu> menu;

  // ---- BackendHost ----
  const Context& context() const override { return ctx; }
  void drain_main_queue(std::size_t max_jobs = SIZE_MAX) override;
  void on_loop_started() override;
  void on_window_event(const std::string& label, const WindowEvent& event) override;
  void on_page_call(const std::string& label, bool trusted_origin, std::string command, InvokeBody body,
                    InvokeResolver resolver) override;
  void on_page_load_started(const std::string& label) override;
  void on_exit_requested_by_system() override;
  void on_reopen() override;
  void on_menu_event(const std::string& id) override;

 private:
  // Guarded by queue_mutex_. `started` and `cancelled` exclude each other: the drain loop skips a
  // cancelled job, and a waiter cancels only one that has not started. Waiter and job share
  // ownership, since either may let go first.
  struct WaitState {
    bool started = false;
    bool done = false;
    bool cancelled = false;
  };
  struct Job {
    std::function<void()> fn;
    // Null for a job nobody waits for.
    std::shared_ptr<WaitState> wait;
  };
  bool builtin_command(const std::shared_ptr<WindowEntry>& entry, const std::string& command,
                       const nlohmann::json& args, const InvokeResolver& resolver);
  void fire_run_event(RunEvent& event);
  void destroy_all_windows();

  mutable std::mutex main_mutex_;
  std::thread::id main_thread_;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<Job> queue_;
  bool loop_ended_ = false;
  bool exit_blocking_ = false;

  mutable std::mutex windows_mutex_;
  // std::less<> lets get_window search with a string_view without building a string.
  std::map<std::string, std::shared_ptr<WindowEntry>, std::less<>> windows_;

  struct Listener {
    std::string window;
    std::string event;
    std::uint64_t id;
    std::uint64_t handler;
  };
  std::mutex listeners_mutex_;
  // Shared by all windows and not reset when a page reloads, so an id held from an earlier
  // document does not name a newer listener.
  std::uint64_t next_event_id_ = 1;
  // Kept in order of registration, which is also the order of the deliveries within one window.
  std::vector<Listener> listeners_;

  // Once set it stays set. It has no lock, so it may be read and written only on the main thread.
  bool exiting_ = false;  // main thread
};

// `label` serves only the error text; the window itself is found through `weak`. The references
// captured below stay valid because post_and_wait does not return while the job is running.
template <class R>
Result<R> Core::with_window(const std::weak_ptr<WindowEntry>& weak, const std::string& label,
                            const std::function<Result<R>(WindowImpl&)>& op) {
  std::optional<Result<R>> out;
  auto st = post_and_wait([&] {
    auto entry = weak.lock();
    // Checked on the main thread, where both fields change, so the window cannot go away between
    // this test and the start of `op`.
    if (!entry || !entry->alive || !entry->impl) {
      out.emplace(shell_error("window `" + label + "` is gone"));
      return;
    }
    out.emplace(op(*entry->impl));
  });
  // The job did not run, because the loop has ended or the exit blocks the main thread, so `out`
  // is empty and the queue's error is passed on.
  if (!st) return std::unexpected(st.error());
  return std::move(*out);
}

}  // namespace taloma::shell::detail
