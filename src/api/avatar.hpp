#pragma once

// The signed-in user's picture: fetched from the avatar service named by the remote
// configuration, kept on disk for a day per e-mail and size, handed to the page as a data URL so
// that the page never loads a remote image itself.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/encoding.hpp"
#include "http/client.hpp"
#include "state/bridge_state.hpp"

namespace taloma::api {

inline constexpr std::chrono::milliseconds kAvatarDownloadTimeout{10'000};
// A cache file counts while it is younger than a day.
inline constexpr std::uint64_t kAvatarMaxAgeMs = 86'399'999;

// The trimmed, fully lower-cased e-mail; none for a missing, null, non-text or blank value.
std::optional<std::string> avatar_email_value(const nlohmann::json* value);
// Floor of the given size (200 when absent), held within 32..1024. `value` must be a finite
// number when present.
std::uint32_t avatar_size_value(const nlohmann::json* value);
// "{prefix}?email={form-encoded e-mail}&s={size}"
std::string avatar_url(std::string_view prefix, std::string_view email, std::uint32_t size);
// The application's per-user cache folder; the caller appends "avatars".
// APP_STORE_READ_FAILED "Failed to resolve app cache directory" {reason} when there is no home.
core::Result<std::filesystem::path> avatar_cache_dir();
std::string md5_hex(std::string_view text);
// "v2_{md5 of the e-mail}_{size}.img"
std::string avatar_cache_file_name(std::string_view email, std::uint32_t size);

// Creates the folder, then gives the file's bytes when it is fresh; none otherwise.
std::optional<core::Bytes> read_avatar_cache_job(const std::filesystem::path& folder,
                                                 const std::filesystem::path& file);
std::future<std::optional<core::Bytes>> spawn_avatar_cache_read(std::filesystem::path folder,
                                                                std::filesystem::path file);
// Replaces the file through a temporary sibling, so a reader never sees half a picture.
// Errors are dropped.
void write_avatar_cache_job(const std::filesystem::path& file, const core::Bytes& bytes);
// Detached: nobody waits for it.
void spawn_avatar_cache_write(std::filesystem::path file, core::Bytes bytes);

// "data:{mime};base64,{bytes}": the content type when it is an image type, else sniffed.
std::string avatar_data_url(std::span<const std::uint8_t> bytes, std::optional<std::string_view> content_type);

// {"dataUrl", "url"} for payload members already checked ("email": null or text, "size": a
// finite number). Errors: RUNTIME_CONFIG_NOT_READY and the cache folder's; a failed download
// only leaves "dataUrl" null.
core::Result<nlohmann::json> get_avatar(state::BridgeState& state, const http::Client& client,
                                        const nlohmann::json* email, const nlohmann::json* size,
                                        std::chrono::milliseconds timeout = kAvatarDownloadTimeout);

}  // namespace taloma::api
