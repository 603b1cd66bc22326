// The program has no command line of its own: it builds the production environment and runs
// on the GTK shell, whose GLib loop also carries the StatusNotifierItem tray.

#include <pthread.h>

#include <csignal>

#include "app/run.hpp"
#include "core/environment.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "tray/status_item/sni/sni_backend.hpp"

namespace taloma::app {

[[noreturn]] void app_main() {
  run(core::production_environment(), shell::gtk::make_backend(), tray::sni::make_sni_backend());
}

}  // namespace taloma::app

namespace {

pthread_t main_thread;

// Until the event loop installs its own handlers, a stop request that lands on a thread a
// library started before main (WebKit starts one) is handed to the main thread, where it waits.
extern "C" void hand_stop_to_main_thread(int signal) { pthread_kill(main_thread, signal); }

}  // namespace

int main() {
  // From the first instruction a stop request waits, blocked, until the shell installs its
  // handlers, which hold it for the event loop to take as an orderly exit. Threads started before
  // that inherit the block; the shell lifts it before GTK starts anything, so programs that GTK
  // and WebKit start do not.
  main_thread = pthread_self();
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  struct sigaction forward = {};
  forward.sa_handler = hand_stop_to_main_thread;
  sigemptyset(&forward.sa_mask);
  sigaction(SIGTERM, &forward, nullptr);
  sigaction(SIGINT, &forward, nullptr);
  taloma::app::app_main();
}
