#pragma once

// Channel names to their handlers. A name matches only when it is equal byte for byte; anything
// else is UNKNOWN_IPC_CHANNEL.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "http/client.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"
#include "state/bridge_state.hpp"

namespace taloma::commands {

// What one handler gets for one request.
struct ChannelCall {
  const shell::AppHandle& app;
  const shell::Window& window;  // the window whose page sent the request
  state::BridgeState& state;
  const http::Client& shared_client;  // a counted reference held for the length of the call
  const nlohmann::json& payload;      // null when the page sent none
};

// The call's state as a counted handle, for work that holds it: the application's managed state
// when it is the call's, else a handle that does not own it (a state dispatched over without
// the application outlives the call).
std::shared_ptr<state::BridgeState> shared_state(const ChannelCall& call);

using ChannelHandler = std::function<core::Result<nlohmann::json>(const ChannelCall&)>;

class ChannelTable {
 public:
  // A name registered twice is a programming fault (std::logic_error).
  void add(std::string channel, ChannelHandler handler);
  const ChannelHandler* find(std::string_view channel) const;
  std::size_t size() const { return handlers_.size(); }
  std::vector<std::string> names() const;  // sorted

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, ChannelHandler, Hash, std::equal_to<>> handlers_;
};

// The channels the back end answers, built once. Each channel group registers its handlers in
// build_channel_table() (dispatcher.cpp).
const ChannelTable& channel_table();

// UNKNOWN_IPC_CHANNEL "The requested IPC channel is not implemented" {channel, payload}; the
// payload is moved into the details.
core::AppError unknown_ipc_channel(std::string_view channel, nlohmann::json payload);

core::Result<nlohmann::json> dispatch_ipc(const shell::AppHandle& app, const shell::Window& window,
                                          state::BridgeState& state, std::string channel, nlohmann::json payload);
// The same over a given table.
core::Result<nlohmann::json> dispatch_ipc_in(const ChannelTable& table, const shell::AppHandle& app,
                                             const shell::Window& window, state::BridgeState& state,
                                             std::string channel, nlohmann::json payload);

}  // namespace taloma::commands
