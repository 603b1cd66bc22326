/*
 * Turns stored or patched JSON into a complete UserSettings and back, and keeps the
 * launch-at-login flag in line with the system. Reading is lenient: read_user_settings runs each
 * member through its own check and puts the fallback in place of what fails, so the same function
 * serves stored values over the defaults and patches over the current settings. load_user_settings
 * also writes the defaults on first use, and the synced job then overlays the login item's real
 * status. Saving settings does not touch the login item; that is the work of
 * apply_launch_on_startup.
 */
#include "selection/settings.hpp"

#include <array>
#include <utility>

#include "core/log.hpp"
#include "node_outbound/outbound.hpp"
#include "platform/login_item.hpp"
#include "rt/store_task.hpp"
#include "state/bridge_state.hpp"

namespace taloma::selection {

using nlohmann::json;

namespace {

// Both views refer to string literals, so a canonical text handed out stays valid for the whole
// run.
struct Alias {
  std::string_view text;
  std::string_view canonical;
};

// Matching is exact and case-sensitive, which is why "en-US" and "en-us" both have a row.
// "zh-hans" gives "zh-CN", while "EN" has no row and gives the fallback. A new language needs a
// row for its canonical text too, or its saved value would not read back.
constexpr std::array<Alias, 11> kLanguageAliases{{
    {"en", "en-US"},
    {"en-US", "en-US"},
    {"en-us", "en-US"},
    {"zh", "zh-CN"},
    {"zh-CN", "zh-CN"},
    {"zh-cn", "zh-CN"},
    {"zh-hans", "zh-CN"},
    {"zh-hans-cn", "zh-CN"},
    {"ru", "ru-RU"},
    {"ru-RU", "ru-RU"},
    {"ru-ru", "ru-RU"},
}};

constexpr std::array<std::string_view, 3> kThemes{"dark", "light", "system"};
constexpr std::array<std::string_view, 8> kThemeColors{"brand",  "color1", "color2", "color3",
                                                       "color4", "color5", "color6", "color7"};
// Indexed by the value of UsageRegion in both directions, so the order must follow the
// enumerators.
constexpr std::array<std::string_view, 4> kRegionTexts{"mainland-china", "russia", "iran", "other"};

// Writes `out` only on success. The view points into the JSON string and must not outlive that
// value.
bool string_of(core::JsonRef value, std::string_view& out) {
  if (!value || !value->is_string()) return false;
  out = value->get_ref<const std::string&>();
  return true;
}

// The constant text equal to the JSON string, else the fallback.
template <std::size_t N>
std::string_view pick_constant(core::JsonRef value, const std::array<std::string_view, N>& accepted,
                               std::string_view fallback) {
  std::string_view text;
  if (!string_of(value, text)) return fallback;
  for (std::string_view c : accepted) {
    // Returns the table's own text and not the equal `text`, which would dangle once the JSON
    // value is gone.
    if (c == text) return c;
  }
  return fallback;
}

const std::string kSettingsTarget = log::module_target("store");

// The code and message stay fixed for each kind of failure; the varying cause travels in the
// "reason" member.
core::AppError autostart_error(std::string_view code, std::string_view message, std::string_view reason) {
  return core::make_app_error(code, message, json{{"reason", std::string(reason)}});
}

}  // namespace

UserSettings default_user_settings() { return UserSettings{}; }

std::string_view usage_region_text(UsageRegion region) {
  // The checked access throws on a value beyond the table instead of reading past its end.
  return kRegionTexts.at(static_cast<std::size_t>(region));
}

std::optional<UsageRegion> parse_usage_region(std::string_view text) {
  for (std::size_t i = 0; i < kRegionTexts.size(); ++i) {
    if (kRegionTexts[i] == text) return static_cast<UsageRegion>(i);
  }
  return std::nullopt;
}

json usage_region_json(UsageRegion region) { return json(std::string(usage_region_text(region))); }

// Every value other than Tun is written as "system-proxy".
std::string_view proxy_mode_text(ProxyMode mode) { return mode == ProxyMode::Tun ? "tun" : "system-proxy"; }

std::string_view normalize_language(core::JsonRef value, std::string_view fallback) {
  std::string_view text;
  if (!string_of(value, text)) return fallback;
  for (const auto& a : kLanguageAliases) {
    if (a.text == text) return a.canonical;
  }
  return fallback;
}

std::string_view normalize_theme(core::JsonRef value, std::string_view fallback) {
  return pick_constant(value, kThemes, fallback);
}

std::string_view normalize_theme_color(core::JsonRef value, std::string_view fallback) {
  return pick_constant(value, kThemeColors, fallback);
}

UsageRegion read_usage_region(core::JsonRef value, UsageRegion fallback) {
  std::string_view text;
  if (!string_of(value, text)) return fallback;
  // An unknown region text is treated like a missing one and keeps the fallback.
  return parse_usage_region(text).value_or(fallback);
}

ProxyMode normalize_proxy_mode(core::JsonRef value, ProxyMode fallback) {
  std::string_view text;
  if (!string_of(value, text)) return fallback;
  if (text == "tun") return ProxyMode::Tun;
  if (text == "system-proxy") return ProxyMode::SystemProxy;
  return fallback;
}

bool read_settings_flag(core::JsonRef value, bool fallback) {
  // Only a JSON boolean counts: 1 or "true" leaves the fallback in place.
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

// A blank string is a valid value here and gives the empty text, so a patch can clear the setting;
// only a missing, non-text or overlong value keeps the fallback.
std::string read_secure_dns(core::JsonRef value, const std::string& fallback) {
  std::string_view text;
  if (!string_of(value, text)) return fallback;
  const std::string_view trimmed = core::trim_unicode(text);
  // The limit is in bytes and applies after trimming, so surrounding white space does not count. A
  // longer text is refused whole, not cut.
  if (trimmed.size() > kSecureDnsMaxBytes) return fallback;
  return std::string(trimmed);
}

// One bad member does not spoil the rest: {"theme": "dark", "autoConnect": "yes"} sets the theme
// and keeps the fallback's autoConnect. Members without a line below are ignored, so a new setting
// needs one here and one in user_settings_to_json.
UserSettings read_user_settings(const json& object, const UserSettings& fallback) {
  if (!object.is_object()) return fallback;
  auto field = [&](std::string_view key) { return core::json_get(object, key); };
  UserSettings s;
  s.language = normalize_language(field("language"), fallback.language);
  s.theme = normalize_theme(field("theme"), fallback.theme);
  s.themeColor = normalize_theme_color(field("themeColor"), fallback.themeColor);
  s.launchOnStartup = read_settings_flag(field("launchOnStartup"), fallback.launchOnStartup);
  s.autoConnect = read_settings_flag(field("autoConnect"), fallback.autoConnect);
  s.discordPresenceEnabled = read_settings_flag(field("discordPresenceEnabled"), fallback.discordPresenceEnabled);
  s.usageRegion = read_usage_region(field("usageRegion"), fallback.usageRegion);
  s.localNodesEnabled = read_settings_flag(field("localNodesEnabled"), fallback.localNodesEnabled);
  s.proxyMode = normalize_proxy_mode(field("proxyMode"), fallback.proxyMode);
  s.adBlockPrimaryEnabled = read_settings_flag(field("adBlockPrimaryEnabled"), fallback.adBlockPrimaryEnabled);
  s.privacyProtectionEnabled =
      read_settings_flag(field("privacyProtectionEnabled"), fallback.privacyProtectionEnabled);
  s.secureDns = read_secure_dns(field("secureDns"), fallback.secureDns);
  return s;
}

// The keys must match those in read_user_settings; a key spelled differently would be saved and
// then read back as the default.
json user_settings_to_json(const UserSettings& s) {
  json out = json::object();
  out["language"] = std::string(s.language);
  out["theme"] = std::string(s.theme);
  out["themeColor"] = std::string(s.themeColor);
  out["launchOnStartup"] = s.launchOnStartup;
  out["autoConnect"] = s.autoConnect;
  out["discordPresenceEnabled"] = s.discordPresenceEnabled;
  out["usageRegion"] = usage_region_json(s.usageRegion);
  out["localNodesEnabled"] = s.localNodesEnabled;
  out["proxyMode"] = std::string(proxy_mode_text(s.proxyMode));
  out["adBlockPrimaryEnabled"] = s.adBlockPrimaryEnabled;
  out["privacyProtectionEnabled"] = s.privacyProtectionEnabled;
  out["secureDns"] = s.secureDns;
  return out;
}

UserSettings merge_settings_patch(const UserSettings& current, const json& patch) {
  // With the current settings as the fallback, a member the patch lacks or gets wrong keeps its
  // present value, and a patch that is not an object changes nothing.
  return read_user_settings(patch, current);
}

bool settings_differ(const UserSettings& a, const UserSettings& b) { return !(a == b); }

std::optional<std::string_view> node_filter_country(const UserSettings& settings) {
  // With local nodes enabled there is no country to filter by, whatever the region.
  if (settings.localNodesEnabled) return std::nullopt;
  return node_outbound::usage_region_country(usage_region_text(settings.usageRegion));
}

core::Result<UserSettings> load_user_settings(store::StoreCache& cache) {
  auto stored = store::store_get_json(cache, store::kUserSettingsKey);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const UserSettings defaults = default_user_settings();
  if (*stored) return read_user_settings(**stored, defaults);
  // The defaults go in only while the key is still absent: a save that came in between wins.
  std::optional<json> found;
  auto written = store::store_update_json(
      cache, store::SECURE_STORE, store::kUserSettingsKey,
      [&](std::optional<json> current) -> core::Result<std::optional<json>> {
        if (current) {
          found = std::move(current);
          return std::optional<json>{};
        }
        return std::optional<json>(user_settings_to_json(defaults));
      });
  if (!written) return std::unexpected(std::move(written.error()));
  // If another save stored the theme "dark" in that gap, the caller gets "dark" and not the
  // default theme. Otherwise the defaults just written are returned.
  return found ? read_user_settings(*found, defaults) : defaults;
}

// Gives the same answer as load_user_settings for a stored value, but an absent key stays absent
// because the defaults are returned without being written.
core::Result<UserSettings> peek_user_settings(store::StoreCache& cache) {
  auto stored = store::store_get_json(cache, store::kUserSettingsKey);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const UserSettings defaults = default_user_settings();
  if (!*stored) return defaults;
  return read_user_settings(**stored, defaults);
}

core::Status save_user_settings(store::StoreCache& cache, const UserSettings& settings) {
  return store::store_set_json(cache, store::SECURE_STORE, store::kUserSettingsKey, user_settings_to_json(settings));
}

std::shared_ptr<platform::LoginItem> autostart_manager(const state::BridgeState& state) {
  return state.provided<platform::LoginItem>();
}

// Worded as the launch-at-login manager has always reported its failures.
std::string autostart_error_debug(const core::AppError& error) {
  // Dumping the message as JSON adds the quotes and escapes: the message a"b is shown as "a\"b".
  return "ShellError { message: " + json(error.message).dump() + " }";
}

core::Result<UserSettings> load_user_settings_job(store::StoreCache& cache) { return load_user_settings(cache); }

// `login_item` may be null, and then the stored flag stands.
core::Result<UserSettings> load_user_settings_synced_job(platform::LoginItem* login_item, store::StoreCache& cache) {
  auto settings = load_user_settings(cache);
  if (!settings) return settings;
  if (login_item) {
    auto enabled = login_item->is_enabled();
    if (enabled) {
      // The system's answer replaces the stored flag in the returned settings only; it is not
      // written back to the store here.
      settings->launchOnStartup = *enabled;
    } else {
      // An unreadable status costs only a warning, and the settings go out with the stored flag.
      log::warn(kSettingsTarget, "[autostart] Failed to read launch on startup status: {}",
                autostart_error_debug(enabled.error()));
    }
  }
  return settings;
}

core::Status save_user_settings_job(store::StoreCache& cache, const UserSettings& settings) {
  return save_user_settings(cache, settings);
}

core::Result<UserSettings> load_user_settings_task(std::shared_ptr<store::StoreCache> cache) {
  return rt::run_store_task<UserSettings>([cache] { return load_user_settings_job(*cache); });
}

core::Result<UserSettings> load_user_settings_synced_task(const state::BridgeState& state,
                                                          std::shared_ptr<store::StoreCache> cache) {
  // The job captures the login item's shared pointer, not `state`, which is only borrowed for this
  // call.
  return rt::run_store_task<UserSettings>([login_item = autostart_manager(state), cache] {
    return load_user_settings_synced_job(login_item.get(), *cache);
  });
}

core::Status save_user_settings_task(std::shared_ptr<store::StoreCache> cache, UserSettings settings) {
  return rt::run_store_task<void>(
      [cache, settings = std::move(settings)] { return save_user_settings_job(*cache, settings); });
}

// Stricter than the synced load: a missing manager or an unreadable status is an error here,
// because the caller asked for a change that could not be confirmed.
core::Status apply_launch_on_startup(const state::BridgeState& state, bool wanted) {
  constexpr std::string_view kStatusCode = "AUTOSTART_STATUS_FAILED";
  constexpr std::string_view kStatusMessage = "Failed to read launch on startup status";
  auto manager = autostart_manager(state);
  if (!manager) {
    return std::unexpected(autostart_error(kStatusCode, kStatusMessage, "Autostart manager is not available"));
  }
  auto enabled = manager->is_enabled();
  if (!enabled) return std::unexpected(autostart_error(kStatusCode, kStatusMessage, enabled.error().message));
  // With the status already as wanted nothing is set, so repeating a call is harmless and asks
  // only for the status.
  if (*enabled == wanted) return {};
  if (wanted) {
    if (auto r = manager->set_enabled(true); !r) {
      return std::unexpected(
          autostart_error("AUTOSTART_ENABLE_FAILED", "Failed to enable launch on startup", r.error().message));
    }
  } else if (auto r = manager->set_enabled(false); !r) {
    return std::unexpected(
        autostart_error("AUTOSTART_DISABLE_FAILED", "Failed to disable launch on startup", r.error().message));
  }
  return {};
}

}  // namespace taloma::selection
