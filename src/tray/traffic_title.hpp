#pragma once

// While connected the status item's title shows the traffic carried so far ("12.3MB"), fetched
// every 5000 ms; in every other state it is empty.

#include <cstdint>
#include <optional>
#include <string>

#include "http/client.hpp"
#include "rt/task.hpp"
#include "shell/app.hpp"
#include "state/bridge_state.hpp"

namespace taloma::tray {

inline constexpr std::uint64_t kTrafficTitleIntervalMs = 5000;

// "0B", "512B", "1.00KB", "15.0KB", "150KB" ... "PB": two decimals below 10, one below 100.
std::string format_traffic_title(std::uint64_t total_bytes);

// From a refresh that drew "connected": one loop only; a running loop keeps running.
void start_traffic_title_task(const shell::AppHandle& app, state::BridgeState& state);
// Raises the generation, clears the running flag and takes the handle out (any thread).
std::optional<rt::TaskHandle> take_traffic_title_task(state::BridgeState& state);
// take_traffic_title_task, then aborts what it took.
void stop_traffic_title_task(state::BridgeState& state);
// Posts update_traffic_title; a refused post is logged. Any thread.
void schedule_traffic_title_update(const shell::AppHandle& app);
// Main thread: the title from the runtime status and the traffic record.
void update_traffic_title(const shell::AppHandle& app);
// The loop body, until its generation is old or the flag is cleared.
void traffic_title_loop(const shell::AppHandle& app, const http::Client& client, std::uint64_t generation);

// Refreshes the traffic record from the running engine through the control interface.
void fetch_traffic_totals(const shell::AppHandle& app, const http::Client& client);

}  // namespace taloma::tray
