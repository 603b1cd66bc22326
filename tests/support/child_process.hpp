#pragma once

// A child process for tests that run a real program: its output goes to files of its own, it is
// killed and reaped when the object goes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace taloma::test {

class ChildProcess {
 public:
  // Variables of `env` are set for the child (an empty value removes one); the rest is inherited.
  ChildProcess(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The raw wait status once the child has ended within `timeout`.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  bool running();
  std::string out() const;
  std::string err() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs to its end (killed after `timeout`); exit code, or 128 + signal, and both outputs.
struct Finished {
  int code = -1;
  std::string out;
  std::string err;
};
Finished run_to_end(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& env = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Exit code, or 128 + signal, of a raw wait status.
int exit_code_of(int status);

// Polls `condition` every 20 ms in real time until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace taloma::test
