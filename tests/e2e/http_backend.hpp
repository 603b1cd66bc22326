#pragma once

// A shell backend for browser tests: the application's pages are served over loopback HTTP
// instead of the custom scheme, page calls arrive as same-origin POSTs and events leave as
// server-sent events. Everything between the page and the back end is the real shell.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "shell/backend.hpp"

namespace taloma::e2e {

class HttpBackend final : public shell::Backend {
 public:
  HttpBackend();
  ~HttpBackend() override;

  // Binds the loopback listener; the port is known from here on.
  bool bind();
  int port() const { return port_; }
  std::string origin() const;

  // Routes of the test runner itself are added here, before run().
  httplib::Server& server() { return server_; }

  // ---- Backend ----
  shell::Status init(shell::BackendHost& host) override;
  int run() override;
  void wake() override;
  void quit(int code) override;
  shell::Result<std::unique_ptr<shell::WindowImpl>> create_window(
      const shell::WindowConfig& config, const std::vector<std::string>& scripts) override;
  std::vector<shell::Monitor> monitors() override;

  static shell::Monitor default_monitor();

  struct EventBus;

 private:
  // Runs fn on the loop thread and waits for it; false when the loop has ended.
  bool on_loop(std::function<void()> fn);
  void install_routes();

  shell::BackendHost* host_ = nullptr;
  httplib::Server server_;
  int port_ = 0;
  std::thread listener_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool woken_ = false;
  bool quit_ = false;
  bool loop_ended_ = false;
  int code_ = 0;

  // Initialization scripts of the window "main", in order.
  std::vector<std::string> scripts_;
  std::shared_ptr<EventBus> events_;
};

}  // namespace taloma::e2e
