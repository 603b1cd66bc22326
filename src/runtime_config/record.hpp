#pragma once

// The remote application configuration: the checked record, its parser and serialiser, and the
// structural JSON comparison the cache refresh relies on. Nothing here takes a lock or does I/O.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/remote_app_config.hpp"

namespace taloma::runtime_config {

using state::RemoteAppConfig;
using state::SingboxBinaryEntry;
using state::SingboxTemplateEntry;

// None when the document is not an object or any field breaks its rule; no reason is given.
std::optional<RemoteAppConfig> parse_remote_app_config(const nlohmann::json& document);

// The member under `key` as a trimmed, valid https URL in its normalised form.
std::optional<std::string> required_https_url_field(const nlohmann::json& object, std::string_view key);
std::optional<std::map<std::string, SingboxBinaryEntry>> parse_singbox_binaries(const nlohmann::json& object);
std::optional<std::map<std::string, SingboxTemplateEntry>> parse_singbox_templates(const nlohmann::json& object);
// Never rejects: a missing, non-text or blank value is the empty text.
std::string discord_application_id_field(const nlohmann::json& object);

// All seventeen keys; the form the page reads as "config".
nlohmann::json serialize_remote_app_config(const RemoteAppConfig& config);

// Equality of JSON values where numbers also compare by kind (non-negative integer, negative
// integer, floating point), so 1 and 1.0 differ; object key order never matters.
bool json_structurally_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace taloma::runtime_config
