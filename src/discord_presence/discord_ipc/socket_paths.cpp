/*
 * Works out where the Discord client's socket may lie, in two steps: discord_ipc_socket_dir picks
 * a folder from the environment, and discord_ipc_candidate_path turns that folder and an attempt
 * number into a path. Neither looks at the file system.
 */
#include "discord_presence/discord_ipc/socket_paths.hpp"

#include <cstdlib>

#include "discord_presence/discord_ipc/json_reader.hpp"

namespace taloma::discord_ipc {
namespace {

constexpr std::string_view kDirVariables[] = {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"};
// Each non-empty prefix ends in a slash because the file name is appended directly.
constexpr std::string_view kPrefixes[] = {"", "app/com.discordapp.Discord/", "snap.discord-canary/",
                                          "snap.discord/"};

std::optional<std::string> utf8_variable(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || utf8_error(*value)) return std::nullopt;
  return value;
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The copy supplies the terminating NUL that a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::string discord_ipc_socket_dir(const EnvLookup& env) {
  for (std::string_view name : kDirVariables) {
    auto value = utf8_variable(env, name);
    if (!value) continue;
    // Only whether SNAP is set matters, not its value.
    if (!utf8_variable(env, "SNAP")) return *value;
    // Confined Discord builds put their sockets one level up from a snap's private runtime folder.
    if (name != "XDG_RUNTIME_DIR") return std::string();
    auto slash = value->rfind('/');
    // "/run/user/1000/snap.x" becomes "/run/user/1000".
    return slash == std::string::npos ? std::string() : value->substr(0, slash);
  }
  return std::string();
}

std::string discord_ipc_candidate_path(std::string_view dir, std::size_t attempt) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  // Attempt 6 gives prefix 2 and number 1: "snap.discord-canary/discord-ipc-1".
  path.append(kPrefixes[attempt % 4]);
  path.append("discord-ipc-");
  path.append(std::to_string(attempt / 4));
  return path;
}

}  // namespace taloma::discord_ipc
