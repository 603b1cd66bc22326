#include "e2e/demo_app.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdio>

#include "app/run.hpp"
#include "core/app_error.hpp"
#include "e2e/loopback_environment.hpp"
#include "selection/settings.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "store/kv_store.hpp"
#include "tray/status_item/sni/sni_backend.hpp"

namespace taloma::e2e {
namespace {

pthread_t main_thread;

// As in `taloma`'s main: a stop request waits, blocked, for the event loop, which takes it as an
// orderly exit; one landing on a thread a library started is handed to the main thread.
extern "C" void hand_stop_to_main_thread(int signal) { pthread_kill(main_thread, signal); }

void hold_stop_requests_for_the_loop() {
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
}

}  // namespace

void run_demo_app(const std::string& mirror, const std::string& ca, const std::string& opener) {
  hold_stop_requests_for_the_loop();
  core::Environment env = loopback_environment(mirror, ca, opener);
  core::set_environment(std::make_shared<const core::Environment>(env));
  // System Proxy mode: a connect needs no administrator password and changes only the demo's own
  // (keyfile) proxy settings.
  store::StoreCache cache;
  selection::UserSettings settings = selection::default_user_settings();
  settings.proxyMode = selection::ProxyMode::SystemProxy;
  if (auto saved = selection::save_user_settings(cache, settings); !saved) {
    std::fprintf(stderr, "taloma demo: cannot write the settings: %s\n", saved.error().message.c_str());
  }
  app::run(std::move(env), shell::gtk::make_backend(), tray::sni::make_sni_backend());
}

}  // namespace taloma::e2e
