#pragma once

// A stand-in StatusNotifierWatcher and host (tests/support/sni_host.py, Python with Gio) on a
// private session bus of its own (dbus-run-session), driven one JSON command at a time.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/ci.hpp"  // running_in_ci(), for the callers of a host that cannot start

namespace taloma::testing {

class SniHost {
 public:
  SniHost() = default;
  SniHost(const SniHost&) = delete;
  SniHost& operator=(const SniHost&) = delete;
  ~SniHost() { stop(); }

  // False with `why` when the interpreter, dbus-run-session or the bus is missing.
  bool start(std::string& why);
  // Debian's status-notifier-watcher, for {"cmd": "start_debian_watcher", "path": ...}; empty
  // when it is not installed.
  static std::string debian_watcher();
  void stop();
  // The private bus, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  // One command and its answer; {"error": ...} on a failure or when no answer comes. `pump`
  // runs between short waits (a caller that serves D-Bus on its own loop turns it there).
  nlohmann::json request(const nlohmann::json& command, const std::function<void()>& pump = nullptr,
                         std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  bool read_line(std::string& line, const std::function<void()>& pump, std::chrono::seconds limit);
  pid_t pid_ = -1;
  int to_host_ = -1;
  int from_host_ = -1;
  std::string buffered_;
  std::string address_;
};

}  // namespace taloma::testing
