#pragma once

// The user's settings record. It is never trusted as stored: every field is read leniently, so a
// damaged, old or hand-edited value degrades to a valid one instead of failing the load.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/json_util.hpp"
#include "store/kv_store.hpp"

namespace taloma::platform {
class LoginItem;
}  // namespace taloma::platform

namespace taloma::state {
class BridgeState;
}  // namespace taloma::state

namespace taloma::selection {

enum class UsageRegion : std::uint8_t { MainlandChina, Russia, Iran, Other };
enum class ProxyMode : std::uint8_t { Tun, SystemProxy };

// `language`, `theme` and `themeColor` always refer to one of the constant canonical texts below,
// so copies of the record never dangle; `secureDns` is the only owned text.
struct UserSettings {
  std::string_view language = "en-US";
  std::string_view theme = "system";
  std::string_view themeColor = "brand";
  bool launchOnStartup = false;
  bool autoConnect = false;
  bool discordPresenceEnabled = true;
  UsageRegion usageRegion = UsageRegion::MainlandChina;
  bool localNodesEnabled = true;
  ProxyMode proxyMode = ProxyMode::Tun;
  bool adBlockPrimaryEnabled = false;
  bool privacyProtectionEnabled = false;
  std::string secureDns;

  bool operator==(const UserSettings&) const = default;
};

UserSettings default_user_settings();

// "mainland-china", "russia", "iran", "other".
std::string_view usage_region_text(UsageRegion region);
// Exact, case-sensitive.
std::optional<UsageRegion> parse_usage_region(std::string_view text);
nlohmann::json usage_region_json(UsageRegion region);
// "tun", "system-proxy".
std::string_view proxy_mode_text(ProxyMode mode);

// Field readers: `value` is what was found under the field's key (nullptr when absent). Anything
// outside the field's accepted JSON strings gives the fallback.
std::string_view normalize_language(core::JsonRef value, std::string_view fallback);
std::string_view normalize_theme(core::JsonRef value, std::string_view fallback);
std::string_view normalize_theme_color(core::JsonRef value, std::string_view fallback);
UsageRegion read_usage_region(core::JsonRef value, UsageRegion fallback);
ProxyMode normalize_proxy_mode(core::JsonRef value, ProxyMode fallback);
bool read_settings_flag(core::JsonRef value, bool fallback);
// Longest secure DNS address kept: any server address fits many times over.
inline constexpr std::size_t kSecureDnsMaxBytes = 1024;
// A JSON string trimmed of Unicode white space at both ends; anything else, or a trimmed text
// longer than kSecureDnsMaxBytes, gives the fallback.
std::string read_secure_dns(core::JsonRef value, const std::string& fallback);

// Every field read from `object` with the matching field of `fallback`; a non-object gives it unchanged.
UserSettings read_user_settings(const nlohmann::json& object, const UserSettings& fallback);

// Exactly the twelve keys (written sorted, like every map the system assembles).
nlohmann::json user_settings_to_json(const UserSettings& settings);
// A non-object patch changes nothing; a blank "secureDns" clears it.
UserSettings merge_settings_patch(const UserSettings& current, const nlohmann::json& patch);
bool settings_differ(const UserSettings& a, const UserSettings& b);

// The country whose nodes are hidden: none while local nodes are enabled, else the region's code.
std::optional<std::string_view> node_filter_country(const UserSettings& settings);

// The one read every reader goes through. A missing key is answered with the defaults, which are
// written back once; a stored value that is not an object gives the defaults and is left as it is.
core::Result<UserSettings> load_user_settings(store::StoreCache& cache);
// The same read without the write-back, for the main thread: a missing key gives the defaults,
// which the next off-thread reader stores.
core::Result<UserSettings> peek_user_settings(store::StoreCache& cache);
core::Status save_user_settings(store::StoreCache& cache, const UserSettings& settings);

// The login item handed in with the shared state's provisions; null when there is none.
std::shared_ptr<platform::LoginItem> autostart_manager(const state::BridgeState& state);
// The login item error's debug form, for log records.
std::string autostart_error_debug(const core::AppError& error);

// Blocking jobs and the tasks that run them on the blocking pool.
core::Result<UserSettings> load_user_settings_job(store::StoreCache& cache);
// The stored record with `launchOnStartup` replaced by the registration's real state when it can
// be read from `login_item` (none: the stored flag). Nothing is written back.
core::Result<UserSettings> load_user_settings_synced_job(platform::LoginItem* login_item, store::StoreCache& cache);
core::Status save_user_settings_job(store::StoreCache& cache, const UserSettings& settings);

core::Result<UserSettings> load_user_settings_task(std::shared_ptr<store::StoreCache> cache);
// With the state's login item.
core::Result<UserSettings> load_user_settings_synced_task(const state::BridgeState& state,
                                                          std::shared_ptr<store::StoreCache> cache);
core::Status save_user_settings_task(std::shared_ptr<store::StoreCache> cache, UserSettings settings);

// Registers or unregisters the application to match `wanted`; nothing is called when the
// registration already matches. Runs inline on the caller's thread. Without the state's login
// item: AUTOSTART_STATUS_FAILED.
core::Status apply_launch_on_startup(const state::BridgeState& state, bool wanted);

}  // namespace taloma::selection
