#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/headless/headless.hpp"
#include "support/temp_home.hpp"

namespace taloma::shell::testing {

// HOME and the XDG folders point into a fresh temporary folder while it lives.
// HOME, the XDG folders and TMPDIR in a fresh temporary folder (root()/config, root()/run, ...).
using TempHome = test::TempHome;

// A headless application whose event loop runs on a thread of its own.
// The application context with the page's grants and, for the window "main" at the own
// origin, the test's own commands besides.
inline Context context_granting(std::initializer_list<const char*> commands) {
  Context context = build_application_context();
  for (const char* command : commands) context.grants.push_back({command, "main", ExecutionContext::Local});
  return context;
}

class Harness {
 public:
  std::shared_ptr<headless::HeadlessBackend> backend = headless::make_backend();
  std::optional<App> app;
  std::atomic<int> exit_code{-1};

  // Called on the main thread for every run event while the test wants it.
  void on_run(RunEventHandler h) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
  }

  ::testing::AssertionResult start(Builder builder, Context context = build_application_context()) {
    auto built = builder.backend(backend).build(std::move(context));
    if (!built) return ::testing::AssertionFailure() << built.error().message;
    app.emplace(std::move(*built));
    loop_ = std::thread([this] {
      exit_code = app->run([this](const AppHandle& h, RunEvent& e) {
        RunEventHandler copy;
        {
          std::lock_guard lock(mutex_);
          copy = handler_;
        }
        if (copy) copy(h, e);
      });
    });
    if (!backend->wait_until_running()) return ::testing::AssertionFailure() << "the loop did not start";
    return ::testing::AssertionSuccess();
  }

  AppHandle handle() const { return app->handle(); }

  // Waits for the loop to end by itself.
  bool join() {
    if (loop_.joinable()) loop_.join();
    return true;
  }

  ~Harness() {
    if (loop_.joinable()) {
      on_run(nullptr);
      app->handle().exit(0);
      loop_.join();
    }
  }

 private:
  std::mutex mutex_;
  RunEventHandler handler_;
  std::thread loop_;
};

// Waits with a generous limit for `pred` to hold.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace taloma::shell::testing
