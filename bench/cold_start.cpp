// Cold start: exec -> window mapped and exec -> first view painted, for the application and for a
// bare GTK+WebKit window loading a static page (with WebKit's defaults, and with its hardware
// acceleration off), in interleaved rounds. Ratios are to the bare window with the defaults. Each application round runs
// a first start (a fresh HOME). Painted means the window's middle shows drawn content (text and
// images give many distinct colours; a background alone gives a few).
// Usage: bench_cold_start [rounds] [path to taloma]   (starts its own Xvfb when DISPLAY is not set)
//        bench_cold_start --bare | --bare-flat        (the bare window itself: WebKit's defaults, or
//                                                      its hardware acceleration off)
// The display helper (and GoogleTest with it) before Xlib, whose macros would clash with it.
#include "shell/xvfb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// POSIX leaves this declaration to the program. child_env walks the array up to its null entry,
// and does so after the display helper has started, so the children are given the display in use
// at that time.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The page holds its style inline and names no other resource, so painting it waits for no file or
// network. Its text matters too: smoothed glyph edges give the many colours that middle_colours
// counts, which the plain background would not.
constexpr const char* kBarePage = R"(<!doctype html><html><head><meta charset="utf-8"><style>
body{margin:0;height:100vh;display:flex;flex-direction:column;align-items:center;justify-content:center;
font:16px sans-serif;background:#101418;color:#e8eef4}
h1{font-size:28px}
</style></head><body><h1>Welcome back</h1><p>Sign in to continue</p><p>Email address</p><p>Password</p>
</body></html>)";

// Runs in a child process: main starts this same executable again with --bare or --bare-flat, and
// measure watches it from outside as it does the application. It stays in gtk_main until its
// window is destroyed or measure ends it with a signal.
int run_bare(int argc, char** argv, bool compositing) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 720);
  GtkWidget* view = webkit_web_view_new();
  // The policy is set before the page is loaded and the window shown, so the first paint already
  // happens under it.
  if (!compositing) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // The load is asynchronous and goes on inside gtk_main, so the window can be mapped before the
  // page has painted. That gap is the "shown blank" figure.
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kBarePage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// Both times count from just before the spawn. An empty value means the event was not seen, and
// painted_ms is set only once mapped_ms has been.
struct Times {
  std::optional<double> mapped_ms;
  std::optional<double> painted_ms;
};

// A window without the property still gives Success, but with null data, so both are tested. Xlib
// hands back format 32 items as unsigned long, 64 bits wide on a 64-bit system, hence the cast
// below.
std::optional<unsigned long> window_pid(Display* d, Window w) {
  static const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success ||
      !data) {
    return std::nullopt;
  }
  std::optional<unsigned long> pid;
  if (count == 1 && format == 32) pid = *reinterpret_cast<unsigned long*>(data);
  XFree(data);
  return pid;
}

// The mapped top-level window of `pid`, if any.
std::optional<Window> mapped_window_of(Display* d, pid_t pid) {
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  // Only direct children of the root are examined, so a window is found as long as no window
  // manager has put it inside a frame of its own.
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes a;
    // IsViewable asks for the window and its ancestors to be mapped. A window that disappears
    // after the tree was read fails here and is passed over.
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    if (auto p = window_pid(d, children[i]); p && *p == static_cast<unsigned long>(pid)) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

// Distinct colours in the window's middle band (below any title bar), sampled on a grid.
std::size_t middle_colours(Display* d, Window w) {
  XWindowAttributes a;
  // Zero colours reads as "not painted yet" in measure, so a window that is gone or still tiny is
  // simply tried again on the next pass.
  if (!XGetWindowAttributes(d, w, &a) || a.width < 10 || a.height < 10) return 0;
  // For a 720-pixel window this takes rows 180 to 659. A quarter plus two thirds stays below the
  // full height, which matters because XGetImage fails on an area outside the window.
  const int top = a.height / 4, height = a.height * 2 / 3;
  XImage* image = XGetImage(d, w, 0, top, static_cast<unsigned>(a.width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) return 0;
  std::unordered_set<unsigned long> colours;
  // Every second pixel in both directions is enough and keeps a poll short: a 400 by 480 band
  // costs 48,000 lookups instead of 192,000.
  for (int y = 0; y < height; y += 2) {
    for (int x = 0; x < a.width; x += 2) colours.insert(XGetPixel(image, x, y));
  }
  XDestroyImage(image);
  return colours.size();
}

// Xlib's default handler ends the process on an error. Windows of a starting or ending child can
// vanish between two calls, so errors are dropped here and the callers go by the return values.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Starts one subject, polls the X server until its window is mapped and painted, then stops it.
// Once the spawn has succeeded, every return comes after the child has been reaped, so the next
// subject does not run beside it. The first argument must be a path, since posix_spawn does not
// search PATH.
Times measure(Display* d, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  // The pointers refer to the strings of argv and env, which outlive the spawn. The cast only
  // satisfies the signature, and both arrays must end in a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Taken before the spawn, so creating the process counts towards the start time.
  const auto t0 = Clock::now();
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return {};
  }
  posix_spawn_file_actions_destroy(&actions);
  auto since = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
  Times t;
  std::optional<Window> window;
  // Each pass costs a 4 ms sleep plus the X round trips, so an event can be noticed late by about
  // that much. After 30 s the times still missing stay empty.
  while (since() < 30000) {
    if (!window) {
      window = mapped_window_of(d, pid);
      if (window) t.mapped_ms = since();
    }
    // This runs in the same pass that found the window, so painted is never earlier than mapped.
    // The limit of 24 lies above the few colours of a bare background.
    if (window && middle_colours(d, *window) >= 24) {
      t.painted_ms = since();
      break;
    }
    int status;
    // The child has ended by itself and is reaped now. Its pid may be reused, so it must not be
    // signalled any more.
    if (waitpid(pid, &status, WNOHANG) == pid) return t;
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  kill(pid, SIGTERM);
  // Allows 200 waits of 10 ms, about 2 s, for an orderly end before SIGKILL, after which the
  // blocking wait cannot hang on a child that ignores SIGTERM.
  for (int i = 0; i < 200; ++i) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) return t;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  return t;
}

// Sorts its own copy, so the caller's samples keep their round order. An even count takes the
// upper middle value: of 10 samples, the sixth smallest.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Copies this process's environment without the entries that would tie a subject to the user's own
// files, then adds replacements under home. Removing the old ones first means that no name occurs
// twice.
std::vector<std::string> child_env(const fs::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Each subject chooses its own compositing; the display helper turns it off for the tests.
    if (entry.starts_with("WEBKIT_DISABLE_COMPOSITING_MODE=") || entry.starts_with("HOME=") ||
        entry.starts_with("XDG_")) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
  env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
  // A runtime directory has to belong to the user with access for nobody else, which is why main
  // creates it and sets its permissions before measuring.
  env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  return env;
}

}  // namespace

int main(int argc, char** argv) {
  // The child modes come first, because a child must use the display it inherited and not start a
  // measurement of its own.
  if (argc > 1 && std::strcmp(argv[1], "--bare") == 0) return run_bare(argc, argv, true);
  if (argc > 1 && std::strcmp(argv[1], "--bare-flat") == 0) return run_bare(argc, argv, false);
  // atoi gives 0 for text that is no number, and max turns that into one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const fs::path self = fs::canonical("/proc/self/exe");
  // The default follows the build tree: from build/bench/bench_cold_start it goes up two levels
  // and gives build/app/taloma.
  const fs::path app = argc > 2 ? fs::path(argv[2]) : self.parent_path().parent_path() / "app" / "taloma";
  if (!fs::exists(app)) {
    std::fprintf(stderr, "no application at %s\n", app.c_str());
    return 1;
  }
  taloma::shell::testing::VirtualDisplay display;
  std::string why;
  if (!display.start(why)) {
    std::fprintf(stderr, "no display: %s\n", why.c_str());
    return 1;
  }
  // A null name makes Xlib read DISPLAY, so the helper must have started before this call.
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_errors);
  std::vector<double> app_mapped, app_painted, bare_mapped, bare_painted, ratio_mapped, ratio_painted, app_blank,
      bare_blank, flat_mapped, flat_painted, flat_blank, ratio_flat_painted;
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    // The process id and the round number give each round a new folder. The three subjects of one
    // round share it.
    const fs::path home = fs::temp_directory_path() / ("taloma-cold-start-" + std::to_string(getpid()) + "-" + std::to_string(round));
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    const auto env = child_env(home);
    // Turn which subject goes first, so none always meets a warmer cache.
    Times a, b, c;
    for (int k = 0; k < 3; ++k) {
      // Round 0 runs application, bare, flat; round 1 runs bare, flat, application; round 2 runs
      // flat, application, bare.
      switch ((round + k) % 3) {
        case 0: a = measure(d, {app.string()}, env); break;
        case 1: b = measure(d, {self.string(), "--bare"}, env); break;
        default: c = measure(d, {self.string(), "--bare-flat"}, env); break;
      }
    }
    std::error_code ec;
    // The error code overload keeps a folder that cannot be removed from ending the run with an
    // exception.
    fs::remove_all(home, ec);
    // A round counts only with all six times present. That keeps the lists equally long and makes
    // the dereferences below valid.
    if (!a.mapped_ms || !a.painted_ms || !b.mapped_ms || !b.painted_ms || !c.mapped_ms || !c.painted_ms) {
      ++failed;
      std::fprintf(stderr, "round %d: a subject did not map or paint within 30 s\n", round);
      continue;
    }
    app_mapped.push_back(*a.mapped_ms);
    app_painted.push_back(*a.painted_ms);
    bare_mapped.push_back(*b.mapped_ms);
    bare_painted.push_back(*b.painted_ms);
    // The ratio is taken within the round: 600 ms against 400 ms gives 1.5, whatever the other
    // rounds did.
    ratio_mapped.push_back(*a.mapped_ms / *b.mapped_ms);
    ratio_painted.push_back(*a.painted_ms / *b.painted_ms);
    app_blank.push_back(*a.painted_ms - *a.mapped_ms);
    bare_blank.push_back(*b.painted_ms - *b.mapped_ms);
    flat_mapped.push_back(*c.mapped_ms);
    flat_painted.push_back(*c.painted_ms);
    flat_blank.push_back(*c.painted_ms - *c.mapped_ms);
    ratio_flat_painted.push_back(*a.painted_ms / *c.painted_ms);
    std::printf("round %2d  app %7.1f / %7.1f ms   bare %7.1f / %7.1f ms   bare, no compositing %7.1f / %7.1f ms\n",
                round, *a.mapped_ms, *a.painted_ms, *b.mapped_ms, *b.painted_ms, *c.mapped_ms, *c.painted_ms);
  }
  XCloseDisplay(d);
  if (app_mapped.empty()) return 1;
  std::printf("cold start, exec -> window mapped / first view painted (WebKitGTK %u.%u.%u), %zu rounds:\n",
              webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(), app_mapped.size());
  std::printf("%-22s mapped median %7.1f ms  painted median %7.1f ms  shown blank %7.1f ms\n", "application",
              median(app_mapped), median(app_painted), median(app_blank));
  std::printf("%-22s mapped median %7.1f ms  painted median %7.1f ms  shown blank %7.1f ms\n",
              "bare GTK+WebKit window", median(bare_mapped), median(bare_painted), median(bare_blank));
  std::printf("%-22s mapped median %7.1f ms  painted median %7.1f ms  shown blank %7.1f ms\n",
              "bare, no compositing", median(flat_mapped), median(flat_painted), median(flat_blank));
  std::printf("%-22s mapped %.2fx  painted %.2fx (medians of per-round ratios)\n", "application / bare",
              median(ratio_mapped), median(ratio_painted));
  std::printf("%-22s painted %.2fx\n", "application / flat", median(ratio_flat_painted));
  // One failed round is enough for a failing exit status, even though the medians of the good
  // rounds have been printed.
  return failed == 0 ? 0 : 1;
}
