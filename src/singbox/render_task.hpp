#pragma once

// The blocking task that puts an engine configuration on disk before each start: it picks the
// region template, renders it, writes the per-session copy and the running "config.json" (each only
// when its content changed, always owner-only) and prunes old copies.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"

namespace taloma::selection {
struct UserSettings;
struct UserSelection;
}  // namespace taloma::selection

namespace taloma::singbox {

struct RenderedSingboxConfig;

// What the VPN start needs of the written configuration.
struct RuntimeConfigFile {
  std::filesystem::path path;  // the running configuration
  bool has_tun = false;
  bool has_mixed = false;
  bool operator==(const RuntimeConfigFile&) const = default;
};

// None: the login session has no usable product (the start reports SINGBOX_CONFIG_NOT_FOUND).
using RenderTaskOutcome = core::Result<std::optional<RuntimeConfigFile>>;

// The build's platform text for the renderer: "darwin" on macOS, "linux" elsewhere.
std::string_view render_platform();

// Blocking; run it on the blocking pool. Errors in the order they can arise:
// SINGBOX_TEMPLATE_NOT_FOUND (no candidate exists {"region", "searchedPaths"}; unreadable or not
// UTF-8 {"reason", "templatePath"}), SINGBOX_TEMPLATE_INVALID_JSON, the missing Control API
// secret, the render errors (an invalid secureDns is dropped for one more render),
// SINGBOX_CONFIG_READ_FAILED, SINGBOX_CONFIG_WRITE_FAILED. A failure before the writes leaves both
// files as they were.
RenderTaskOutcome render_runtime_config_task(const selection::UserSettings& settings,
                                             const selection::UserSelection& selection,
                                             const nlohmann::json& login_session);

// "runtime-sid-{sid|unknown}-{region}-local-{on|off}-{on|off}-{on|off}-v2.json"
std::string runtime_config_copy_name(const RenderedSingboxConfig& rendered);

// True when the file holds exactly `text`; false when it differs or does not exist. Reads at most
// one byte more than `text`. Other failures: SINGBOX_CONFIG_READ_FAILED {"path", "reason"}.
core::Result<bool> config_file_unchanged(const std::filesystem::path& path, std::string_view text);

// Replaces the file's content with `text`. A new file is created owner-only, and an existing one
// is made owner-only before it is truncated, so the secret inside is never readable by others.
std::error_code write_config_file(const std::filesystem::path& path, std::string_view text);

// SINGBOX_CONFIG_WRITE_FAILED with `message` and {"path", "reason"}; none for no error.
std::optional<core::AppError> config_write_error(std::error_code error, std::string_view message,
                                                 const std::filesystem::path& path);

// Sets the permission bits to 0600; a failure is ignored.
void restrict_file_permissions(const std::filesystem::path& path);

// Whether a UDP socket bound to [::]:0 can be connected to the environment's probe address. The
// connect sends no packet.
bool ipv6_available();

}  // namespace taloma::singbox
