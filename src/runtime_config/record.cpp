/*
 * Turns the remote configuration document into a RemoteAppConfig and back, and compares JSON
 * documents more strictly than nlohmann does. Parsing is all or nothing: each field reader gives
 * no value for a member that is absent or unusable, and the first required field without one
 * rejects the document. The Discord application id is the one optional field. The engine and
 * template tables share a map reader that holds their entries to the same rule. Serialising writes
 * the member names that parsing reads, so a field added to one has to be added to the other.
 */
#include "runtime_config/record.hpp"

#include "core/json_util.hpp"
#include "core/url/url.hpp"

namespace taloma::runtime_config {

using nlohmann::json;

namespace {

// A present JSON string that is not blank, trimmed.
std::optional<std::string> text_field(const json& object, std::string_view key) {
  auto text = core::json_str(core::json_get(object, key));
  if (!text) return std::nullopt;
  std::string_view trimmed = core::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  // trimmed is only a view; the copy gives the caller a string of its own.
  return std::string(trimmed);
}

// A path is kept as written; a value that starts like an absolute http(s) URL must be https.
std::optional<std::string> api_path_field(const json& object) {
  auto text = text_field(object, "apiPath");
  if (!text) return std::nullopt;
  if (text->starts_with("http://") || text->starts_with("https://")) {
    auto url = url::validate_https_url(*text);
    if (!url) return std::nullopt;
    return std::move(*url);
  }
  return text;
}

std::optional<std::uint64_t> size_bytes_field(const json& entry) {
  auto value = core::json_get(entry, "sizeBytes");
  if (value == nullptr) return std::nullopt;
  // nlohmann's parser stores a non-negative literal as unsigned, so 1024 is taken here. One too
  // large for 64 bits becomes a float and ends up without a value.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A signed number of zero or more comes from JSON built in code rather than parsed; it is
  // accepted as well.
  if (value->is_number_integer()) {
    auto n = value->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;  // negative, fraction, exponent form or a string
}

// Reads an object of named objects, calling read on each value. One bad entry discards the whole
// map, so callers never get a partial table.
template <class Entry, class ReadEntry>
std::optional<std::map<std::string, Entry>> entry_map(const json& object, std::string_view key, ReadEntry read) {
  auto member = core::json_get(object, key);
  // An empty object is refused like a missing one, so a returned map has at least one entry.
  if (member == nullptr || !member->is_object() || member->empty()) return std::nullopt;
  std::map<std::string, Entry> out;
  for (const auto& [name, value] : member->items()) {
    if (!value.is_object()) return std::nullopt;
    auto entry = read(value);
    if (!entry) return std::nullopt;
    out.emplace(name, std::move(*entry));
  }
  return out;
}

// The kinds follow the value, not the storage: a signed 5 and an unsigned 5 are both NonNegative.
enum class NumberKind { NonNegative, Negative, Float };

NumberKind number_kind(const json& n) {
  if (n.is_number_float()) return NumberKind::Float;
  // Must come before the signed read: 9223372036854775808 is stored unsigned and would turn
  // negative as an int64.
  if (n.is_number_unsigned()) return NumberKind::NonNegative;
  return n.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::NonNegative;
}

}  // namespace

std::optional<std::string> required_https_url_field(const json& object, std::string_view key) {
  auto text = text_field(object, key);
  if (!text) return std::nullopt;
  auto url = url::validate_https_url(*text);
  if (!url) return std::nullopt;
  // The validator's result is passed on, not the text that went in.
  return std::move(*url);
}

std::optional<std::map<std::string, SingboxBinaryEntry>> parse_singbox_binaries(const json& object) {
  return entry_map<SingboxBinaryEntry>(object, "singboxBinaries",
                                       [](const json& entry) -> std::optional<SingboxBinaryEntry> {
                                         auto url = required_https_url_field(entry, "url");
                                         if (!url) return std::nullopt;
                                         auto sha = text_field(entry, "sha256");
                                         if (!sha) return std::nullopt;
                                         auto size = size_bytes_field(entry);
                                         // Asks whether a size was read, not what it is: a
                                         // sizeBytes of 0 passes.
                                         if (!size) return std::nullopt;
                                         return SingboxBinaryEntry{std::move(*url), std::move(*sha), *size};
                                       });
}

std::optional<std::map<std::string, SingboxTemplateEntry>> parse_singbox_templates(const json& object) {
  return entry_map<SingboxTemplateEntry>(object, "singboxTemplates",
                                         [](const json& entry) -> std::optional<SingboxTemplateEntry> {
                                           auto url = required_https_url_field(entry, "url");
                                           if (!url) return std::nullopt;
                                           auto sha = text_field(entry, "sha256");
                                           if (!sha) return std::nullopt;
                                           return SingboxTemplateEntry{std::move(*url), std::move(*sha)};
                                         });
}

// An absent, blank or non-string id becomes an empty string instead of rejecting the document.
std::string discord_application_id_field(const json& object) {
  return text_field(object, "discordApplicationId").value_or(std::string());
}

std::optional<RemoteAppConfig> parse_remote_app_config(const json& document) {
  if (!document.is_object()) return std::nullopt;
  RemoteAppConfig c;
  // Writes the field only once its URL has passed and reports whether it did. An early return
  // drops the half-filled c, so no caller sees it.
  auto url_into = [&](std::string& field, std::string_view key) {
    auto v = required_https_url_field(document, key);
    if (!v) return false;
    field = std::move(*v);
    return true;
  };
  if (!url_into(c.homePageUrl, "homePageUrl")) return std::nullopt;
  if (!url_into(c.apiBaseUrl, "apiBaseUrl")) return std::nullopt;
  auto path = api_path_field(document);
  if (!path) return std::nullopt;
  c.apiPath = std::move(*path);
  auto agent = text_field(document, "apiUserAgent");
  if (!agent) return std::nullopt;
  c.apiUserAgent = std::move(*agent);
  if (!url_into(c.logUpUrl, "logUpUrl")) return std::nullopt;
  if (!url_into(c.resetPasswordUrl, "resetPasswordUrl")) return std::nullopt;
  if (!url_into(c.affiliatesUrlPrefix, "affiliatesUrlPrefix")) return std::nullopt;
  auto binaries = parse_singbox_binaries(document);
  if (!binaries) return std::nullopt;
  c.singboxBinaries = std::move(*binaries);
  auto templates = parse_singbox_templates(document);
  if (!templates) return std::nullopt;
  c.singboxTemplates = std::move(*templates);
  if (!url_into(c.tagPictureDownloadPrefix, "tagPictureDownloadPrefix")) return std::nullopt;
  if (!url_into(c.avatarDownloadPrefix, "avatarDownloadPrefix")) return std::nullopt;
  if (!url_into(c.latencyTestUrl, "latencyTestUrl")) return std::nullopt;
  if (!url_into(c.checkerJsonPrefix, "checkerJsonPrefix")) return std::nullopt;
  if (!url_into(c.checkerIpLookupUrlPrefix, "checkerIpLookupUrlPrefix")) return std::nullopt;
  if (!url_into(c.checkerIpv6LookupUrl, "checkerIpv6LookupUrl")) return std::nullopt;
  if (!url_into(c.publicIpLookupUrl, "publicIpLookupUrl")) return std::nullopt;
  c.discordApplicationId = discord_application_id_field(document);
  return c;
}

json serialize_remote_app_config(const RemoteAppConfig& c) {
  // A default json is null, so the explicit object makes an empty map come out as {}. entry_map
  // would refuse that on reading, but a parsed configuration has no empty map.
  json binaries = json::object();
  for (const auto& [name, e] : c.singboxBinaries) {
    binaries[name] = json{{"url", e.url}, {"sha256", e.sha256}, {"sizeBytes", e.sizeBytes}};
  }
  json templates = json::object();
  for (const auto& [name, e] : c.singboxTemplates) templates[name] = json{{"url", e.url}, {"sha256", e.sha256}};
  // nlohmann turns a list of pairs that start with a string into an object. An empty
  // discordApplicationId is written too and reads back as empty.
  return json{{"homePageUrl", c.homePageUrl},
              {"apiBaseUrl", c.apiBaseUrl},
              {"apiPath", c.apiPath},
              {"apiUserAgent", c.apiUserAgent},
              {"logUpUrl", c.logUpUrl},
              {"resetPasswordUrl", c.resetPasswordUrl},
              {"affiliatesUrlPrefix", c.affiliatesUrlPrefix},
              {"singboxBinaries", std::move(binaries)},
              {"singboxTemplates", std::move(templates)},
              {"tagPictureDownloadPrefix", c.tagPictureDownloadPrefix},
              {"avatarDownloadPrefix", c.avatarDownloadPrefix},
              {"latencyTestUrl", c.latencyTestUrl},
              {"checkerJsonPrefix", c.checkerJsonPrefix},
              {"checkerIpLookupUrlPrefix", c.checkerIpLookupUrlPrefix},
              {"checkerIpv6LookupUrl", c.checkerIpv6LookupUrl},
              {"publicIpLookupUrl", c.publicIpLookupUrl},
              {"discordApplicationId", c.discordApplicationId}};
}

bool json_structurally_equal(const json& a, const json& b) {
  // nlohmann's == compares numbers across kinds by value; a change from 1 to 1.0 must count.
  if (a.is_number() && b.is_number()) {
    NumberKind ka = number_kind(a);
    // 1 against 1.0 differs here, as does -1 against 1. Past this check both sides fit the same
    // C++ type, so the reads below lose nothing.
    if (ka != number_kind(b)) return false;
    switch (ka) {
      case NumberKind::Float: return a.get<double>() == b.get<double>();
      case NumberKind::Negative: return a.get<std::int64_t>() == b.get<std::int64_t>();
      case NumberKind::NonNegative: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
  }
  // Two numbers never get this far, so a signed and an unsigned 5 are not told apart by their
  // storage type.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    // Order counts in arrays: [1,2] and [2,1] differ.
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_structurally_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Keys are unique, so with equal sizes, finding each key of a in b proves the key sets the
    // same. Member order plays no part: {"a":1,"b":2} equals {"b":2,"a":1}.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_structurally_equal(*it, *other)) return false;
    }
    return true;
  }
  // Numbers, arrays and objects have been dealt with, so the library's own comparison is enough
  // for what is left, such as strings, booleans and null.
  return a == b;
}

}  // namespace taloma::runtime_config
