#pragma once

// Guard files: while a runtime may be up, a file in the data folder says what was started, so
// that the next run can find and clean up what a crash left behind. Plain blocking calls.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "vpn_process/active_runtime.hpp"

namespace taloma::vpn_process {

inline constexpr std::string_view kTunRuntimeGuardFile = "runtime/tun-runtime-guard.json";
inline constexpr std::string_view kSystemProxyGuardFile = "runtime/system-proxy-guard.json";

// The documents, written as compact JSON with sorted keys.
nlohmann::json tun_runtime_guard(const ActiveRuntime& runtime);
nlohmann::json system_proxy_guard(const ActiveRuntime& runtime, std::uint32_t pid);

// TUN_RUNTIME_GUARD_WRITE_FAILED / SYSTEM_PROXY_GUARD_WRITE_FAILED, or the data folder's error.
core::Status write_tun_runtime_guard(const ActiveRuntime& runtime);
core::Status write_system_proxy_guard(const ActiveRuntime& runtime, std::uint32_t pid);

// Replaces `path` whole: a temporary sibling of this write alone is written, synced and renamed
// over it, so a crash leaves the old file or the new one and a failure leaves neither the
// temporary file nor a part. `label` fills the messages "{} path has no parent directory",
// "Failed to encode {}" and "Failed to write {}".
core::Status write_guard_file(const std::filesystem::path& path, const nlohmann::json& document,
                              std::string_view code, std::string_view label);

// A missing file is success. TUN_RUNTIME_GUARD_CLEAR_FAILED / SYSTEM_PROXY_GUARD_CLEAR_FAILED.
core::Status clear_tun_runtime_guard();
core::Status clear_system_proxy_guard();

}  // namespace taloma::vpn_process
