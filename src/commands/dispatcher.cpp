/*
 * Routes a channel name and its payload to one handler. The table is filled from the channel
 * groups on first use and is only read afterwards. dispatch_ipc passes that table to
 * dispatch_ipc_in, which finds the handler, bundles references to the request's parts into a
 * ChannelCall and runs the handler before returning. A name without a handler gets an error that
 * echoes the request.
 */
#include "commands/dispatcher.hpp"

#include "commands/account_channels.hpp"
#include "commands/app_service_channels.hpp"
#include "commands/runtime_channels.hpp"
#include "commands/checker_channels.hpp"
#include "commands/latency_channels.hpp"
#include "commands/selection_channels.hpp"
#include "commands/session_channels.hpp"
#include "commands/settings_channels.hpp"
#include "commands/window_channels.hpp"
#include "core/json_depth.hpp"

#include <algorithm>
#include <stdexcept>

namespace taloma::commands {
namespace {

// The order of the groups does not affect lookups, because names must be unique across all of
// them. A clash throws out of the first use of channel_table().
ChannelTable build_channel_table() {
  ChannelTable table;
  // Channel groups add their handlers here as they are built; a name that is not registered
  // stays UNKNOWN_IPC_CHANNEL rather than answering with a stand-in.
  register_selection_channels(table);
  register_settings_channels(table);
  register_window_channels(table);
  register_app_service_channels(table);
  register_account_channels(table);
  register_session_channels(table);
  register_runtime_channels(table);
  register_checker_channels(table);
  register_latency_channels(table);
  return table;
}

}  // namespace

void ChannelTable::add(std::string channel, ChannelHandler handler) {
  // try_emplace leaves an existing entry alone, so the first handler stays. The message reads the
  // name from that entry because channel was offered for moving.
  auto [it, inserted] = handlers_.try_emplace(std::move(channel), std::move(handler));
  if (!inserted) throw std::logic_error("IPC channel registered twice: " + it->first);
}

std::shared_ptr<state::BridgeState> shared_state(const ChannelCall& call) {
  auto managed = call.app.try_state<state::BridgeState>();
  // The managed state is used only when it is the very object this call refers to; otherwise work
  // would run on a different state.
  if (managed && managed.get() == &call.state) return managed;
  // Aliasing an empty pointer gives a handle with an address but no count: it tests as true,
  // use_count() is 0 and nothing is ever deleted through it.
  return std::shared_ptr<state::BridgeState>(std::shared_ptr<void>(), &call.state);
}

const ChannelHandler* ChannelTable::find(std::string_view channel) const {
  // The transparent hash and comparison let a string_view be looked up without building a string.
  // The returned pointer survives later additions, since unordered_map does not move its elements
  // when it rehashes.
  auto it = handlers_.find(channel);
  return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> ChannelTable::names() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

const ChannelTable& channel_table() {
  // Concurrent first callers wait for one build. If the build throws, the next call tries it
  // again.
  static const ChannelTable table = build_channel_table();
  return table;
}

core::AppError unknown_ipc_channel(std::string_view channel, nlohmann::json payload) {
  nlohmann::json details = nlohmann::json::object();
  details["channel"] = std::string(channel);
  // Echoed only when it fits the reader's bound one level down, where the reply puts it.
  details["payload"] = core::json_deeper_than(payload, core::kJsonMaxDepth - 1) ? nlohmann::json(nullptr) : std::move(payload);
  return core::make_app_error("UNKNOWN_IPC_CHANNEL", "The requested IPC channel is not implemented",
                              std::move(details));
}

core::Result<nlohmann::json> dispatch_ipc(const shell::AppHandle& app, const shell::Window& window,
                                          state::BridgeState& state, std::string channel, nlohmann::json payload) {
  return dispatch_ipc_in(channel_table(), app, window, state, std::move(channel), std::move(payload));
}

core::Result<nlohmann::json> dispatch_ipc_in(const ChannelTable& table, const shell::AppHandle& app,
                                             const shell::Window& window, state::BridgeState& state,
                                             std::string channel, nlohmann::json payload) {
  // Held until the handler is done, like every other part of the call.
  const http::Client shared_client = state.shared_client;
  const ChannelHandler* handler = table.find(channel);
  if (!handler) return std::unexpected(unknown_ipc_channel(channel, std::move(payload)));
  // The call holds references, two of them to this function's own client copy and payload, so work
  // that outlives the handler must copy what it needs.
  return (*handler)(ChannelCall{app, window, state, shared_client, payload});
}

}  // namespace taloma::commands
