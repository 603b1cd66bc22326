#pragma once

// The mixed inbound: SOCKS5 and HTTP (CONNECT and absolute-form requests) on one port. Each
// connection goes where the router sends it: a direct outbound dials the target (loopback only), a
// socks or http node on loopback carries it through that upstream proxy, a block outbound refuses
// it, and any other node type fails it, logged and recorded in the state file: it never goes
// direct in place of a node. Bytes carried are counted into Traffic.

#include <string>
#include <thread>
#include <vector>

#include "config_check.hpp"
#include "router.hpp"
#include "runtime.hpp"

namespace fake_sing_box {

class MixedListener {
 public:
  MixedListener(MixedInbound options, const Router& router, Traffic& traffic, Log& log, StateFile& state);
  // Binds and starts accepting; the engine-like error text on failure.
  std::optional<std::string> start();
  // "127.0.0.1:PORT" after start.
  std::string address() const;
  int port() const { return port_; }
  const MixedInbound& options() const { return options_; }

 private:
  void accept_loop();
  void serve(int client);
  enum class Dialled { Ok, NotAllowed, Failed, Refused };
  // A connected socket to host:port through the route, or -1 with why not.
  int open_through(const Route& route, const std::string& host, int port, Dialled& result);
  void record_failure(const Route& route, const std::string& target, const std::string& reason);

  MixedInbound options_;
  const Router& router_;
  Traffic& traffic_;
  Log& log_;
  StateFile& state_;
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace fake_sing_box
