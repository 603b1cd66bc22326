#include "rt/blocking.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/log.hpp"

namespace taloma::rt {
namespace {

// How long a pool thread waits for more work before it ends.
constexpr auto kIdleLifetime = std::chrono::seconds(10);

// Leaked on purpose: detached pool threads may still touch it while the process exits.
struct Pool {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::size_t idle = 0;

  void worker() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      bool got = cv.wait_for(lock, kIdleLifetime, [&] { return !queue.empty(); });
      --idle;
      if (!got) return;
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        log::error(log::kTarget, "[rt] blocking job panicked: {}", e.what());
      } catch (...) {
        log::error(log::kTarget, "[rt] blocking job panicked: unknown exception");
      }
      job = nullptr;
      lock.lock();
    }
  }
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

void submit_blocking(std::function<void()> job) {
  auto& p = pool();
  bool start_thread;
  {
    std::lock_guard lock(p.mutex);
    p.queue.push_back(std::move(job));
    // Idle threads already woken for earlier jobs are still counted, so compare with the queue.
    start_thread = p.queue.size() > p.idle;
  }
  if (start_thread) {
    std::thread([&p] { p.worker(); }).detach();
  } else {
    p.cv.notify_one();
  }
}

}  // namespace taloma::rt
