#pragma once

// The mixed inbound: SOCKS5 and HTTP (CONNECT and absolute-form requests) on one port, dialling
// directly and only to loopback targets. Bytes carried are counted into Traffic.

#include <string>
#include <thread>
#include <vector>

#include "config_check.hpp"
#include "runtime.hpp"

namespace fake_sing_box {

class MixedListener {
 public:
  MixedListener(MixedInbound options, Traffic& traffic, Log& log);
  // Binds and starts accepting; the engine-like error text on failure.
  std::optional<std::string> start();
  // "127.0.0.1:PORT" after start.
  std::string address() const;
  int port() const { return port_; }
  const MixedInbound& options() const { return options_; }

 private:
  void accept_loop();
  void serve(int client);

  MixedInbound options_;
  Traffic& traffic_;
  Log& log_;
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace fake_sing_box
