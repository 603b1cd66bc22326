#include "node_outbound/outbound.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "core/app_error.hpp"
#include "core/encoding.hpp"
#include "core/json_read.hpp"
#include "core/json_util.hpp"
#include "core/log.hpp"
#include "node_outbound/json_edit.hpp"

namespace taloma::node_outbound {

using nlohmann::json;

namespace {

std::optional<std::string> text_of(const json& obj, std::string_view key) {
  return core::json_string(core::json_get(obj, key));
}

const json* json_sub_object(const json& obj, std::string_view key) {
  auto field = core::json_get(obj, key);
  return field != nullptr && field->is_object() ? field : nullptr;
}

std::optional<std::string> first_entry(const json& obj, std::string_view key) {
  auto list = json_string_list(obj, key);
  if (list.empty()) return std::nullopt;
  return std::move(list.front());
}

// A bracketed IPv6 literal loses its brackets; anything else is kept as written.
std::string server_of(std::string address) {
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    std::string inner = address.substr(1, address.size() - 2);
    if (inner.find(':') != std::string::npos) return inner;
  }
  return address;
}

// The engine reads ports as unsigned 16-bit numbers and refuses the whole configuration for a port it
// cannot read, so a node with such a port counts as incomplete.
std::optional<std::int64_t> client_port_of(const json& node) {
  auto number = json_number_as_f64(core::json_get(node, "client_port"), true);
  if (!number) return std::nullopt;
  std::int64_t port = core::saturating_i64(*number);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

struct NodeBase {
  std::string credential;
  std::string tag;
  std::string server;
  std::int64_t port;
};

json base_outbound(const NodeBase& b, std::string_view type) {
  json out = json::object();
  json_set_string(out, "tag", b.tag);
  json_set_string(out, "type", type);
  json_set_string(out, "server", b.server);
  json_set_i64(out, "server_port", b.port);
  return out;
}

// Members are set one by one: an initializer list builds and copies a temporary document per member.
json enabled_object() {
  json out = json::object();
  out["enabled"] = true;
  return out;
}

json one_text_array(std::string text) {
  json out = json::array();
  out.push_back(std::move(text));
  return out;
}

json tls_object(const std::optional<std::string>& server_name) {
  json tls = enabled_object();
  if (server_name) json_set_string(tls, "server_name", *server_name);
  return tls;
}

// TLS for the types whose "server_name" is always written.
json tls_with_name(const json& node) {
  json tls = enabled_object();
  json_set_owned_string(tls, "server_name", text_of(node, "snidomain").value_or(""));
  return tls;
}

void apply_ws_transport(json& t, const json& s) {
  json_set_string(t, "type", "ws");
  if (auto path = text_of(s, "path")) json_set_owned_string(t, "path", std::move(*path));
  if (auto headers = json_sub_object(s, "headers")) {
    if (auto host = text_of(*headers, "Host")) {
      json host_header = json::object();
      json_set_owned_string(host_header, "Host", std::move(*host));
      t["headers"] = std::move(host_header);
    }
  }
}

void apply_grpc_transport(json& t, const json& s) {
  json_set_string(t, "type", "grpc");
  if (auto name = text_of(s, "serviceName")) json_set_owned_string(t, "service_name", std::move(*name));
}

// TCP with HTTP-header camouflage. Any other header type is plain TCP: no transport at all, since the
// engine refuses the whole configuration for a transport object without a known "type".
void apply_http_transport(json& t, const json& s) {
  auto header = json_sub_object(s, "header");
  if (header == nullptr) return;
  if (json_lower_string(*header, "type") != "http") return;
  json_set_string(t, "type", "http");
  auto request = json_sub_object(*header, "request");
  if (request == nullptr) return;
  if (auto headers = json_sub_object(*request, "headers")) {
    if (auto host = text_of(*headers, "Host")) t["host"] = one_text_array(std::move(*host));
  }
  auto path = core::json_get(*request, "path");
  if (path != nullptr && path->is_array() && !path->empty()) {
    if (auto first = core::json_string(&path->front())) json_set_owned_string(t, "path", std::move(*first));
  }
}

void set_transport(json& outbound, json t) {
  if (!t.empty()) outbound["transport"] = std::move(t);
}

// Values the engine's outbound constructors accept; any other refuses the whole configuration, so
// a node carrying one is incomplete.
constexpr std::array<std::string_view, 6> kVmessSecurities = {"auto",        "none", "zero", "aes-128-cfb",
                                                               "aes-128-gcm", "chacha20-poly1305"};
constexpr std::array<std::string_view, 18> kShadowsocksMethods = {
    "none",        "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
    "aes-128-gcm", "aes-192-gcm",             "aes-256-gcm",             "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305", "aes-128-ctr", "aes-192-ctr",             "aes-256-ctr",
    "aes-128-cfb", "aes-192-cfb",             "aes-256-cfb",             "rc4-md5",
    "chacha20-ietf", "xchacha20"};
constexpr std::array<std::string_view, 3> kTuicCongestionControls = {"cubic", "new_reno", "bbr"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view value) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// A UUID in one of the forms the engine parses a tuic user with: canonical (8-4-4-4-12), 32 hex
// digits, the canonical form in braces, or either after "urn:uuid:".
bool engine_uuid(std::string_view text) {
  auto plain = [](std::string_view t) {
    if (t.size() == 32) return all_hex(t);
    if (t.size() != 36) return false;
    for (std::size_t dash : {8u, 13u, 18u, 23u}) {
      if (t[dash] != '-') return false;
    }
    std::string digits;
    for (char c : t) {
      if (c != '-') digits.push_back(c);
    }
    return digits.size() == 32 && all_hex(digits);
  };
  if (text.size() == 38) return text.front() == '{' && text.back() == '}' && plain(text.substr(1, 36));
  if (text.size() == 41 || text.size() == 45) return text.starts_with("urn:uuid:") && plain(text.substr(9));
  return (text.size() == 32 || text.size() == 36) && plain(text);
}

// A REALITY public key is 32 bytes in unpadded base64url: exactly 43 characters of that alphabet.
bool reality_public_key_usable(std::string_view key) {
  return key.size() == 43 && std::all_of(key.begin(), key.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
         });
}

// A REALITY short id is at most 8 bytes of hex digits, an even count of them (none is fine).
bool reality_short_id_usable(std::string_view id) { return id.size() <= 16 && id.size() % 2 == 0 && all_hex(id); }

std::optional<json> build_vmess_outbound(const NodeBase& b, const json& node) {
  json out = base_outbound(b, "vmess");
  json_set_string(out, "uuid", b.credential);
  std::string security = text_of(node, "encryption").value_or("auto");
  if (!listed(kVmessSecurities, security)) return std::nullopt;
  json_set_owned_string(out, "security", std::move(security));
  json_set_i64(out, "alter_id", 0);
  if (node_tls_enabled(node)) out["tls"] = tls_object(text_of(node, "snidomain"));
  json settings = parse_network_settings(node);
  auto network = json_lower_string(node, "network");
  json t = json::object();
  if (!network) {
  } else if (*network == "ws") {
    apply_ws_transport(t, settings);
  } else if (*network == "grpc") {
    apply_grpc_transport(t, settings);
  } else if (*network == "tcp") {
    apply_http_transport(t, settings);
  } else {
    return std::nullopt;
  }
  set_transport(out, std::move(t));
  return out;
}

std::optional<json> build_trojan_outbound(const NodeBase& b, const json& node) {
  json out = base_outbound(b, "trojan");
  json_set_string(out, "password", b.credential);
  out["tls"] = tls_with_name(node);
  json settings = parse_network_settings(node);
  auto network = json_lower_string(node, "network");
  json t = json::object();
  if (!network || *network == "tcp") {
  } else if (*network == "ws") {
    apply_ws_transport(t, settings);
  } else if (*network == "grpc") {
    apply_grpc_transport(t, settings);
  } else {
    return std::nullopt;
  }
  set_transport(out, std::move(t));
  return out;
}

std::optional<json> build_vless_outbound(const NodeBase& b, const json& node) {
  json out = base_outbound(b, "vless");
  json_set_string(out, "uuid", b.credential);
  json_set_string(out, "packet_encoding", "packetaddr");
  bool reality = json_lower_string(node, "tls") == "reality";
  auto network = json_lower_string(node, "network");
  if (network == "xhttp") return std::nullopt;
  json settings = parse_network_settings(node);

  if (node_tls_enabled(node)) {
    json tls;
    if (reality) {
      if (network == "tcp") json_set_string(out, "flow", "xtls-rprx-vision");
      auto rs = json_sub_object(settings, "realitySettings");
      std::optional<std::string> server_name;
      if (rs != nullptr) server_name = first_entry(*rs, "serverNames");
      if (!server_name) server_name = text_of(node, "snidomain");
      auto public_key = text_of(node, "encryption");
      if (!public_key || !reality_public_key_usable(*public_key)) return std::nullopt;
      std::optional<std::string> short_id;
      if (rs != nullptr) short_id = first_entry(*rs, "shortIds");
      if (short_id && !reality_short_id_usable(*short_id)) return std::nullopt;
      tls = tls_object(server_name);
      json reality_settings = enabled_object();
      json_set_owned_string(reality_settings, "public_key", std::move(*public_key));
      json_set_owned_string(reality_settings, "short_id", short_id.value_or(""));
      tls["reality"] = std::move(reality_settings);
    } else {
      tls = tls_object(text_of(node, "snidomain"));
    }
    json utls = enabled_object();
    json_set_string(utls, "fingerprint", "chrome");
    tls["utls"] = std::move(utls);
    out["tls"] = std::move(tls);
  }

  // With REALITY the grpc and HTTP/2 settings may sit in their own sub-objects.
  auto settings_for = [&](std::string_view key) -> const json& {
    if (reality) {
      if (auto sub = json_sub_object(settings, key)) return *sub;
    }
    return settings;
  };
  json t = json::object();
  if (!network) {
  } else if (*network == "ws") {
    apply_ws_transport(t, settings);
  } else if (*network == "grpc") {
    apply_grpc_transport(t, settings_for("grpcSettings"));
  } else if (*network == "h2") {
    const json& s = settings_for("httpSettings");
    json_set_string(t, "type", "http");
    if (auto host = text_of(s, "host")) t["host"] = one_text_array(std::move(*host));
    if (auto path = text_of(s, "path")) json_set_owned_string(t, "path", std::move(*path));
  } else if (*network == "httpupgrade") {
    json_set_string(t, "type", "httpupgrade");
    if (auto host = text_of(settings, "host")) json_set_owned_string(t, "host", std::move(*host));
    if (auto path = text_of(settings, "path")) json_set_owned_string(t, "path", std::move(*path));
  } else if (*network == "tcp") {
    apply_http_transport(t, settings);
  } else {
    return std::nullopt;
  }
  set_transport(out, std::move(t));
  return out;
}

// The engine reads every part of a 2022 password as standard Base64 of exactly the method's key
// length and refuses the whole configuration over one bad node, so such a node is incomplete.
bool ss2022_key_usable(std::string_view method, std::string_view password) {
  std::string lower(method);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t length = 0;
  if (lower == "2022-blake3-aes-128-gcm") length = 16;
  else if (lower == "2022-blake3-aes-256-gcm" || lower == "2022-blake3-chacha20-poly1305") length = 32;
  else return true;
  for (std::size_t start = 0; start <= password.size();) {
    std::size_t end = password.find(':', start);
    if (end == std::string_view::npos) end = password.size();
    auto key = core::base64_decode(password.substr(start, end - start));
    if (!key || key->size() != length) return false;
    start = end + 1;
  }
  return true;
}

std::optional<json> build_shadowsocks_outbound(const NodeBase& b, const json& node) {
  auto method = text_of(node, "encryption");
  if (!method || !listed(kShadowsocksMethods, *method)) return std::nullopt;
  std::string password = b.credential;
  std::size_t key_length = *method == "2022-blake3-aes-128-gcm" ? 16 : *method == "2022-blake3-aes-256-gcm" ? 32 : 0;
  if (key_length != 0) {
    auto server_key = text_of(node, "server_key");
    if (!server_key) return std::nullopt;
    password = *server_key + ":" + ss2022_key(b.credential, key_length);
  }
  if (!ss2022_key_usable(*method, password)) return std::nullopt;
  json out = base_outbound(b, "shadowsocks");
  json_set_owned_string(out, "method", std::move(*method));
  json_set_owned_string(out, "password", std::move(password));
  return out;
}

json build_socks_http_outbound(const NodeBase& b, std::string_view type) {
  json out = base_outbound(b, type);
  json_set_string(out, "username", b.credential);
  json_set_string(out, "password", b.credential);
  if (type == "socks") json_set_string(out, "version", "5");
  return out;
}

json build_hysteria2_outbound(const NodeBase& b, const json& node) {
  json out = base_outbound(b, "hysteria2");
  json_set_string(out, "password", b.credential);
  if (auto ports = text_of(node, "original_client_port");
      ports && ports->find_first_of(",-:") != std::string::npos) {
    std::vector<std::string> ranges;
    std::string_view rest = *ports;
    while (true) {
      auto comma = rest.find(',');
      if (auto range = normalize_port_range(rest.substr(0, comma))) ranges.push_back(std::move(*range));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!ranges.empty()) out["server_ports"] = strings_to_json_array(ranges);
  }
  out["tls"] = tls_with_name(node);
  if (auto password = text_of(node, "encryption")) {
    json obfs = json::object();
    json_set_string(obfs, "type", "salamander");
    json_set_owned_string(obfs, "password", std::move(*password));
    out["obfs"] = std::move(obfs);
  }
  return out;
}

std::optional<json> build_tuic_outbound(const NodeBase& b, const json& node) {
  std::string congestion_control = text_of(node, "encryption").value_or("bbr");
  if (!listed(kTuicCongestionControls, congestion_control) || !engine_uuid(b.credential)) return std::nullopt;
  json settings = parse_network_settings(node);
  json out = base_outbound(b, "tuic");
  json_set_string(out, "uuid", b.credential);
  json_set_string(out, "password", b.credential);
  json_set_owned_string(out, "congestion_control", std::move(congestion_control));
  json tls = tls_with_name(node);
  tls["alpn"] = one_text_array(text_of(settings, "alpn").value_or("h3"));
  out["tls"] = std::move(tls);
  if (auto mode = text_of(settings, "udp_relay_mode")) json_set_owned_string(out, "udp_relay_mode", std::move(*mode));
  auto zero_rtt = core::json_get(settings, "zero_rtt_handshake");
  if (zero_rtt != nullptr && zero_rtt->is_boolean() && zero_rtt->get<bool>()) out["zero_rtt_handshake"] = true;
  return out;
}

json build_anytls_outbound(const NodeBase& b, const json& node) {
  json out = base_outbound(b, "anytls");
  json_set_string(out, "password", b.credential);
  json tls = tls_object(text_of(node, "snidomain"));
  json alpn = json::array();
  alpn.push_back("h2");
  alpn.push_back("http/1.1");
  tls["alpn"] = std::move(alpn);
  out["tls"] = std::move(tls);
  return out;
}

// The text in the form the warning shows it: Some("...") with backslash escapes, or None.
std::string optional_text_debug(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string quoted = core::json_debug_string(json(*text));  // String("...")
  return "Some(" + quoted.substr(7, quoted.size() - 8) + ")";
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !is_all_digits(text)) return std::nullopt;
  std::uint16_t port = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || ptr != text.data() + text.size() || port == 0) return std::nullopt;
  return port;
}

std::optional<std::string> normalize_port_range(std::string_view piece) {
  piece = core::trim_unicode(piece);
  char separator = piece.find('-') != std::string_view::npos   ? '-'
                   : piece.find(':') != std::string_view::npos ? ':'
                                                               : '\0';
  if (separator == '\0') {
    auto port = parse_port(piece);
    if (!port) return std::nullopt;
    return std::to_string(*port) + ":" + std::to_string(*port);
  }
  auto at = piece.find(separator);
  if (piece.find(separator, at + 1) != std::string_view::npos) return std::nullopt;
  auto start = parse_port(core::trim_unicode(piece.substr(0, at)));
  auto end = parse_port(core::trim_unicode(piece.substr(at + 1)));
  if (!start || !end || *start > *end) return std::nullopt;
  return std::to_string(*start) + ":" + std::to_string(*end);
}

std::string ss2022_key(std::string_view credential, std::size_t length) {
  // Cut after `length` code points of the UTF-8 text.
  std::size_t bytes = 0;
  for (std::size_t count = 0; bytes < credential.size() && count < length; ++count) {
    ++bytes;
    while (bytes < credential.size() && (static_cast<unsigned char>(credential[bytes]) & 0xC0) == 0x80) ++bytes;
  }
  return core::base64_encode(core::as_bytes(credential.substr(0, bytes)));
}

json parse_network_settings(const json& node) {
  auto field = core::json_get(node, "network_settings_json");
  if (field != nullptr && field->is_object()) return *field;
  if (field != nullptr && field->is_string()) {
    auto parsed = core::read_json(core::trim_unicode(field->get_ref<const std::string&>()), core::kJsonAnswerMaxBytes);
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  return json::object();
}

bool node_tls_enabled(const json& node) {
  auto tls = json_lower_string(node, "tls");
  return tls && *tls != "0" && *tls != "none";
}

const json* find_product_by_sid(const json& packages, std::optional<std::int64_t> product_sid) {
  if (!packages.is_array()) return nullptr;
  if (product_sid) {
    for (const auto& package : packages) {
      if (package.is_object() && core::json_i64_lenient(core::json_get(package, "sid"), std::nullopt) == product_sid) {
        return &package;
      }
    }
  }
  for (const auto& package : packages) {
    auto nodes = core::json_get(package, "node");
    if (nodes && nodes->is_array() && !nodes->empty()) return &package;
  }
  return nullptr;
}

std::optional<json> build_node_outbound(const json& package, const json& node,
                                        std::optional<std::string_view> domain_resolver) {
  auto tag = text_of(node, "id");
  if (!tag) return std::nullopt;
  auto type = json_lower_string(node, "type");
  if (!type) return std::nullopt;
  auto credential = text_of(node, "uuid");
  if (!credential) credential = text_of(package, "uuid");
  if (!credential) return std::nullopt;
  auto address = text_of(node, "address");
  if (!address) return std::nullopt;
  auto port = client_port_of(node);
  if (!port) return std::nullopt;
  NodeBase b{std::move(*credential), std::move(*tag), server_of(std::move(*address)), *port};

  std::optional<json> out;
  if (*type == "vless") {
    out = build_vless_outbound(b, node);
  } else if (*type == "vmess") {
    out = build_vmess_outbound(b, node);
  } else if (*type == "trojan") {
    out = build_trojan_outbound(b, node);
  } else if (*type == "shadowsocks") {
    out = build_shadowsocks_outbound(b, node);
  } else if (*type == "hysteria2") {
    out = build_hysteria2_outbound(b, node);
  } else if (*type == "tuic") {
    out = build_tuic_outbound(b, node);
  } else if (*type == "anytls") {
    out = build_anytls_outbound(b, node);
  } else if (*type == "socks" || *type == "http") {
    out = build_socks_http_outbound(b, *type);
  }
  if (out && domain_resolver && !core::json_str(core::json_get(*out, "domain_resolver")) &&
      core::json_str(core::json_get(*out, "server"))) {
    json_set_string(*out, "domain_resolver", *domain_resolver);
  }
  return out;
}

NodeIdClaims::NodeIdClaims(std::span<const std::string> taken) : taken_(taken.begin(), taken.end()) {
  for (std::string_view tag : {"selectorMain", "selectorOther", "selectorAD", "selectorPrivacy", "auto", "direct", "block"}) {
    taken_.emplace(tag);
  }
}

bool NodeIdClaims::claim(const json& node) {
  auto id = text_of(node, "id");
  return !id || taken_.insert(std::move(*id)).second;
}

std::optional<std::string> next_buildable_node_id(std::span<const json* const>& nodes, const json& package) {
  while (!nodes.empty()) {
    const json& node = *nodes.front();
    nodes = nodes.subspan(1);
    if (build_node_outbound(package, node, "dns_resolver")) {
      if (auto id = text_of(node, "id")) return id;
    }
  }
  return std::nullopt;
}

std::vector<json> product_nodes(const json& package) { return json_object_items(package, "node"); }

std::optional<std::string_view> usage_region_country(std::string_view usage_region) {
  if (usage_region == "mainland-china") return "CN";
  if (usage_region == "russia") return "RU";
  if (usage_region == "iran") return "IR";
  return std::nullopt;
}

std::vector<const json*> filter_nodes_by_region(const json& package, bool local_nodes_enabled,
                                                std::string_view usage_region) {
  std::vector<const json*> nodes;
  auto all = core::json_get(package, "node");
  if (all == nullptr || !all->is_array()) return nodes;
  nodes.reserve(all->size());
  auto country = local_nodes_enabled ? std::nullopt : usage_region_country(usage_region);
  for (const auto& node : *all) {
    if (!node.is_object()) continue;
    if (country) {
      auto code = core::json_str(core::json_get(node, "country"));
      if (code && code->size() == 2 && keyword_lowercase(*code) == keyword_lowercase(*country)) continue;
    }
    nodes.push_back(&node);
  }
  return nodes;
}

std::vector<std::string> filtered_node_tags(const json& package, bool local_nodes_enabled,
                                            std::string_view usage_region) {
  std::vector<std::string> tags;
  if (!package.is_object()) return tags;
  std::vector<const json*> nodes = filter_nodes_by_region(package, local_nodes_enabled, usage_region);
  NodeIdClaims claims;
  std::erase_if(nodes, [&](const json* node) { return !claims.claim(*node); });
  std::span<const json* const> rest(nodes);
  while (auto id = next_buildable_node_id(rest, package)) tags.push_back(std::move(*id));
  return tags;
}

void warn_skipped_node(const json& node) {
  log::warn(log::module_target("singbox::config"),
            "[sing-box] Skipped node with unsupported or incomplete config: id={} type={}",
            optional_text_debug(text_of(node, "id")), optional_text_debug(text_of(node, "type")));
}

}  // namespace taloma::node_outbound
