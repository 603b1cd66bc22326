#pragma once

// Where the Discord client's local socket may be: ten numbers, four prefixes each, under the
// folder that the environment names.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace taloma::discord_ipc {

// A variable's raw value, or none when it is not set. Production reads the process
// environment; tests hand in a map.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

EnvLookup process_environment();

inline constexpr std::size_t kSocketAttempts = 40;

// The folder of the sockets: the first of XDG_RUNTIME_DIR, TMPDIR, TMP, TEMP that is set (a
// value that is not UTF-8 counts as unset, an empty one as set), narrowed when SNAP is set.
// Empty when none is set.
std::string discord_ipc_socket_dir(const EnvLookup& env);

// The path of attempt `attempt` (0 to 39): number attempt / 4, prefix attempt % 4 in the order
// none, "app/com.discordapp.Discord/", "snap.discord-canary/", "snap.discord/". Relative to the
// working folder when the folder is empty.
std::string discord_ipc_candidate_path(std::string_view dir, std::size_t attempt);

}  // namespace taloma::discord_ipc
