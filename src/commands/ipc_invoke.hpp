#pragma once

// The page's single command. The shell hands every application command to invoke_handler;
// only "ipc_invoke" is taken, and each call then runs as its own task.

#include <expected>
#include <string>

#include "commands/envelope.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"
#include "state/bridge_state.hpp"

namespace taloma::commands {

inline constexpr std::string_view kIpcInvokeCommand = "ipc_invoke";

// Registered once with the shell. Returns at once; false for any other command name, which the
// shell rejects with "Command {} not found".
bool invoke_handler(const shell::AppHandle& app, shell::Invoke& invoke);

// The request from the call's arguments, or the shell's rejection text
// ("invalid args `request` for command `ipc_invoke`: ...). The request is moved out of `body`.
std::expected<IpcInvokeRequest, std::string> request_from_args(shell::InvokeBody body);

// One decoded call, always answered with an envelope: application errors never reject it.
IpcInvokeResponse ipc_invoke(const shell::AppHandle& app, const shell::Window& window, state::BridgeState& state,
                             IpcInvokeRequest request);

}  // namespace taloma::commands
