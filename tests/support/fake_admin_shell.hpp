#pragma once

// An administrator shell for tests: runs the script with bash as the current user, records it,
// and can play a dismissed prompt (status 126, the script not run).

#include <sys/wait.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "core/environment.hpp"
#include "platform/admin_shell.hpp"

namespace taloma::test {

class FakeAdminShell : public platform::AdminShell {
 public:
  platform::AdminRun run_script(const std::string& script) override {
    {
      std::lock_guard lock(mutex_);
      scripts_.push_back(script);
    }
    if (before_run) before_run();
    platform::AdminRun run{"fake-admin-shell", {script}, "fake-admin-shell", std::nullopt};
    if (dismiss) {
      run.output = core::CommandOutput{126 << 8, "", "Request dismissed\n"};
      return run;
    }
    run.output = core::run_command_with_timeout(core::Command(core::environment().bash, {"-c", script}),
                                                platform::kAdminShellTimeoutSecs);
    return run;
  }
  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }

  void reset() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
    dismiss = false;
    before_run = nullptr;
  }

  bool dismiss = false;
  // Called with the script's files in place, before it runs.
  std::function<void()> before_run;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> scripts_;
};

}  // namespace taloma::test
