#pragma once

// Where the engine's files live below the application data folder. Nothing here touches a file.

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

}  // namespace taloma::singbox
