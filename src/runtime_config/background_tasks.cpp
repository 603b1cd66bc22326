#include "runtime_config/background_tasks.hpp"

#include <string>

#include "public_ip/capture.hpp"
#include "rt/task.hpp"
#include "runtime_config/runtime_config.hpp"
#include "singbox/download.hpp"
#include "singbox/template_download.hpp"
#include "state/bridge_state.hpp"

namespace taloma::runtime_config {
namespace {

// True when this call is the one that starts the capture; the flag is set under the lock.
bool claim_public_ip_capture(state::BridgeState& state) {
  auto locked = state.publicIp.lock();
  if (locked.poisoned || locked.guard->captureStarted || locked.guard->vpnStartRequested) return false;
  locked.guard->captureStarted = true;
  return true;
}

}  // namespace

void start_background_tasks(const shell::AppHandle& app, const http::Client& shared_client) {
  auto state = app.try_state<state::BridgeState>();
  // Without the shared state there is no running application to refresh anything for.
  if (!state) return;
  // Without a configuration the capture waits for a later call that has one.
  if (auto config = runtime_app_config(*state); config && claim_public_ip_capture(*state)) {
    rt::spawn([app, shared_client, url = config->publicIpLookupUrl] {
      public_ip::capture_public_ip(app, shared_client, url);
    }, "public-ip-capture");
  }
  rt::spawn([app] { singbox::prefetch_singbox_binary(app); }, "singbox-binary-refresh");
  rt::spawn([app] { singbox::prefetch_singbox_templates(app); }, "singbox-template-refresh");
  rt::spawn([shared_client] { fetch_remote_app_config(shared_client); }, "remote-config-refresh");
}

}  // namespace taloma::runtime_config
