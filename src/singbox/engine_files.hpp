#pragma once

// Where the engine's files live below the application data folder. Nothing here touches a file,
// except path_exists, which only reads metadata.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/app_error.hpp"
#include "selection/settings.hpp"

namespace taloma::singbox {

// "<data>/sing-box/templatejsons"; fails as crypto::app_data_path fails.
core::Result<std::filesystem::path> template_dir();
// "mainland-china.json", "russia.json", "iran.json", "other.json".
std::string region_template_file_name(selection::UsageRegion region);
// template_dir() joined with `file_name`.
core::Result<std::filesystem::path> region_template_path(const std::string& file_name);

// "<data>/sing-box/cache": the per-session copies and the engine's "cache.db".
core::Result<std::filesystem::path> singbox_cache_dir();
// "<data>/sing-box/config.json": the configuration the engine runs with.
core::Result<std::filesystem::path> singbox_runtime_config_path();

// The path's metadata can be read, symbolic links followed.
bool path_exists(const std::filesystem::path& path);

// Decimal, a minus sign for negative values, no padding.
std::string format_sid(std::int64_t sid);

}  // namespace taloma::singbox
