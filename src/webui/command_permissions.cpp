#include "webui/command_permissions.hpp"

#include <array>

namespace taloma::webui {

namespace {

constexpr std::array<CommandGrant, 5> kGrants{{
    {kIpcInvokeCommand, "main", ExecutionContext::Local},
    {kEventListenCommand, "main", ExecutionContext::Local},
    {kEventUnlistenCommand, "main", ExecutionContext::Local},
    {kStartDraggingCommand, "main", ExecutionContext::Local},
    {kToggleMaximizeCommand, "main", ExecutionContext::Local},
}};

}  // namespace

std::span<const CommandGrant> granted_commands() { return kGrants; }

bool is_command_permitted(std::string_view command, std::string_view window_label,
                          ExecutionContext context) {
  for (const CommandGrant& grant : kGrants) {
    if (grant.command == command && grant.window == window_label && grant.context == context) {
      return true;
    }
  }
  return false;
}

}  // namespace taloma::webui
