#pragma once

// A virtual X display for the webview tests and the benchmark: DISPLAY when it is set, else a
// private Xvfb started here (and ended with this object).

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

namespace taloma::shell::testing {

class VirtualDisplay {
 public:
  // true when a display is usable; `why` says why not.
  bool start(std::string& why) {
    if (const char* d = std::getenv("DISPLAY"); d && *d) {
      prepare_env(false);
      return true;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
      why = "pipe failed";
      return false;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // Ends with the test, whatever way the test ends; keeps off the test's output pipes.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      why = "fork failed";
      return false;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 30000) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1) break;
      if (c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
      why = "Xvfb is not available";
      stop();
      return false;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    prepare_env(true);
    return true;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      ::unsetenv("DISPLAY");
    }
  }

  ~VirtualDisplay() { stop(); }

 private:
  static void prepare_env(bool virtual_display) {
    // Development runs only: containers often run as root, where the web process sandbox
    // cannot start, and Xvfb has no GL for the compositor.
    if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    if (virtual_display) ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  pid_t pid_ = -1;
};

// GLib warnings and criticals end the test, as under G_DEBUG=fatal-warnings: in the shell's own
// tests a warning is a fault of ours (a use after free once showed as no more than one).
inline void make_glib_warnings_fatal() {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
}

// Joins the thread that ran the GTK loop after the test asked it to exit. Tearing the WebKit views
// down after the loop has ended can stall on a busy machine (the application itself never waits
// for that: it ends with _Exit). After `limit` the test process ends with the result it has
// reached, so a stalled teardown costs seconds instead of the test's whole time limit.
inline void join_gtk_loop(std::thread& loop, std::chrono::seconds limit = std::chrono::seconds(30)) {
  if (!loop.joinable()) return;
  auto done = std::make_shared<std::promise<void>>();
  auto joined = done->get_future();
  std::thread joiner([&loop, done] {
    loop.join();
    done->set_value();
  });
  if (joined.wait_for(limit) == std::future_status::ready) {
    joiner.join();
    return;
  }
  std::fprintf(stderr, "[test] the GTK loop thread did not end %llds after the exit; ending the process\n",
               static_cast<long long>(limit.count()));
  std::fflush(nullptr);
  std::_Exit(::testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
}

}  // namespace taloma::shell::testing
