/*
 * Pins down which commands the page may call, from which window and from which origin. The first
 * test compares the whole grant list with the expected set, so both an added and a removed grant
 * fail it. The parameterized test then asks is_command_permitted about single combinations,
 * permitted and refused. A deliberate change to the grants needs both the set and the case table
 * updated.
 */
#include "webui/command_permissions.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace taloma::webui {
namespace {

TEST(GrantedCommands, AreExactlyWhatThePageCalls) {
  // A set ignores order and repeats: a command granted twice passes, while an extra or missing one
  // does not.
  std::set<std::string> commands;
  for (const CommandGrant& grant : granted_commands()) {
    commands.emplace(grant.command);
    EXPECT_EQ(grant.window, "main");
    EXPECT_EQ(grant.context, ExecutionContext::Local);
  }
  EXPECT_EQ(commands, (std::set<std::string>{"ipc_invoke", "plugin:event|listen",
                                             "plugin:event|unlisten",
                                             "plugin:window|start_dragging",
                                             "plugin:window|internal_toggle_maximize"}));
}

struct PermissionCase {
  const char* command;
  const char* window;
  ExecutionContext context;
  bool permitted;
};
// Names the case by its data, so test listings (and CTest's names) do not show addresses.
void PrintTo(const PermissionCase& c, std::ostream* os) {
  *os << '"' << c.command << "\" from \"" << c.window << "\" " << (c.context == ExecutionContext::Local ? "local" : "remote")
      << (c.permitted ? " permitted" : " refused");
}

class CommandPermission : public ::testing::TestWithParam<PermissionCase> {};

// All three values must fit at once; a granted command is still refused from another window or a
// remote origin.
TEST_P(CommandPermission, IsDecidedByCommandWindowAndOrigin) {
  const PermissionCase& c = GetParam();
  EXPECT_EQ(is_command_permitted(c.command, c.window, c.context), c.permitted)
      << c.command << " from " << c.window;
}

constexpr auto kLocal = ExecutionContext::Local;
constexpr auto kRemote = ExecutionContext::Remote;

// The refused cases mostly differ from a permitted one in a single value, so a failure points at
// the check that broke. "IPC_INVOKE" shows that command names are case-sensitive, "main2" that the
// window label is matched whole and not as a prefix, and the empty strings that a blank command or
// window matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandPermission,
    ::testing::Values(
        PermissionCase{"ipc_invoke", "main", kLocal, true},
        PermissionCase{"plugin:event|listen", "main", kLocal, true},
        PermissionCase{"plugin:event|unlisten", "main", kLocal, true},
        PermissionCase{"plugin:window|start_dragging", "main", kLocal, true},
        PermissionCase{"plugin:window|internal_toggle_maximize", "main", kLocal, true},
        // Window changes, plugin commands and the rest of the shell's default sets are refused.
        PermissionCase{"plugin:window|hide", "main", kLocal, false},
        PermissionCase{"plugin:window|set_size", "main", kLocal, false},
        PermissionCase{"plugin:window|is_maximized", "main", kLocal, false},
        PermissionCase{"plugin:event|emit", "main", kLocal, false},
        PermissionCase{"plugin:autostart|enable", "main", kLocal, false},
        PermissionCase{"plugin:app|version", "main", kLocal, false},
        PermissionCase{"plugin:tray|new", "main", kLocal, false},
        PermissionCase{"IPC_INVOKE", "main", kLocal, false},
        PermissionCase{"", "main", kLocal, false},
        // Only the window "main", and only the application's own origin.
        PermissionCase{"ipc_invoke", "other", kLocal, false},
        PermissionCase{"ipc_invoke", "main2", kLocal, false},
        PermissionCase{"plugin:event|listen", "", kLocal, false},
        PermissionCase{"ipc_invoke", "main", kRemote, false},
        PermissionCase{"plugin:window|start_dragging", "main", kRemote, false}));

}  // namespace
}  // namespace taloma::webui
