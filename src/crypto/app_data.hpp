#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"

namespace taloma::crypto {

inline constexpr std::string_view kBundleIdentifier = "com.taloma.desktop";

// HOME when set and not empty, else the password database's entry (getpwuid_r: safe on any
// thread); none when neither gives a folder.
std::optional<std::string> home_dir();

// "<home>/Library/Application Support/com.taloma.desktop". The macOS layout is kept on every
// platform: it is the file layout the stores define. HOME wins when set and not empty, else the
// password database. Creates nothing.
core::Result<std::filesystem::path> resolve_app_data_dir();

// The application data folder joined with `relative`; no file is touched.
core::Result<std::filesystem::path> app_data_path(std::string_view relative);

}  // namespace taloma::crypto
