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
  std::string_view credential;
  std::string_view tag;
  std::string server;
  std::int64_t port;
};

// The node's network settings, read in place when they are an object and parsed when a text.
class NetworkSettings {
 public:
  explicit NetworkSettings(const json& node) {
    auto field = core::json_get(node, "network_settings_json");
    if (field != nullptr && field->is_object()) {
      settings_ = field;
    } else {
      parsed_ = parse_network_settings(node);
    }
  }
  NetworkSettings(const NetworkSettings&) = delete;
  NetworkSettings& operator=(const NetworkSettings&) = delete;

  const json& get() const { return *settings_; }

 private:
  json parsed_ = json::object();
  const json* settings_ = &parsed_;
};

OutboundObject base_outbound(const NodeBase& b, std::string_view type) {
  OutboundObject out;
  out.reserve(12);  // the most any type sets
  out.set_text("tag", std::string(b.tag));
  out.set_text("type", std::string(type));
  out.set_text("server", b.server);
  out.set_number("server_port", b.port);
  return out;
}

OutboundObject enabled_object() {
  OutboundObject out;
  out.set_flag("enabled", true);
  return out;
}

OutboundObject tls_object(std::optional<std::string> server_name) {
  OutboundObject tls = enabled_object();
  if (server_name) tls.set_text("server_name", std::move(*server_name));
  return tls;
}

// TLS for the types whose "server_name" is always written.
OutboundObject tls_with_name(const json& node) {
  OutboundObject tls = enabled_object();
  tls.set_text("server_name", text_of(node, "snidomain").value_or(""));
  return tls;
}

void apply_ws_transport(OutboundObject& t, const json& s) {
  t.set_text("type", "ws");
  if (auto path = text_of(s, "path")) t.set_text("path", std::move(*path));
  if (auto headers = json_sub_object(s, "headers")) {
    if (auto host = text_of(*headers, "Host")) {
      OutboundObject host_header;
      host_header.set_text("Host", std::move(*host));
      t.set_object("headers", std::move(host_header));
    }
  }
}

void apply_grpc_transport(OutboundObject& t, const json& s) {
  t.set_text("type", "grpc");
  if (auto name = text_of(s, "serviceName")) t.set_text("service_name", std::move(*name));
}

// TCP with HTTP-header camouflage. Any other header type is plain TCP: no transport at all, since the
// engine refuses the whole configuration for a transport object without a known "type".
void apply_http_transport(OutboundObject& t, const json& s) {
  auto header = json_sub_object(s, "header");
  if (header == nullptr) return;
  if (json_lower_string(*header, "type") != "http") return;
  t.set_text("type", "http");
  auto request = json_sub_object(*header, "request");
  if (request == nullptr) return;
  if (auto headers = json_sub_object(*request, "headers")) {
    if (auto host = text_of(*headers, "Host")) t.set_texts("host", {std::move(*host)});
  }
  auto path = core::json_get(*request, "path");
  if (path != nullptr && path->is_array() && !path->empty()) {
    if (auto first = core::json_string(&path->front())) t.set_text("path", std::move(*first));
  }
}

void set_transport(OutboundObject& outbound, OutboundObject t) {
  if (!t.empty()) outbound.set_object("transport", std::move(t));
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

std::optional<OutboundObject> build_vmess_outbound(const NodeBase& b, const json& node) {
  OutboundObject out = base_outbound(b, "vmess");
  out.set_text("uuid", std::string(b.credential));
  std::string security = text_of(node, "encryption").value_or("auto");
  if (!listed(kVmessSecurities, security)) return std::nullopt;
  out.set_text("security", std::move(security));
  out.set_number("alter_id", 0);
  if (node_tls_enabled(node)) out.set_object("tls", tls_object(text_of(node, "snidomain")));
  NetworkSettings settings(node);
  auto network = json_lower_string(node, "network");
  OutboundObject t;
  if (!network) {
  } else if (*network == "ws") {
    apply_ws_transport(t, settings.get());
  } else if (*network == "grpc") {
    apply_grpc_transport(t, settings.get());
  } else if (*network == "tcp") {
    apply_http_transport(t, settings.get());
  } else {
    return std::nullopt;
  }
  set_transport(out, std::move(t));
  return out;
}

std::optional<OutboundObject> build_trojan_outbound(const NodeBase& b, const json& node) {
  OutboundObject out = base_outbound(b, "trojan");
  out.set_text("password", std::string(b.credential));
  out.set_object("tls", tls_with_name(node));
  NetworkSettings settings(node);
  auto network = json_lower_string(node, "network");
  OutboundObject t;
  if (!network || *network == "tcp") {
  } else if (*network == "ws") {
    apply_ws_transport(t, settings.get());
  } else if (*network == "grpc") {
    apply_grpc_transport(t, settings.get());
  } else {
    return std::nullopt;
  }
  set_transport(out, std::move(t));
  return out;
}

std::optional<OutboundObject> build_vless_outbound(const NodeBase& b, const json& node) {
  OutboundObject out = base_outbound(b, "vless");
  out.set_text("uuid", std::string(b.credential));
  out.set_text("packet_encoding", "packetaddr");
  bool reality = json_lower_string(node, "tls") == "reality";
  auto network = json_lower_string(node, "network");
  if (network == "xhttp") return std::nullopt;
  NetworkSettings network_settings(node);
  const json& settings = network_settings.get();

  if (node_tls_enabled(node)) {
    OutboundObject tls;
    if (reality) {
      if (network == "tcp") out.set_text("flow", "xtls-rprx-vision");
      auto rs = json_sub_object(settings, "realitySettings");
      std::optional<std::string> server_name;
      if (rs != nullptr) server_name = first_entry(*rs, "serverNames");
      if (!server_name) server_name = text_of(node, "snidomain");
      auto public_key = text_of(node, "encryption");
      if (!public_key || !reality_public_key_usable(*public_key)) return std::nullopt;
      std::optional<std::string> short_id;
      if (rs != nullptr) short_id = first_entry(*rs, "shortIds");
      if (short_id && !reality_short_id_usable(*short_id)) return std::nullopt;
      tls = tls_object(std::move(server_name));
      OutboundObject reality_settings = enabled_object();
      reality_settings.set_text("public_key", std::move(*public_key));
      reality_settings.set_text("short_id", short_id.value_or(""));
      tls.set_object("reality", std::move(reality_settings));
    } else {
      tls = tls_object(text_of(node, "snidomain"));
    }
    OutboundObject utls = enabled_object();
    utls.set_text("fingerprint", "chrome");
    tls.set_object("utls", std::move(utls));
    out.set_object("tls", std::move(tls));
  }

  // With REALITY the grpc and HTTP/2 settings may sit in their own sub-objects.
  auto settings_for = [&](std::string_view key) -> const json& {
    if (reality) {
      if (auto sub = json_sub_object(settings, key)) return *sub;
    }
    return settings;
  };
  OutboundObject t;
  if (!network) {
  } else if (*network == "ws") {
    apply_ws_transport(t, settings);
  } else if (*network == "grpc") {
    apply_grpc_transport(t, settings_for("grpcSettings"));
  } else if (*network == "h2") {
    const json& s = settings_for("httpSettings");
    t.set_text("type", "http");
    if (auto host = text_of(s, "host")) t.set_texts("host", {std::move(*host)});
    if (auto path = text_of(s, "path")) t.set_text("path", std::move(*path));
  } else if (*network == "httpupgrade") {
    t.set_text("type", "httpupgrade");
    if (auto host = text_of(settings, "host")) t.set_text("host", std::move(*host));
    if (auto path = text_of(settings, "path")) t.set_text("path", std::move(*path));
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
  std::size_t length = 0;
  if (method == "2022-blake3-aes-128-gcm") length = 16;
  else if (method == "2022-blake3-aes-256-gcm" || method == "2022-blake3-chacha20-poly1305") length = 32;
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

std::optional<OutboundObject> build_shadowsocks_outbound(const NodeBase& b, const json& node) {
  auto method = text_of(node, "encryption");
  if (!method || !listed(kShadowsocksMethods, *method)) return std::nullopt;
  std::string password(b.credential);
  std::size_t key_length = *method == "2022-blake3-aes-128-gcm" ? 16 : *method == "2022-blake3-aes-256-gcm" ? 32 : 0;
  if (key_length != 0) {
    auto server_key = text_of(node, "server_key");
    if (!server_key) return std::nullopt;
    password = *server_key + ":" + ss2022_key(b.credential, key_length);
  }
  if (!ss2022_key_usable(*method, password)) return std::nullopt;
  OutboundObject out = base_outbound(b, "shadowsocks");
  out.set_text("method", std::move(*method));
  out.set_text("password", std::move(password));
  return out;
}

OutboundObject build_socks_http_outbound(const NodeBase& b, std::string_view type) {
  OutboundObject out = base_outbound(b, type);
  out.set_text("username", std::string(b.credential));
  out.set_text("password", std::string(b.credential));
  if (type == "socks") out.set_text("version", "5");
  return out;
}

OutboundObject build_hysteria2_outbound(const NodeBase& b, const json& node) {
  OutboundObject out = base_outbound(b, "hysteria2");
  out.set_text("password", std::string(b.credential));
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
    if (!ranges.empty()) out.set_texts("server_ports", std::move(ranges));
  }
  out.set_object("tls", tls_with_name(node));
  if (auto password = text_of(node, "encryption")) {
    OutboundObject obfs;
    obfs.set_text("type", "salamander");
    obfs.set_text("password", std::move(*password));
    out.set_object("obfs", std::move(obfs));
  }
  return out;
}

std::optional<OutboundObject> build_tuic_outbound(const NodeBase& b, const json& node) {
  std::string congestion_control = text_of(node, "encryption").value_or("bbr");
  if (!listed(kTuicCongestionControls, congestion_control) || !engine_uuid(b.credential)) return std::nullopt;
  NetworkSettings network_settings(node);
  const json& settings = network_settings.get();
  OutboundObject out = base_outbound(b, "tuic");
  out.set_text("uuid", std::string(b.credential));
  out.set_text("password", std::string(b.credential));
  out.set_text("congestion_control", std::move(congestion_control));
  OutboundObject tls = tls_with_name(node);
  tls.set_texts("alpn", {text_of(settings, "alpn").value_or("h3")});
  out.set_object("tls", std::move(tls));
  if (auto mode = text_of(settings, "udp_relay_mode")) out.set_text("udp_relay_mode", std::move(*mode));
  auto zero_rtt = core::json_get(settings, "zero_rtt_handshake");
  if (zero_rtt != nullptr && zero_rtt->is_boolean() && zero_rtt->get<bool>()) out.set_flag("zero_rtt_handshake", true);
  return out;
}

OutboundObject build_anytls_outbound(const NodeBase& b, const json& node) {
  OutboundObject out = base_outbound(b, "anytls");
  out.set_text("password", std::string(b.credential));
  OutboundObject tls = tls_object(text_of(node, "snidomain"));
  tls.set_texts("alpn", {"h2", "http/1.1"});
  out.set_object("tls", std::move(tls));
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

std::optional<OutboundObject> build_outbound_object(const json& package, const json& node,
                                                    std::optional<std::string_view> domain_resolver) {
  auto tag = core::json_str(core::json_get(node, "id"));
  if (!tag) return std::nullopt;
  auto type = json_lower_string(node, "type");
  if (!type) return std::nullopt;
  auto credential = core::json_str(core::json_get(node, "uuid"));
  if (!credential) credential = core::json_str(core::json_get(package, "uuid"));
  if (!credential) return std::nullopt;
  auto address = text_of(node, "address");
  if (!address) return std::nullopt;
  auto port = client_port_of(node);
  if (!port) return std::nullopt;
  const NodeBase b{*credential, *tag, server_of(std::move(*address)), *port};

  std::optional<OutboundObject> out;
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
  if (out && domain_resolver && !out->text("domain_resolver") && out->text("server")) {
    out->set_text("domain_resolver", std::string(*domain_resolver));
  }
  return out;
}

std::optional<json> build_node_outbound(const json& package, const json& node,
                                        std::optional<std::string_view> domain_resolver) {
  auto out = build_outbound_object(package, node, domain_resolver);
  if (!out) return std::nullopt;
  return out->to_json();
}

NodeIdClaims::NodeIdClaims(std::span<const std::string> taken) : taken_(taken.begin(), taken.end()) {
  for (std::string_view tag : {"selectorMain", "selectorOther", "selectorAD", "selectorPrivacy", "auto", "direct", "block"}) {
    taken_.emplace(tag);
  }
}

bool NodeIdClaims::claim(const json& node) { return claim_id(core::json_str(core::json_get(node, "id")).value_or("")); }

bool NodeIdClaims::claim_id(std::string_view id) { return id.empty() || taken_.emplace(id).second; }

std::optional<std::string> next_buildable_node_id(std::span<const json* const>& nodes, const json& package) {
  while (!nodes.empty()) {
    const json& node = *nodes.front();
    nodes = nodes.subspan(1);
    if (build_outbound_object(package, node, "dns_resolver")) {
      if (auto id = text_of(node, "id")) return id;
    }
  }
  return std::nullopt;
}

std::vector<const json*> product_nodes(const json& package) {
  std::vector<const json*> nodes;
  auto all = core::json_get(package, "node");
  if (all == nullptr || !all->is_array()) return nodes;
  nodes.reserve(all->size());
  for (const auto& node : *all) {
    if (node.is_object()) nodes.push_back(&node);
  }
  return nodes;
}

std::optional<std::string_view> usage_region_country(std::string_view usage_region) {
  if (usage_region == "mainland-china") return "CN";
  if (usage_region == "russia") return "RU";
  if (usage_region == "iran") return "IR";
  return std::nullopt;
}

std::vector<const json*> filter_nodes_by_region(const json& package, bool local_nodes_enabled,
                                                std::string_view usage_region) {
  std::vector<const json*> nodes = product_nodes(package);
  auto country = local_nodes_enabled ? std::nullopt : usage_region_country(usage_region);
  if (!country) return nodes;
  std::erase_if(nodes, [&](const json* node) {
    auto code = core::json_str(core::json_get(*node, "country"));
    return code && code->size() == 2 && keyword_lowercase(*code) == keyword_lowercase(*country);
  });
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
