/*
 * Runs native windows with GTK 3 and shows the application's pages in WebKitGTK views inside them.
 * GtkBackend owns the main loop, the web context and the stop signals, while each GtkWindowImpl
 * owns a toplevel, its web view and the view's content manager. Page loads arrive in on_scheme and
 * are answered from the host's assets; page calls arrive in on_message and go to the host with a
 * resolver whose answer travels back on the main thread. GTK signals are turned into WindowEvents
 * for the host. init() has to succeed before windows are made or run() is entered, because it
 * stores the host and creates the web context they use.
 */
#include "shell/gtk/gtk_backend.hpp"

#include <glib-unix.h>
#include <pthread.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <span>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "shell/app_icon.hpp"
#include "shell/gtk/render_policy.hpp"
#include "shell/page_script.hpp"

namespace taloma::shell::gtk {

namespace {

// A negative length counts as 0 and a scale below 1 as 1, so the cast to unsigned cannot turn a
// negative number into a huge one. 800 at scale 2 gives 1600; -5 gives 0.
std::uint32_t to_phys(int logical, int scale) {
  return static_cast<std::uint32_t>(std::max(0, logical) * std::max(1, scale));
}

// GDK describes monitors in logical pixels, so positions and sizes are multiplied by the monitor's
// own scale here. A monitor at x = 1920 with scale 2 is therefore placed at 3840. Without a model
// string the name keeps its default.
Monitor monitor_info(GdkMonitor* m) {
  Monitor out;
  const int scale = gdk_monitor_get_scale_factor(m);
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  out.position = PhysicalPosition{g.x * scale, g.y * scale};
  out.size = PhysicalSize{to_phys(g.width, scale), to_phys(g.height, scale)};
  out.work_area = PhysicalRect{PhysicalPosition{wa.x * scale, wa.y * scale},
                               PhysicalSize{to_phys(wa.width, scale), to_phys(wa.height, scale)}};
  out.scale_factor = scale;
  return out;
}

// The answer to one page call, carried to the main thread.
struct PendingReply {
  // This pointer and the context each stand for one reference taken in on_message and given back
  // by deliver_reply.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string text;
};

// Runs on the main thread, either called directly or as an idle callback. It drops both references
// and deletes its argument, so the pointer is dead afterwards; G_SOURCE_REMOVE keeps the idle
// source from firing again with freed data.
gboolean deliver_reply(gpointer data) {
  auto* p = static_cast<PendingReply*>(data);
  JSCValue* v = jsc_value_new_string(p->context, p->text.c_str());
  webkit_script_message_reply_return_value(p->reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  delete p;
  return G_SOURCE_REMOVE;
}

class GtkBackend;

// One toplevel with one web view. GTK can destroy the window while this object lives on, so the
// operations check alive() first and answer with the "window is gone" error instead of driving a
// destroyed widget. GTK works in logical pixels; types named Physical are converted with scale()
// on the way in and out.
class GtkWindowImpl final : public WindowImpl {
 public:
  GtkWindowImpl(GtkBackend& backend, const WindowConfig& config, const std::vector<std::string>& scripts);
  ~GtkWindowImpl() override;

  Status show() override {
    if (!alive()) return gone();
    gtk_widget_show(window_);
    return {};
  }
  Status hide() override {
    if (!alive()) return gone();
    gtk_widget_hide(window_);
    return {};
  }
  Status set_focus() override {
    if (!alive()) return gone();
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }
  Status minimize() override {
    if (!alive()) return gone();
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
  }
  Status unminimize() override {
    if (!alive()) return gone();
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  Status maximize() override {
    if (!alive()) return gone();
    gtk_window_maximize(GTK_WINDOW(window_));
    return {};
  }
  Status unmaximize() override {
    if (!alive()) return gone();
    gtk_window_unmaximize(GTK_WINDOW(window_));
    return {};
  }
  // Asks GTK to close as a user would: the request comes back as "delete-event", so on_delete
  // reports CloseRequested before the window goes. destroy() skips that step.
  Status close() override {
    if (!alive()) return gone();
    gtk_window_close(GTK_WINDOW(window_));
    return {};
  }
  // GTK emits "destroy" during this call, so on_destroy has already marked the object and reported
  // Destroyed by the time it returns.
  Status destroy() override {
    if (!alive()) return gone();
    gtk_widget_destroy(window_);
    return {};
  }
  Result<bool> is_maximized() override {
    if (!alive()) return gone();
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(window_)));
  }
  // GTK 3 has no getter on the window for the iconified and fullscreen states, so both are read
  // from the underlying GdkWindow.
  Result<bool> is_minimized() override { return has_state(GDK_WINDOW_STATE_ICONIFIED); }
  Result<bool> is_fullscreen() override { return has_state(GDK_WINDOW_STATE_FULLSCREEN); }
  Result<bool> is_visible() override {
    if (!alive()) return gone();
    return static_cast<bool>(gtk_widget_get_visible(window_));
  }
  Result<bool> is_focused() override {
    if (!alive()) return gone();
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
  }
  Result<std::string> title() override {
    if (!alive()) return gone();
    // GTK returns null for a window without a title, and building a std::string from null is
    // undefined.
    const char* t = gtk_window_get_title(GTK_WINDOW(window_));
    return std::string(t ? t : "");
  }
  Result<PhysicalSize> inner_size() override {
    if (!alive()) return gone();
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    const int s = scale();
    return PhysicalSize{to_phys(w, s), to_phys(h, s)};
  }
  Result<PhysicalSize> outer_size() override {
    if (!alive()) return gone();
    GdkWindow* gw = gtk_widget_get_window(window_);
    // Before the window is realized there is no GdkWindow and so no frame to measure; the inner
    // size is the best answer then.
    if (!gw) return inner_size();
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    const int s = scale();
    auto inner = inner_size();
    PhysicalSize out{to_phys(r.width, s), to_phys(r.height, s)};
    // The outer size is kept from being smaller than the inner one in either direction. With an
    // inner size of 800x600, extents of 810x640 are returned as they are, while 800x590 gives
    // 800x600.
    if (inner && (out.width < inner->width || out.height < inner->height)) return *inner;
    return out;
  }
  Result<PhysicalPosition> outer_position() override {
    if (!alive()) return gone();
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    const int s = scale();
    return PhysicalPosition{x * s, y * s};
  }
  Result<double> scale_factor() override {
    if (!alive()) return gone();
    return static_cast<double>(scale());
  }
  Result<std::optional<Monitor>> current_monitor() override {
    if (!alive()) return gone();
    GdkDisplay* d = gtk_widget_get_display(window_);
    GdkWindow* gw = gtk_widget_get_window(window_);
    // A realized window is asked for the monitor it is on. Otherwise the primary monitor is used,
    // and if that lookup yields nothing, the first in the list. With no monitor at all the result
    // is a success holding an empty optional, which center() tells apart from an error.
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::optional<Monitor>{};
    return std::optional<Monitor>{monitor_info(m)};
  }
  Status set_size(LogicalSize size) override {
    if (!alive()) return gone();
    // gtk_window_resize needs positive sizes, so a width of 0.4, which rounds to 0, becomes 1.
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, static_cast<int>(std::lround(size.width))),
                      std::max(1, static_cast<int>(std::lround(size.height))));
    return {};
  }
  Status set_min_size(std::optional<LogicalSize> size) override {
    if (!alive()) return gone();
    GdkGeometry g{};
    if (size) {
      g.min_width = std::max(1, static_cast<int>(std::lround(size->width)));
      g.min_height = std::max(1, static_cast<int>(std::lround(size->height)));
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
    } else {
      // An empty mask says that none of the fields in the geometry apply, which lifts an earlier
      // minimum.
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, static_cast<GdkWindowHints>(0));
    }
    return {};
  }
  Status set_position(PhysicalPosition p) override {
    if (!alive()) return gone();
    const int s = scale();
    // GTK takes logical positions, so the division drops what does not fit the scale: x = 101 at
    // scale 2 moves to 50, and that reads back as 100. scale() is at least 1, so the divisor
    // cannot be zero.
    gtk_window_move(GTK_WINDOW(window_), p.x / s, p.y / s);
    return {};
  }
  Status center() override {
    if (!alive()) return gone();
    auto m = current_monitor();
    if (!m || !*m) return shell_error("the window has no monitor");
    auto outer = outer_size();
    if (!outer) return std::unexpected(outer.error());
    const auto& wa = (*m)->work_area;
    // The work area is used so that panels are left out, and the outer size so that the frame is
    // counted. The subtraction is done in 64 bits with a sign because the window may be the larger
    // one: in a work area starting at 0 and 1920 wide, a window of 800 lands at 560 and one of
    // 2000 at -40.
    const std::int64_t x = wa.position.x + (static_cast<std::int64_t>(wa.size.width) - outer->width) / 2;
    const std::int64_t y = wa.position.y + (static_cast<std::int64_t>(wa.size.height) - outer->height) / 2;
    return set_position(PhysicalPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)});
  }
  Status set_skip_taskbar(bool skip) override {
    if (!alive()) return gone();
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), skip);
    return {};
  }
  Status start_dragging() override {
    if (!alive()) return gone();
    GdkDisplay* d = gtk_widget_get_display(window_);
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return shell_error("no pointer to drag with");
    int x = 0, y = 0;
    // No button event is at hand here, so the pointer's present position on the screen stands in
    // for the event's coordinates. The 1 in the next call is the primary mouse button.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    return {};
  }
  Status eval(const std::string& script) override {
    if (!alive()) return gone();
    // No callback is passed, so the script's result and its errors are dropped. Success from
    // eval() means only that the script was handed to the view.
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  }
  // The whole batch becomes one script, so the page receives its events in a single evaluation and
  // in the order of the vector that delivery_script is given.
  Status deliver(const std::vector<EventDelivery>& deliveries) override { return eval(delivery_script(deliveries)); }

 private:
  // Destruction does not clear window_: the reference taken in the constructor keeps the pointer
  // valid, and destroyed_ is what tells that the widget can no longer be used.
  bool alive() const { return window_ != nullptr && !destroyed_; }
  static std::unexpected<ShellError> gone() { return shell_error("window is gone"); }
  // Calls into the widget, so callers check alive() first. The lower bound of 1 matters to
  // set_position(), which divides by it.
  int scale() const { return std::max(1, gtk_widget_get_scale_factor(window_)); }
  // A window that is not realized has no GdkWindow and counts as being in none of these states.
  Result<bool> has_state(GdkWindowState flag) {
    if (!alive()) return gone();
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (!gw) return false;
    return (gdk_window_get_state(gw) & flag) != 0;
  }
  void report(const WindowEvent& e);
  // Tells whether the page now in the view lies under kOrigin. The slash is part of the comparison
  // so that a longer host name beginning with the same characters does not match; a view without
  // an address gives false.
  bool trusted_page() const {
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
    if (!uri) return false;
    const std::string prefix = std::string(kOrigin) + "/";
    return std::string_view(uri).starts_with(prefix);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);

  // Signal handlers reach the host through this reference, so the backend must stay alive for as
  // long as they are connected.
  GtkBackend& backend_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  // Set once in on_destroy and not cleared again. It makes the Destroyed report happen once and
  // keeps the destructor from destroying the widget a second time.
  bool destroyed_ = false;
  // The size and position last reported by on_configure. They exist to filter out events that
  // change nothing.
  PhysicalSize last_size_{};
  PhysicalPosition last_pos_{};
  int last_scale_ = 1;
  bool last_maximized_ = false;
};

// Passes its own address as user data to GLib sources and to the scheme handler, so it must stay
// alive while any of them can still fire. Only wake() is written for calls from other threads:
// g_idle_add may be used from any thread and its flag is atomic, while the remaining state is
// plain.
class GtkBackend final : public Backend {
 public:
  // g_source_remove_by_user_data removes one source per call, hence the loop until none carries
  // this pointer. This also takes away the signal sources when run() was not reached.
  ~GtkBackend() override {
    // A wake that came after the loop's last turn must not run on a freed backend.
    while (g_source_remove_by_user_data(this)) {
    }
    if (web_context_) g_object_unref(web_context_);
  }

  Status init(BackendHost& host) override {
    // Stored before the signal sources are made, since on_signal goes through host_.
    host_ = &host;
    // The executable blocks stop requests from its first instruction, so that one that comes
    // early waits instead of killing the process. Our handlers take over now, before GTK and
    // WebKit start threads or programs of their own: those inherit this thread's mask, and a
    // child with SIGTERM blocked outlives us. A request that comes before the loop runs is held
    // until the application is set up and can end in order.
    term_source_ = g_unix_signal_add(SIGTERM, &GtkBackend::on_signal, this);
    intr_source_ = g_unix_signal_add(SIGINT, &GtkBackend::on_signal, this);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // Unblocking delivers a signal that is already pending. Both handlers therefore have to be
    // installed by now, or the default action would end the process on the spot.
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    // Unlike gtk_init, the checking form returns when there is no display, so the caller gets an
    // error instead of an exit.
    if (!gtk_init_check(nullptr, nullptr)) return shell_error("failed to open a display");
    set_default_icon(host.context().default_window_icon);
    // A context of its own rather than the default one, so the scheme is registered just for the
    // views made with it. Windows read it in their constructor, which is why it is made here.
    web_context_ = webkit_web_context_new();
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context_);
    // Marks pages of the scheme as a secure context, so that WebKit does not treat their content
    // as insecure next to https resources. The next call lets CORS requests be made to the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kScheme).c_str());
    webkit_web_context_register_uri_scheme(web_context_, std::string(kScheme).c_str(), &GtkBackend::on_scheme, this,
                                           nullptr);
    return {};
  }

  int run() override {
    quit_requested_ = false;
    // The start work runs as the loop's first idle job, so the host is called with the loop
    // already turning. Jobs queued earlier are drained first, then the host is told, and only then
    // is loop_started_ set. A stop signal that came before that point is in stop_held_;
    // std::exchange clears it, so it is passed on once.
    g_idle_add(
        [](gpointer self) -> gboolean {
          auto* b = static_cast<GtkBackend*>(self);
          b->host_->drain_main_queue();
          b->host_->on_loop_started();
          b->loop_started_ = true;
          if (std::exchange(b->stop_held_, false)) b->host_->on_exit_requested_by_system();
          return G_SOURCE_REMOVE;
        },
        this);
    in_loop_ = true;
    if (!quit_requested_) gtk_main();
    in_loop_ = false;
    // With the loop stopped, a GLib handler would note a signal and nobody would act on it. Once
    // the sources are removed, SIGTERM and SIGINT can end the process again during shutdown.
    // Zeroing the ids keeps a later run() from removing a source that no longer exists.
    for (guint* source : {&term_source_, &intr_source_}) {
      if (*source) g_source_remove(*source);
      *source = 0;
    }
    return code_;
  }

  void wake() override {
    // exchange() returns the previous value, so of many wakes made before the drain only the first
    // adds an idle source. The others are covered by it.
    if (wake_pending_.exchange(true)) return;
    g_idle_add(
        [](gpointer self) -> gboolean {
          auto* b = static_cast<GtkBackend*>(self);
          // Cleared before the drain, not after: work posted while the queue is being drained then
          // schedules another idle job. In the other order such a wake could be swallowed and its
          // work left waiting.
          b->wake_pending_ = false;
          b->host_->drain_main_queue();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void quit(int code) override {
    code_ = code;
    quit_requested_ = true;
    // gtk_main_quit may only be called while a main loop is running, hence the check of the level.
    // The code is kept for run() to return.
    if (in_loop_ && gtk_main_level() > 0) gtk_main_quit();
  }

  Result<std::unique_ptr<WindowImpl>> create_window(const WindowConfig& config,
                                                    const std::vector<std::string>& scripts) override {
    return std::unique_ptr<WindowImpl>(std::make_unique<GtkWindowImpl>(*this, config, scripts));
  }

  std::vector<Monitor> monitors() override {
    std::vector<Monitor> out;
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_info(gdk_display_get_monitor(d, i)));
    return out;
  }

  BackendHost& host() { return *host_; }
  WebKitWebContext* web_context() { return web_context_; }

 private:
  // Every window's icon (title bar, task switcher) unless it sets its own.
  static void set_default_icon(std::span<const std::uint8_t> rgba) {
    constexpr int side = static_cast<int>(kAppIconSize);
    // The data must be exactly side x side pixels of 4 bytes each. An empty icon or one of another
    // size is passed over, because the pixbuf below would otherwise read with the wrong row length
    // or past the end.
    if (rgba.size() != static_cast<std::size_t>(side) * side * 4) return;
    // g_bytes_new copies, so the host's span need not outlive this call. The pixbuf holds its own
    // reference to the copy, which is why ours can be dropped right after it is made.
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4);
    g_bytes_unref(bytes);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  // GLib calls this from the main loop rather than in signal context, so it may call the host
  // freely. Until the start job has finished, the request is only noted. G_SOURCE_CONTINUE keeps
  // the source for a second signal and keeps the stored id valid for run() to remove.
  static gboolean on_signal(gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    if (b->loop_started_) {
      b->host_->on_exit_requested_by_system();
    } else {
      b->stop_held_ = true;
    }
    return G_SOURCE_CONTINUE;
  }

  // Answers requests for the application's scheme. Each one is finished with a response: an
  // address outside kOrigin, a host without an asset lookup and an unknown path all end in a 404
  // with an empty body.
  static void on_scheme(WebKitURISchemeRequest* request, gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<Asset> asset;
    const std::string prefix = std::string(kOrigin) + "/";
    if (uri && path && std::string_view(uri).starts_with(prefix) && b->host_->context().assets) {
      // An address with nothing after the host asks for the root, so the lookup receives "/"
      // rather than an empty string.
      std::string p = (path[0] == '\0') ? "/" : path;
      asset = b->host_->context().assets(p);
    }
    int status = 200;
    if (!asset) {
      status = 404;
      asset = Asset{"Not Found", "text/plain", {}};
    }
    // Copies the body, because WebKit may read the stream after this function has returned and the
    // asset is gone.
    GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    for (const auto& [k, v] : asset->headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Not owned. It is set by init(), and the callbacks use it without a null check.
  BackendHost* host_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  // True while a drain job is queued and has not begun.
  std::atomic<bool> wake_pending_{false};
  bool quit_requested_ = false;
  bool in_loop_ = false;
  int code_ = 0;
  guint term_source_ = 0;
  guint intr_source_ = 0;
  bool loop_started_ = false;
  bool stop_held_ = false;  // a stop request that came before the loop ran
};

// Sets things up in the order the first page needs: scripts and message handler go into the
// content manager, the view is built on that manager, signals are connected, and the page is
// loaded last.
GtkWindowImpl::GtkWindowImpl(GtkBackend& backend, const WindowConfig& config, const std::vector<std::string>& scripts)
    : backend_(backend), label_(config.label) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Our own reference keeps the pointer usable after GTK has destroyed the window, until the
  // destructor lets go of it.
  g_object_ref_sink(window_);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(std::lround(config.width)),
                              static_cast<int>(std::lround(config.height)));
  gtk_window_set_resizable(w, config.resizable);
  gtk_window_set_decorated(w, config.decorations);
  gtk_window_set_keep_above(w, config.always_on_top);
  if (config.skip_taskbar) gtk_window_set_skip_taskbar_hint(w, TRUE);
  // A missing half of the minimum counts as 1, so a min_width of 400 alone gives 400x1.
  if (config.min_width || config.min_height) {
    (void)set_min_size(LogicalSize{config.min_width.value_or(1), config.min_height.value_or(1)});
  }
  // A position needs both coordinates; with only one of them set, the choice falls to
  // config.center. The values are logical and go to GTK as they are, without the division made in
  // set_position().
  if (config.x && config.y) {
    gtk_window_move(w, static_cast<int>(std::lround(*config.x)), static_cast<int>(std::lround(*config.y)));
  } else if (config.center) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }

  ucm_ = webkit_user_content_manager_new();
  for (const auto& s : scripts) {
    // The scripts go into the top frame only, so embedded frames do not get them. They run at
    // document start, ahead of the page's own scripts.
    WebKitUserScript* us = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, us);
    webkit_user_script_unref(us);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, kMessageHandlerName, nullptr);
  // The part after "::" is the signal's detail: on_message hears only messages posted to the
  // handler of this name.
  g_signal_connect(ucm_, (std::string("script-message-with-reply-received::") + kMessageHandlerName).c_str(),
                   G_CALLBACK(&GtkWindowImpl::on_message), this);

  // Both properties can be set only while the view is being constructed, so they are given to
  // g_object_new here.
  view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_.web_context(), "user-content-manager",
                                  ucm_, nullptr));
  // Ours as well as the window's: a destroyed window finalises its child, and this object still
  // disconnects from it (and may be asked for its page) afterwards.
  g_object_ref_sink(view_);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, hardware_acceleration_policy());
#if WEBKIT_CHECK_VERSION(2, 38, 0)
  // The checker asks STUN servers for the public address through the page's own peer connections.
  webkit_settings_set_enable_webrtc(settings, TRUE);
#endif
  gtk_container_add(GTK_CONTAINER(window_), view_);
  gtk_widget_show(view_);

  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWindowImpl::on_configure), this);
  // After GTK has recorded the new state, so is_maximized() answers with it.
  g_signal_connect_after(window_, "window-state-event", G_CALLBACK(&GtkWindowImpl::on_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkWindowImpl::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkWindowImpl::on_focus_out), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&GtkWindowImpl::on_scale), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowImpl::on_load_changed), this);

  // Realizing creates the GdkWindow without showing anything, so state, frame and monitor queries
  // work on a window that is still hidden. The scale read next is the baseline on_scale compares
  // with.
  gtk_widget_realize(window_);
  last_scale_ = scale();
  if (config.maximized) gtk_window_maximize(w);
  if (config.fullscreen) gtk_window_fullscreen(w);

  // Leading slashes are stripped because one is added below: "/index.html" and "index.html" load
  // the same address, and an empty url loads the root.
  std::string url = config.url;
  while (!url.empty() && url.front() == '/') url.erase(0, 1);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), (std::string(kOrigin) + "/" + url).c_str());
}

// Handlers are disconnected before anything is destroyed, since they carry a raw pointer to this
// object. Deleting a window that is still open therefore closes it without a Destroyed report. Our
// references are released last, because the disconnect calls need the objects.
GtkWindowImpl::~GtkWindowImpl() {
  if (ucm_) {
    g_signal_handlers_disconnect_by_data(ucm_, this);
    webkit_user_content_manager_unregister_script_message_handler(ucm_, kMessageHandlerName);
  }
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (!destroyed_) gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
  if (view_) g_object_unref(view_);
  if (ucm_) g_object_unref(ucm_);
}

void GtkWindowImpl::report(const WindowEvent& e) { backend_.host().on_window_event(label_, e); }

// Reports the request and then closes the window; the listener has no way here to hold it open. It
// may have destroyed the window already, hence the check. TRUE keeps GTK's default handler from
// destroying the window as well.
gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* me = static_cast<GtkWindowImpl*>(self);
  WindowEvent e;
  e.kind = WindowEvent::Kind::CloseRequested;
  me->report(e);
  if (!me->destroyed_) gtk_widget_destroy(me->window_);
  return TRUE;
}

// GTK may emit "destroy" more than once for a widget, so only the first is reported. The flag is
// set before the report so that a listener calling back into this window gets the "window is gone"
// error.
void GtkWindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* me = static_cast<GtkWindowImpl*>(self);
  if (me->destroyed_) return;
  me->destroyed_ = true;
  WindowEvent e;
  e.kind = WindowEvent::Kind::Destroyed;
  me->report(e);
}

// GTK sends this event for moves and resizes alike, so both values are compared with the last
// reported ones and only a real change is passed on. Both are read before the first report, so
// what a listener does about the move cannot alter the size reported after it. FALSE lets GTK
// handle the event too.
gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* me = static_cast<GtkWindowImpl*>(self);
  auto size = me->inner_size();
  auto pos = me->outer_position();
  if (pos && *pos != me->last_pos_) {
    me->last_pos_ = *pos;
    WindowEvent e;
    e.kind = WindowEvent::Kind::Moved;
    e.position = *pos;
    me->report(e);
  }
  if (size && *size != me->last_size_) {
    me->last_size_ = *size;
    WindowEvent e;
    e.kind = WindowEvent::Kind::Resized;
    e.size = *size;
    me->report(e);
  }
  return FALSE;
}

// Other state changes, such as iconifying, are not reported from here. last_size_ is left alone,
// so when the new size arrives on_configure still reports it.
gboolean GtkWindowImpl::on_state(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
  auto* me = static_cast<GtkWindowImpl*>(self);
  const bool maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (maximized != me->last_maximized_) {
    me->last_maximized_ = maximized;
    // A maximize change is a resize for the listeners, even before the new size arrives.
    WindowEvent e;
    e.kind = WindowEvent::Kind::Resized;
    if (auto s = me->inner_size()) e.size = *s;
    me->report(e);
  }
  return FALSE;
}

// FALSE lets GTK's own handler run, which the window needs to pass the keyboard focus on to the
// web view.
gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) {
  WindowEvent e;
  e.kind = WindowEvent::Kind::Focused;
  e.focused = true;
  static_cast<GtkWindowImpl*>(self)->report(e);
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self) {
  WindowEvent e;
  e.kind = WindowEvent::Kind::Focused;
  e.focused = false;
  static_cast<GtkWindowImpl*>(self)->report(e);
  return FALSE;
}

// Ignores notifications that leave the scale as it was. The size is sent along because the same
// window has another physical size now: 800x600 logical goes from 800x600 to 1600x1200 when the
// scale changes from 1 to 2.
void GtkWindowImpl::on_scale(GObject*, GParamSpec*, gpointer self) {
  auto* me = static_cast<GtkWindowImpl*>(self);
  const int s = me->scale();
  if (s == me->last_scale_) return;
  me->last_scale_ = s;
  WindowEvent e;
  e.kind = WindowEvent::Kind::ScaleFactorChanged;
  e.scale_factor = s;
  if (auto size = me->inner_size()) e.size = *size;
  me->report(e);
}

void GtkWindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* me = static_cast<GtkWindowImpl*>(self);
  // Committed is the moment the new document replaces the old one, on a first load, a reload or a
  // navigation. The other load stages are ignored.
  if (event == WEBKIT_LOAD_COMMITTED) me->backend_.host().on_page_load_started(me->label_);
}

// Takes one JSON message from the page, checks its shape and hands the call to the host. TRUE
// tells WebKit that the reply is taken care of, be it now or later, so the paths that reject
// return it as well.
gboolean GtkWindowImpl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer self) {
  auto* me = static_cast<GtkWindowImpl*>(self);
  JSCContext* context = jsc_value_get_context(value);
  // WebKit's reply and context are only lent for this call, while the answer may come much later.
  // These references keep them alive until deliver_reply releases them.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  // Signal handlers run on the main thread, so the current id is the one to compare with when the
  // answer arrives.
  const std::thread::id main_thread = std::this_thread::get_id();
  InvokeResolver resolver([reply, context, main_thread](InvokeOutcome outcome) {
    auto* p = new PendingReply{reply, context, reply_text(outcome)};
    // Answers may come from any thread; the page is touched on the main thread only. Not
    // g_main_context_invoke: with the loop stopped (at exit) it runs the reply on the
    // answering thread.
    if (std::this_thread::get_id() == main_thread) {
      deliver_reply(p);
    } else {
      g_idle_add(&deliver_reply, p);
    }
  });

  std::string text;
  if (jsc_value_is_string(value)) {
    // As bytes, not as a C string: a NUL inside the message must reach the reader, which refuses
    // it, rather than cut the message short there.
    if (GBytes* bytes = jsc_value_to_string_as_bytes(value)) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      if (data != nullptr) text.assign(data, size);
      g_bytes_unref(bytes);
    }
  }
  // Any script of the page can post here, so the message is read with the bounds of outside
  // input and taken apart by moving, never by copying.
  core::JsonReadOptions options;
  options.max_bytes = core::kJsonMessageMaxBytes;
  options.replace_lone_surrogates = true;
  auto parsed = core::read_json(text, options);
  text.clear();
  // Parse errors and valid JSON of another kind, such as an array, get the same answer. A value
  // that was not a string left the text empty and ends here too.
  if (!parsed || !parsed->is_object()) {
    resolver.reject("malformed IPC message");
    return TRUE;
  }
  auto& msg = parsed->get_ref<nlohmann::json::object_t&>();
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->second.is_string()) {
    resolver.reject("malformed IPC message");
    return TRUE;
  }
  std::string command = std::move(cmd->second.get_ref<std::string&>());
  // A call with neither "bytes" nor "args" gets an empty object as its body.
  InvokeBody body = nlohmann::json::object();
  // An array under "bytes" takes precedence over "args" and becomes a binary body. If "bytes"
  // holds something else, it is ignored and "args" is used.
  if (auto bytes_it = msg.find("bytes"); bytes_it != msg.end() && bytes_it->second.is_array()) {
    std::vector<std::uint8_t> bytes;
    for (const auto& b : bytes_it->second) {
      // Entries that are not integers are skipped and the low 8 bits of the others are kept: [1,
      // "x", 300] becomes the two bytes 1 and 44.
      if (!b.is_number_integer()) continue;
      bytes.push_back(static_cast<std::uint8_t>(b.get<int>() & 0xff));
    }
    body = std::move(bytes);
  } else if (auto args = msg.find("args"); args != msg.end()) {
    body = std::move(args->second);
  }
  // The origin check is made now, with the address the view has at this moment, and its result
  // goes to the host along with the window's label.
  me->backend_.host().on_page_call(me->label_, me->trusted_page(), std::move(command), std::move(body), resolver);
  return TRUE;
}

}  // namespace

std::shared_ptr<Backend> make_backend() { return std::make_shared<GtkBackend>(); }

}  // namespace taloma::shell::gtk
