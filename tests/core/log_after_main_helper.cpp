// Returns from main while a detached thread keeps logging, so the records race the teardown of
// static objects that follows.
#include <chrono>
#include <thread>

#include "core/log.hpp"

int main() {
  std::thread([] {
    for (unsigned n = 0;; ++n) taloma::log::info(taloma::log::kTarget, "[test] still logging {}", n);
  }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}
