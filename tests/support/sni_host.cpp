/*
 * Runs a helper script as a child process under its own session bus and talks to it over two
 * pipes, one line of JSON each way. Starting forks the child and waits for a first line that
 * carries the bus address; after that each request writes a command and reads the next marked line
 * as its answer. The reader keeps unread bytes between calls, so the exchange relies on one
 * request at a time. Stopping closes the child's input, waits, and kills only as a last resort.
 */
#include "support/sni_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#ifndef TALOMA_GI_PYTHON
#define TALOMA_GI_PYTHON ""
#endif
#ifndef TALOMA_DBUS_RUN_SESSION
#define TALOMA_DBUS_RUN_SESSION ""
#endif
#ifndef TALOMA_SNI_HOST_SCRIPT
#define TALOMA_SNI_HOST_SCRIPT ""
#endif
#ifndef TALOMA_SNI_WATCHER
#define TALOMA_SNI_WATCHER ""
#endif

namespace taloma::testing {

std::string SniHost::debian_watcher() { return TALOMA_SNI_WATCHER; }

bool SniHost::start(std::string& why) {
  const std::string python = TALOMA_GI_PYTHON;
  const std::string run_session = TALOMA_DBUS_RUN_SESSION;
  if (python.empty()) {
    why = "no Python interpreter that imports gi (install python3-gi)";
    return false;
  }
  if (run_session.empty()) {
    why = "no dbus-run-session (install dbus-daemon)";
    return false;
  }
  int in[2], out[2];
  // Close-on-exec matters for shutdown: the copies made by dup2 lose the flag, so the child keeps
  // only its stdin and stdout. Were it to inherit the write end of its own input, closing ours
  // would never give it end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    why = "pipe failed";
    return false;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Ends with the test, whatever way the test ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const char* script = TALOMA_SNI_HOST_SCRIPT;
    ::execl(run_session.c_str(), run_session.c_str(), "--", python.c_str(), script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_host_ = in[1];
  from_host_ = out[0];
  // Checked after the child's pipe ends are closed, so stop() has just our two ends left to close;
  // with pid_ at -1 it skips the waiting.
  if (pid_ < 0) {
    why = "fork failed";
    stop();
    return false;
  }
  std::string line;
  if (!read_line(line, nullptr, std::chrono::seconds(60))) {
    why = "the stand-in host did not start";
    stop();
    return false;
  }
  // Parsing without exceptions turns bad text into a discarded value, which is no object and so
  // ends in the empty-address failure below.
  auto hello = nlohmann::json::parse(line, nullptr, false);
  address_ = hello.is_object() ? hello.value("address", "") : "";
  if (address_.empty()) {
    why = "the stand-in host has no session bus: " + line;
    stop();
    return false;
  }
  return true;
}

// Safe to repeat, as each descriptor and the pid go back to -1 once dealt with. The child gets 200
// waits of 25 ms, about 5 seconds, before SIGKILL.
void SniHost::stop() {
  if (to_host_ >= 0) ::close(to_host_);
  to_host_ = -1;
  if (pid_ > 0) {
    // A closed input ends the host; dbus-run-session then ends its bus.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(25000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (from_host_ >= 0) ::close(from_host_);
  from_host_ = -1;
}

// Returns the text after the mark in the next marked line. For example, "warning sni-host: {}"
// yields "{}", while a line without the mark is dropped. The deadline is tested only when no
// complete line is buffered.
bool SniHost::read_line(std::string& line, const std::function<void()>& pump, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      // Services the bus starts share the host's output; only marked lines are the host's, and
      // one of theirs left without its line feed may stand in front of the mark.
      constexpr std::string_view kMark = "sni-host: ";
      const auto mark = line.find(kMark);
      if (mark == std::string::npos) continue;
      line.erase(0, mark + kMark.size());
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (pump) pump();
    pollfd p{from_host_, POLLIN, 0};
    // With a pump the wait is 2 ms, so the caller's loop keeps turning; without one, 100 ms. A
    // timeout or interruption goes back to the deadline check.
    if (::poll(&p, 1, pump ? 2 : 100) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(from_host_, chunk, sizeof chunk);
    // Zero means the child closed its output, so no further line can come.
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

nlohmann::json SniHost::request(const nlohmann::json& command, const std::function<void()>& pump,
                                std::chrono::seconds limit) {
  if (to_host_ < 0) return {{"error", "the host is not running"}};
  // dump() without indentation escapes line feeds inside strings, so the one added here is the
  // command's only one and marks its end.
  const std::string text = command.dump() + "\n";
  if (::write(to_host_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return {{"error", "the host stopped reading"}};
  }
  std::string line;
  if (!read_line(line, pump, limit)) return {{"error", "no answer to " + command.dump()}};
  auto answer = nlohmann::json::parse(line, nullptr, false);
  if (answer.is_discarded()) return {{"error", "unreadable answer: " + line}};
  return answer;
}

}  // namespace taloma::testing
