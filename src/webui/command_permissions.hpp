#pragma once

#include <span>
#include <string_view>

#include "shell/context.hpp"

namespace taloma::webui {

using shell::CommandGrant;
using shell::ExecutionContext;

inline constexpr std::string_view kIpcInvokeCommand = "ipc_invoke";
inline constexpr std::string_view kEventListenCommand = "plugin:event|listen";
inline constexpr std::string_view kEventUnlistenCommand = "plugin:event|unlisten";
inline constexpr std::string_view kStartDraggingCommand = "plugin:window|start_dragging";
inline constexpr std::string_view kToggleMaximizeCommand = "plugin:window|internal_toggle_maximize";

// Exactly what the page calls: its one IPC command, the event subscription pair and the two
// window commands of the drag strip. Everything else the page might ask the shell for goes
// through ipc_invoke, so nothing else is granted. These are the grants of the application
// context (shell::page_command_grants), which the shell enforces.
std::span<const CommandGrant> granted_commands();

// True when a grant names the command for this window label and origin: the shell's own check
// over these grants.
bool is_command_permitted(std::string_view command, std::string_view window_label,
                          ExecutionContext context);

}  // namespace taloma::webui
