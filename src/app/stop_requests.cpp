/*
 * Blocks SIGTERM and SIGINT in the calling thread and has other threads pass theirs on to it,
 * where they stay pending.
 */
#include "app/stop_requests.hpp"

#include <pthread.h>

#include <csignal>

namespace taloma::app {
namespace {

pthread_t main_thread;

extern "C" void hand_stop_to_main_thread(int signal) { pthread_kill(main_thread, signal); }

}  // namespace

void hold_stop_requests_for_the_loop() {
  // Stored before the handlers are installed, since hand_stop_to_main_thread reads it.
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

}  // namespace taloma::app
