#pragma once

// The Rich Presence activity that the page describes as JSON text, read strictly and written
// into one SET_ACTIVITY command.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "discord_presence/discord_ipc/discord_ipc.hpp"

namespace taloma::discord_presence {

struct Timestamps {
  std::optional<std::int64_t> start;  // passed through as given (the page sends milliseconds)
  std::optional<std::int64_t> end;
};

struct Party {
  std::optional<std::string> id;
  std::optional<std::array<std::int32_t, 2>> size;
};

struct Assets {
  std::optional<std::string> large_image;
  std::optional<std::string> large_text;
  std::optional<std::string> small_image;
  std::optional<std::string> small_text;
};

struct Secrets {
  std::optional<std::string> join;
  std::optional<std::string> spectate;
  std::optional<std::string> match;
};

struct Button {
  std::string label;
  std::string url;
};

// Read by name, written by number.
enum class ActivityType : int { Playing = 0, Listening = 2, Watching = 3, Competing = 5 };

// Every field optional; the declaration order is also the order of the array form.
struct Activity {
  std::optional<std::string> state;
  std::optional<std::string> details;
  std::optional<Timestamps> timestamps;
  std::optional<Party> party;
  std::optional<Assets> assets;
  std::optional<Secrets> secrets;
  std::optional<std::vector<Button>> buttons;
  std::optional<ActivityType> type;
};

// Strict: one JSON value with only white space around it; each record as an object (unknown keys
// skipped, a known key twice refused) or as an array of all its fields in order; null or a
// missing key leaves a field absent. The failure text ends with the line and column.
std::expected<Activity, std::string> read_activity(std::string_view text);

// Present fields only; a present part is an object even when empty. Keys come out sorted.
nlohmann::json activity_to_json(const Activity& activity);

// {"args": {"activity", "pid"}, "cmd": "SET_ACTIVITY", "nonce"}. Without a nonce (no entropy)
// there is no command: that fails like a failed send.
std::expected<nlohmann::json, discord_ipc::IpcError> set_activity_command(const Activity& activity,
                                                                          std::uint32_t pid,
                                                                          std::optional<std::string> nonce);

// Reads `activity_json` and sends it as an opcode 1 frame with a fresh nonce. A text that cannot
// be read sends nothing and fails with the reader's text. The client's reply is never read.
discord_ipc::IpcStatus discord_set_activity(int socket, std::string_view activity_json);

}  // namespace taloma::discord_presence
