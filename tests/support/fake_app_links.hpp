/*
 * Records calls made through the AppLinks interface and lets a test decide their outcome. Each
 * counted call raises its counter or stores its event first and runs the matching hook afterwards,
 * so a hook already sees its own call and a failing hook doesn't undo the record. Counters are
 * atomic and events sit behind a mutex, so a test may read both while other threads still call in.
 */
#pragma once

// The links of a shared state a test builds: every call is counted (events are kept), then answered
// by the matching function when the test set one (before the state is shared with other threads).

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "state/app_links.hpp"
#include "state/bridge_state.hpp"

namespace taloma::test {

class FakeAppLinks : public state::AppLinks {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  // Plain functions without a lock; assigning one while another thread calls it would be a data
  // race. An empty one means a default core::Status, or no action for the void calls.
  std::function<core::Status(std::string_view, const nlohmann::json&)> on_emit;
  std::function<core::Status()> on_schedule_tray_refresh;
  std::function<core::Status(state::BridgeState&)> on_stop_vpn;
  std::function<void(state::BridgeState&)> on_cancel_pause_and_refresh_tray;
  std::function<void(state::BridgeState&)> on_stop_traffic_title_task;
  std::function<void()> on_schedule_traffic_title_update;
  // What status_item_reachable answers.
  std::atomic<bool> reachable{true};

  std::atomic<int> tray_refreshes{0};
  std::atomic<int> stops{0};
  std::atomic<int> pause_cancels{0};
  std::atomic<int> title_stops{0};
  std::atomic<int> title_updates{0};

  core::Status emit(std::string_view event, const nlohmann::json& payload) override {
    {
      // The lock ends before on_emit runs, so the hook may call events() or emit again without a
      // deadlock.
      std::lock_guard lock(events_mutex_);
      events_.push_back(Event{std::string(event), payload});
    }
    return on_emit ? on_emit(event, payload) : core::Status{};
  }

  // Every event so far, oldest first; or only those named `name`.
  std::vector<Event> events() const {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  // Copies the matching payloads in the order they were emitted; an unknown name gives an empty
  // list.
  std::vector<nlohmann::json> payloads_of(std::string_view name) const {
    std::vector<nlohmann::json> out;
    std::lock_guard lock(events_mutex_);
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

  core::Status schedule_tray_refresh() override {
    ++tray_refreshes;
    return on_schedule_tray_refresh ? on_schedule_tray_refresh() : core::Status{};
  }
  core::Status stop_vpn(state::BridgeState& state) override {
    ++stops;
    return on_stop_vpn ? on_stop_vpn(state) : core::Status{};
  }
  void cancel_pause_and_refresh_tray(state::BridgeState& state) override {
    ++pause_cancels;
    if (on_cancel_pause_and_refresh_tray) on_cancel_pause_and_refresh_tray(state);
  }
  void stop_traffic_title_task(state::BridgeState& state) override {
    ++title_stops;
    if (on_stop_traffic_title_task) on_stop_traffic_title_task(state);
  }
  void schedule_traffic_title_update() override {
    ++title_updates;
    if (on_schedule_traffic_title_update) on_schedule_traffic_title_update();
  }
  // Keeps no count and has no hook. The flag is atomic, so a test can flip it at any time.
  bool status_item_reachable() override { return reachable.load(); }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex events_mutex_;
  std::vector<Event> events_;
};

}  // namespace taloma::test
