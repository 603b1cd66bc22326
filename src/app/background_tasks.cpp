#include "app/background_tasks.hpp"

#include <string>

#include "public_ip/capture.hpp"
#include "rt/task.hpp"
#include "runtime_config/runtime_config.hpp"
#include "singbox/download.hpp"
#include "singbox/template_download.hpp"

namespace taloma::app {
namespace {

// True when this call is the one that starts the capture; the flag is set under the lock.
bool claim_public_ip_capture(state::BridgeState& state) {
  auto locked = state.publicIp.lock();
  if (locked.poisoned || locked.guard->captureStarted || locked.guard->vpnStartRequested) return false;
  locked.guard->captureStarted = true;
  return true;
}

}  // namespace

void start_background_tasks(const std::shared_ptr<state::BridgeState>& state, const http::Client& shared_client) {
  // Without a configuration the capture waits for a later call that has one.
  if (auto config = runtime_config::runtime_app_config(*state); config && claim_public_ip_capture(*state)) {
    rt::spawn([state, shared_client,
               url = config->publicIpLookupUrl] { public_ip::capture_public_ip(*state, shared_client, url); },
              "public-ip-capture");
  }
  rt::spawn([state] { singbox::prefetch_singbox_binary(*state); }, "singbox-binary-refresh");
  rt::spawn([state] { singbox::prefetch_singbox_templates(*state); }, "singbox-template-refresh");
  rt::spawn([shared_client] { runtime_config::fetch_remote_app_config(shared_client); }, "remote-config-refresh");
}

}  // namespace taloma::app
