#pragma once

// The diagnostics that the runtime calls into before their own module exists. Each member has a
// default that keeps its callers' waits short.

#include <functional>
#include <string>

#include "http/client.hpp"
#include "shell/app.hpp"

namespace taloma::runtime {

struct DiagnosticsHooks {
  // The one-time capture of the public address before any VPN connection, run as its own task.
  // Must end by publishing `settled` in the shared state's PublicIpState, with or without an
  // address. Default: publishes `settled` at once and records no address.
  std::function<void(const shell::AppHandle& app, const http::Client& shared_client, const std::string& lookup_url)>
      capture_public_ip;
};

// Members left empty take their defaults. Thread-safe; a call already running keeps the hooks it
// started with.
void set_diagnostics_hooks(DiagnosticsHooks hooks);
DiagnosticsHooks diagnostics_hooks();

// The default capture: `settled` turns true without an address.
void settle_public_ip_without_capture(const shell::AppHandle& app);

}  // namespace taloma::runtime
