/*
 * Keeps the status item's title in step with the traffic totals through a polling task. The loop
 * fetches totals off the main thread into the shared traffic record and posts
 * update_traffic_title, which reads that record and sets the title. Starting and taking the task
 * both hold the trafficTitleTask lock, and a generation number tells an outdated loop to stop.
 */
#include "tray/traffic_title.hpp"

#include <cstdio>

#include "control_api/client.hpp"
#include "core/log.hpp"
#include "tray/snapshot.hpp"
#include "tray/status_item/status_item.hpp"

namespace taloma::tray {

namespace {

const std::string kTrayTarget = log::module_target("tray");

}  // namespace

std::string format_traffic_title(std::uint64_t total) {
  if (total == 0) return "0B";
  if (total < 1024) return std::to_string(total) + "B";
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(total);
  int unit = 0;
  // 12900000 bytes are divided twice, to about 12.302, and print as "12.3MB". The unit stops at
  // PB, so the largest 64-bit total prints as "16384PB".
  while (value >= 1024.0 && unit < 5) {
    value /= 1024.0;
    ++unit;
  }
  const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  // printf rounds the exact binary value to nearest, ties to even.
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*f%s", decimals, value, kUnits[unit]);
  return buf;
}

// The result is dropped: the title is drawn from whatever the traffic record holds afterwards.
void fetch_traffic_totals(const shell::AppHandle& app, const http::Client& client) {
  if (auto state = app.try_state<state::BridgeState>()) (void)control_api::traffic_snapshot(*state, client);
}

void start_traffic_title_task(const shell::AppHandle& app, state::BridgeState& state) {
  auto locked = state.trafficTitleTask.lock();
  if (state.trafficTitleRunning.exchange(true)) return;
  // With the counter at 4 this loop gets 5; taking the task makes it 6, so the loop no longer
  // matches even if a new start has set the running flag again.
  const std::uint64_t generation = state.trafficTitleGeneration.fetch_add(1) + 1;
  // Posted before the task starts, so the title doesn't wait for the first fetch.
  schedule_traffic_title_update(app);
  const http::Client client = state.shared_client;
  *locked.guard = rt::spawn([app, client, generation] { traffic_title_loop(app, client, generation); },
                            "tray-traffic-title");
}

// The handle leaves the slot empty, so a second call returns none. The caller decides whether to
// abort the task or wait for it.
std::optional<rt::TaskHandle> take_traffic_title_task(state::BridgeState& state) {
  auto locked = state.trafficTitleTask.lock();
  state.trafficTitleGeneration.fetch_add(1);
  state.trafficTitleRunning.store(false);
  return std::exchange(*locked.guard, std::nullopt);
}

void stop_traffic_title_task(state::BridgeState& state) {
  if (auto task = take_traffic_title_task(state)) task->abort();
}

void schedule_traffic_title_update(const shell::AppHandle& app) {
  if (auto posted = app.post([app] { update_traffic_title(app); }); !posted) {
    log::warn(kTrayTarget, "[tray] Failed to schedule {} traffic title update on the main thread: {}",
              log::kPlatformName, posted.error().message);
  }
}

void update_traffic_title(const shell::AppHandle& app) {
  auto state = app.try_state<state::BridgeState>();
  // While quitting, the title is left as it is.
  if (!state || state->quitting.load()) return;
  std::string title;
  {
    // Both locks are released before the item is touched; the status lock is taken before the
    // traffic lock.
    auto status = state->runtimeStatus.lock();
    if (!status.poisoned && status.guard->state == state::VpnState::Connected) {
      auto traffic = state->trafficRecord.lock();
      title = traffic.poisoned ? "0B"
                               : format_traffic_title(traffic.guard->uploadTotalBytes + traffic.guard->downloadTotalBytes);
    }
  }
  if (auto item = tray_by_id(app, kTrayId)) item->set_title(title);
}

void traffic_title_loop(const shell::AppHandle& app, const http::Client& client, std::uint64_t generation) {
  auto state = app.try_state<state::BridgeState>();
  if (!state) return;
  for (;;) {
    if (state->trafficTitleGeneration.load() != generation || !state->trafficTitleRunning.load()) return;
    bool connected = false;
    {
      auto status = state->runtimeStatus.lock();
      connected = !status.poisoned && status.guard->state == state::VpnState::Connected;
    }
    if (connected) fetch_traffic_totals(app, client);
    // Posted when not connected too, which is how the title gets emptied after a disconnect.
    schedule_traffic_title_update(app);
    if (!rt::sleep_ms(kTrafficTitleIntervalMs)) return;
  }
}

}  // namespace taloma::tray
