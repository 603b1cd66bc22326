/*
 * Removes expired engine configurations in an endless loop run by one task. The loop holds the VPN
 * operation lock around each pass, and the pass treats the running configuration more cautiously
 * than the cache folder: any sign of a live engine ends it before the deletion.
 */
#include "app/config_expiry.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "core/log.hpp"
#include "crypto/app_data.hpp"
#include "rt/store_task.hpp"
#include "rt/task.hpp"
#include "singbox/config_cleanup.hpp"
#include "singbox/engine_files.hpp"

namespace taloma::app {
namespace {

// While either exists, an engine may still run on the configuration.
constexpr std::string_view kGuardFiles[] = {"runtime/tun-runtime-guard.json", "runtime/system-proxy-guard.json"};

}  // namespace

core::Status config_expiry_cleanup(state::BridgeState& state) {
  auto cache = singbox::singbox_cache_dir();
  if (!cache) return std::unexpected(std::move(cache.error()));
  singbox::cleanup_expired_configs(*cache);

  // The record's lock lasts for this test only. The operation lock held by config_expiry_loop is
  // what keeps a start from slipping in before the unlink, so any other caller needs it too.
  if (*state::lock_active_runtime(state)) return {};
  for (auto relative : kGuardFiles) {
    auto guard = crypto::app_data_path(relative);
    // An unresolved guard path ends the pass instead of counting as an absent guard, which leaves
    // the configuration in place.
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (singbox::path_exists(*guard)) return {};
  }

  auto running = singbox::singbox_runtime_config_path();
  if (!running) return std::unexpected(std::move(running.error()));
  if (!singbox::is_older_than_one_day(singbox::modification_time(*running))) return {};
  if (::unlink(running->c_str()) != 0) {
    if (auto error = singbox::expired_config_cleanup_error({errno, std::generic_category()})) {
      return std::unexpected(std::move(*error));
    }
  }
  return {};
}

void config_expiry_loop(std::shared_ptr<state::BridgeState> state) {
  for (;;) {
    auto held = state->vpnOperationLock.lock();
    if (!held) return;
    auto pass = rt::run_store_task<void>([state] { return config_expiry_cleanup(*state); });
    if (!pass) log::warn(log::kTarget, "[app] Config expiry cleanup failed: {}", core::debug_string(pass.error()));
    // Released before the sleep; otherwise VPN operations would wait out the hour. A failed pass
    // gets here too and is tried again next time.
    held->release();
    if (!rt::sleep_ms(kConfigExpiryIntervalMs)) return;
  }
}

void start_config_expiry_loop(const shell::AppHandle& app, state::BridgeState&) {
  // The detached task needs shared ownership, which the reference parameter cannot give.
  auto state = app.try_state<state::BridgeState>();
  if (!state) return;
  rt::spawn([state = std::move(state)] { config_expiry_loop(state); }, "config_expiry_loop");
}

}  // namespace taloma::app
