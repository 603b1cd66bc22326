/*
 * Decides whether a sing-box configuration is acceptable and, if so, condenses it into a Plan. A
 * tree of Check closures, built from field tables, walks the JSON and words its type errors as
 * Go's decoder does. After that the knobs are read, then tags and keys are checked against each
 * other, and last the Plan is filled. The order matters, because the later stages read some values
 * without testing their type again. One Ctx travels through the checks and keeps just the first
 * error, so callees record a failure and callers stop on it.
 */
#include "config_check.hpp"

#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>

#include <openssl/evp.h>

namespace fake_sing_box {
namespace {

using nlohmann::json;

// The first error wins, as the engine stops at its first decode error.
struct Ctx {
  // Empty while no check has failed, otherwise the path and reason of the first failure. Loops
  // test it between elements to stop early, but a check that runs on after a failure cannot change
  // the result, since fail() ignores later errors.
  std::optional<std::string> error;
  bool failed() const { return error.has_value(); }
  void fail(const std::string& path, const std::string& reason) {
    if (!error) error = path + ": " + reason;
  }
};

std::string go_kind(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  return "object";
}

void mismatch(Ctx& c, const json& v, const std::string& path, const std::string& go_type) {
  // The text copies Go's encoding/json, so a string as the first inbound's listen_port reads
  // "inbounds[0].listen_port: json: cannot unmarshal string into Go value of type uint16".
  c.fail(path, "json: cannot unmarshal " + go_kind(v) + " into Go value of type " + go_type);
}

using Check = std::function<void(Ctx&, const json&, const std::string&)>;
// One allowed key of an object and the check for its value. An entry permits the key but does not
// require it; values that must be present are looked for in check_references.
struct Field {
  std::string name;
  Check check;
};
using Fields = std::vector<Field>;

// Joins two tables into a new one and leaves both operands as they were, so shared blocks such as
// dial_fields() can be put together with the fields of one kind.
Fields operator+(Fields a, const Fields& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Go's decoder leaves a field at its zero value for null, so null passes everywhere.
void check_object(Ctx& c, const json& v, const std::string& path, const Fields& fields) {
  if (v.is_null()) return;
  if (!v.is_object()) return mismatch(c, v, path, "object");
  // nlohmann::json keeps object keys sorted, so fields are visited in alphabetical order and not
  // in the order of the text. With errors under both dns and route, the one under dns is reported.
  for (const auto& [key, value] : v.items()) {
    if (c.failed()) return;
    const std::string sub = path.empty() ? key : path + "." + key;
    const Field* found = nullptr;
    for (const auto& f : fields)
      if (f.name == key) found = &f;
    // Unknown keys are errors, as with a Go decoder told to disallow unknown fields, so an engine
    // option has to be added to the tables below before a test can use it.
    if (!found) return c.fail(sub, "json: unknown field \"" + key + "\"");
    // Null is stopped here, so a check need not expect it as a field value. Array elements do not
    // pass this point and reach their check even when null.
    if (!value.is_null()) found->check(c, value, sub);
  }
}

Check str() {
  return [](Ctx& c, const json& v, const std::string& p) {
    if (!v.is_string()) mismatch(c, v, p, "string");
  };
}
Check boolean() {
  return [](Ctx& c, const json& v, const std::string& p) {
    if (!v.is_boolean()) mismatch(c, v, p, "bool");
  };
}
// Accepts whole numbers from lo to hi and names the Go type in the error. The library stores
// parsed non-negative numbers as unsigned and negative ones as signed, hence the two branches. The
// unsigned branch tests hi alone, which is enough because the ranges used here start at zero or
// below. For port(), 70000 fails on hi and -1 fails on lo; a fraction such as 1.5 matches neither
// branch and fails too.
Check integer(std::int64_t lo, std::uint64_t hi, std::string go) {
  return [lo, hi, go](Ctx& c, const json& v, const std::string& p) {
    if (!v.is_number()) return mismatch(c, v, p, go);
    bool fits = false;
    if (v.is_number_unsigned()) fits = v.get<std::uint64_t>() <= hi;
    else if (v.is_number_integer()) fits = v.get<std::int64_t>() >= lo && (v.get<std::int64_t>() < 0 || static_cast<std::uint64_t>(v.get<std::int64_t>()) <= hi);
    if (!fits) c.fail(p, "json: cannot unmarshal number " + v.dump() + " into Go value of type " + go);
  };
}
Check port() { return integer(0, 65535, "uint16"); }
Check u32() { return integer(0, 4294967295u, "uint32"); }
Check i32() { return integer(-2147483648LL, 2147483647u, "int32"); }
// For lists that may also be written as one bare value. With alpn set to "h2" the value goes to
// inner under the path alpn, while ["h2", 5] fails at alpn[1].
Check listable(Check inner) {
  return [inner](Ctx& c, const json& v, const std::string& p) {
    if (!v.is_array()) return inner(c, v, p);
    for (std::size_t i = 0; i < v.size() && !c.failed(); ++i) inner(c, v[i], p + "[" + std::to_string(i) + "]");
  };
}
Check array_of(Check inner) {
  return [inner](Ctx& c, const json& v, const std::string& p) {
    if (!v.is_array()) return mismatch(c, v, p, "[]");
    for (std::size_t i = 0; i < v.size() && !c.failed(); ++i) inner(c, v[i], p + "[" + std::to_string(i) + "]");
  };
}
// The table is captured by value because the returned closure outlives the call that built it.
Check object_of(Fields fields) {
  return [fields](Ctx& c, const json& v, const std::string& p) { check_object(c, v, p, fields); };
}
Check map_of(Check inner) {
  return [inner](Ctx& c, const json& v, const std::string& p) {
    if (!v.is_object()) return mismatch(c, v, p, "map[string]");
    for (const auto& [k, value] : v.items()) {
      if (c.failed()) return;
      if (!value.is_null()) inner(c, value, p + "." + k);
    }
  };
}
// The empty string passes only if the set holds it. The option sets here include it so that an
// option can be written out as unset; the logical rule mode and the Shadowsocks methods are the
// exceptions.
Check one_of(std::set<std::string> values, std::string what) {
  return [values, what](Ctx& c, const json& v, const std::string& p) {
    if (!v.is_string()) return mismatch(c, v, p, "string");
    if (!values.count(v.get<std::string>())) c.fail(p, "unknown " + what + ": " + v.get<std::string>());
  };
}

bool parse_ip(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}
Check ip_addr() {
  return [](Ctx& c, const json& v, const std::string& p) {
    if (!v.is_string()) return mismatch(c, v, p, "string");
    if (!parse_ip(v.get<std::string>())) c.fail(p, "ParseAddr(\"" + v.get<std::string>() + "\"): unable to parse IP");
  };
}
bool parse_prefix(const std::string& s) {
  const auto slash = s.find('/');
  if (slash == std::string::npos) return false;
  const std::string addr = s.substr(0, slash), bits = s.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned char buf[16];
  const int n = std::stoi(bits);
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) return n <= 32;
  if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) return n <= 128;
  return false;
}
Check prefix() {
  return [](Ctx& c, const json& v, const std::string& p) {
    if (!v.is_string()) return mismatch(c, v, p, "string");
    if (!parse_prefix(v.get<std::string>()))
      c.fail(p, "netip.ParsePrefix(\"" + v.get<std::string>() + "\"): bad prefix");
  };
}
// Go's time.ParseDuration: "0", or signed numbers with a unit each ("1h30m", "300ms", "1.5s").
bool parse_duration(std::string_view s) {
  // One sign may lead the whole text but not a later part: -1h30m passes, 1h-30m does not.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // Zero is the one number allowed without a unit; 10 on its own fails further down.
  if (s == "0") return true;
  if (s.empty()) return false;
  while (!s.empty()) {
    // Each round takes one number and its unit off the front. For 1h30m the first round removes 1
    // and h, the second 30 and m, and the empty rest ends the loop. Digits may stand on either
    // side of the point, so "1." and ".5" count as numbers, but a lone point does not.
    std::size_t i = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
    }
    if (!digits) return false;
    s.remove_prefix(i);
    bool unit = false;
    // ms is tried before m, otherwise 300ms would be read as 300 minutes with a stray s behind it.
    // The escaped bytes are the micro sign in UTF-8.
    for (std::string_view u : {"ns", "us", "\xC2\xB5s", "ms", "s", "m", "h"}) {
      if (s.substr(0, u.size()) == u && !(u == "m" && s.substr(0, 2) == "ms")) {
        s.remove_prefix(u.size());
        unit = true;
        break;
      }
    }
    if (!unit) return false;
  }
  return true;
}
Check duration() {
  return [](Ctx& c, const json& v, const std::string& p) {
    if (!v.is_string()) return mismatch(c, v, p, "badoption.Duration");
    if (!parse_duration(v.get<std::string>()))
      c.fail(p, "time: invalid duration \"" + v.get<std::string>() + "\"");
  };
}
Check one_of_int(std::set<std::int64_t> values) {
  return [values](Ctx& c, const json& v, const std::string& p) {
    if (!v.is_number_integer()) return mismatch(c, v, p, "uint8");
    if (!values.count(v.get<std::int64_t>())) c.fail(p, "invalid value: " + v.dump());
  };
}
// Used for routing marks, which may be given as text or as a number; the text itself is not
// examined.
Check str_or_u32() {
  return [](Ctx& c, const json& v, const std::string& p) {
    if (v.is_string()) return;
    u32()(c, v, p);
  };
}

const std::set<std::string> kStrategies = {"", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};

Check domain_resolver() {
  // A bare string is short for an object holding just the server tag. Both spellings are followed
  // up by resolver_ok in check_references, which looks the tag up.
  return [](Ctx& c, const json& v, const std::string& p) {
    if (v.is_string()) return;
    check_object(c, v, p,
                 {{"server", str()},
                  {"strategy", one_of(kStrategies, "domain strategy")},
                  {"disable_cache", boolean()},
                  {"rewrite_ttl", u32()},
                  {"client_subnet", str()}});
  };
}

// Options for outgoing connections, shared by the outbounds that connect somewhere and by DNS
// servers. The detour and domain_resolver named here are tags, and check_references looks them up
// once the whole document has the right shape.
Fields dial_fields() {
  return {{"detour", str()},
          {"bind_interface", str()},
          {"inet4_bind_address", ip_addr()},
          {"inet6_bind_address", ip_addr()},
          {"routing_mark", str_or_u32()},
          {"reuse_addr", boolean()},
          {"netns", str()},
          {"connect_timeout", duration()},
          {"tcp_fast_open", boolean()},
          {"tcp_multi_path", boolean()},
          {"udp_fragment", boolean()},
          {"domain_resolver", domain_resolver()},
          {"network_strategy", one_of({"", "default", "hybrid", "fallback"}, "network strategy")},
          {"network_type", listable(str())},
          {"fallback_network_type", listable(str())},
          {"fallback_delay", duration()},
          {"domain_strategy", one_of(kStrategies, "domain strategy")}};
}
Fields server_fields() { return {{"server", str()}, {"server_port", port()}}; }

Check tls_outbound() {
  // Checks shape alone: versions, cipher names and certificates pass as plain strings. The Reality
  // key and short id get a closer look in check_references, and only while Reality is enabled.
  return object_of({{"enabled", boolean()},
                    {"disable_sni", boolean()},
                    {"server_name", str()},
                    {"insecure", boolean()},
                    {"alpn", listable(str())},
                    {"min_version", str()},
                    {"max_version", str()},
                    {"cipher_suites", listable(str())},
                    {"certificate", listable(str())},
                    {"certificate_path", str()},
                    {"fragment", boolean()},
                    {"fragment_fallback_delay", duration()},
                    {"record_fragment", boolean()},
                    {"ech", object_of({{"enabled", boolean()},
                                       {"config", listable(str())},
                                       {"config_path", str()},
                                       {"pq_signature_schemes_enabled", boolean()},
                                       {"dynamic_record_sizing_disabled", boolean()}})},
                    {"utls", object_of({{"enabled", boolean()},
                                        {"fingerprint", one_of({"", "chrome", "firefox", "edge", "safari", "360", "qq",
                                                                "ios", "android", "random", "randomized"},
                                                               "uTLS fingerprint")}})},
                    {"reality", object_of({{"enabled", boolean()}, {"public_key", str()}, {"short_id", str()}})}});
}

Check multiplex() {
  return object_of({{"enabled", boolean()},
                    {"protocol", one_of({"", "smux", "yamux", "h2mux"}, "multiplex protocol")},
                    {"max_connections", i32()},
                    {"min_streams", i32()},
                    {"max_streams", i32()},
                    {"padding", boolean()},
                    {"brutal", object_of({{"enabled", boolean()}, {"up_mbps", i32()}, {"down_mbps", i32()}})}});
}

// An object whose "type" picks its fields.
void check_typed(Ctx& c, const json& v, const std::string& path, const std::string& what,
                 const std::map<std::string, Fields>& kinds, const std::string& default_type = "",
                 const Fields& common = {}) {
  // The type is settled before the fields are read, so a wrong type is reported ahead of a wrong
  // field. An absent, null or empty type becomes default_type; where that is empty too, the lookup
  // fails and the type is in effect required. With the default direct, an outbound of just a tag
  // passes, while a transport without a type does not.
  if (!v.is_object()) return mismatch(c, v, path, "object");
  std::string type = default_type;
  if (v.contains("type") && !v["type"].is_null()) {
    if (!v["type"].is_string()) return mismatch(c, v["type"], path + ".type", "string");
    type = v["type"].get<std::string>();
    if (type.empty()) type = default_type;
  }
  const auto it = kinds.find(type);
  if (it == kinds.end()) return c.fail(path + ".type", "unknown " + what + " type: " + type);
  // The common fields and type are added at this point so that the tables need not repeat them.
  // Without the type entry, check_object would refuse the very key that chose the table.
  check_object(c, v, path, it->second + common + Fields{{"type", str()}});
}

Check transport() {
  const Check headers = map_of(listable(str()));
  const std::map<std::string, Fields> kinds = {
      {"http",
       {{"host", listable(str())},
        {"path", str()},
        {"method", str()},
        {"headers", headers},
        {"idle_timeout", duration()},
        {"ping_timeout", duration()}}},
      {"ws", {{"path", str()}, {"headers", headers}, {"max_early_data", u32()}, {"early_data_header_name", str()}}},
      {"quic", {}},
      {"grpc",
       {{"service_name", str()},
        {"idle_timeout", duration()},
        {"ping_timeout", duration()},
        {"permit_without_stream", boolean()}}},
      {"httpupgrade", {{"host", str()}, {"path", str()}, {"headers", headers}}},
  };
  return [kinds](Ctx& c, const json& v, const std::string& p) { check_typed(c, v, p, "transport", kinds); };
}

Check udp_over_tcp() {
  return [](Ctx& c, const json& v, const std::string& p) {
    if (v.is_boolean()) return;
    check_object(c, v, p, {{"enabled", boolean()}, {"version", integer(0, 255, "uint8")}});
  };
}

const std::set<std::string> kShadowsocksMethods = {
    "none", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
    "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",
    "rc4-md5", "chacha20-ietf", "xchacha20"};

// Maps each outbound type to its own fields; check_typed adds type, and its caller in top_fields
// adds tag. Kinds built on node accept a server address and the dial options. The groups, selector
// and urltest, have neither, so a detour on a selector is an unknown field, and block and dns take
// no fields of their own.
std::map<std::string, Fields> outbound_kinds() {
  const Check network = one_of({"", "tcp", "udp"}, "network");
  const Fields node = server_fields() + dial_fields();
  return {
      {"direct", dial_fields() + Fields{{"override_address", str()}, {"override_port", port()}}},
      {"block", {}},
      {"dns", {}},
      {"selector",
       {{"outbounds", array_of(str())}, {"default", str()}, {"interrupt_exist_connections", boolean()}}},
      {"urltest",
       {{"outbounds", array_of(str())},
        {"url", str()},
        {"interval", duration()},
        {"tolerance", integer(0, 65535, "uint16")},
        {"idle_timeout", duration()},
        {"interrupt_exist_connections", boolean()}}},
      {"shadowsocks", node + Fields{{"method", one_of(kShadowsocksMethods, "method")},
                                    {"password", str()},
                                    {"plugin", str()},
                                    {"plugin_opts", str()},
                                    {"network", network},
                                    {"udp_over_tcp", udp_over_tcp()},
                                    {"multiplex", multiplex()}}},
      {"vmess", node + Fields{{"uuid", str()},
                              {"security", one_of({"", "auto", "none", "zero", "aes-128-cfb", "aes-128-gcm",
                                                   "chacha20-poly1305"},
                                                  "security")},
                              {"alter_id", integer(0, 2147483647, "int")},
                              {"global_padding", boolean()},
                              {"authenticated_length", boolean()},
                              {"network", network},
                              {"tls", tls_outbound()},
                              {"packet_encoding", one_of({"", "packetaddr", "xudp"}, "packet encoding")},
                              {"multiplex", multiplex()},
                              {"transport", transport()}}},
      {"vless", node + Fields{{"uuid", str()},
                              {"flow", one_of({"", "xtls-rprx-vision"}, "flow")},
                              {"network", network},
                              {"tls", tls_outbound()},
                              {"packet_encoding", one_of({"", "packetaddr", "xudp"}, "packet encoding")},
                              {"multiplex", multiplex()},
                              {"transport", transport()}}},
      {"trojan", node + Fields{{"password", str()},
                               {"network", network},
                               {"tls", tls_outbound()},
                               {"multiplex", multiplex()},
                               {"transport", transport()}}},
      {"hysteria2", node + Fields{{"server_ports", listable(str())},
                                  {"hop_interval", duration()},
                                  {"up_mbps", i32()},
                                  {"down_mbps", i32()},
                                  {"obfs", object_of({{"type", one_of({"", "salamander"}, "obfs type")},
                                                      {"password", str()}})},
                                  {"password", str()},
                                  {"network", network},
                                  {"tls", tls_outbound()},
                                  {"brutal_debug", boolean()}}},
      {"tuic", node + Fields{{"uuid", str()},
                             {"password", str()},
                             {"congestion_control", one_of({"", "cubic", "new_reno", "bbr"}, "congestion control")},
                             {"udp_relay_mode", str()},  // any text: the engine only looks for "quic"
                             {"udp_over_stream", boolean()},
                             {"zero_rtt_handshake", boolean()},
                             {"heartbeat", duration()},
                             {"network", network},
                             {"tls", tls_outbound()}}},
      {"anytls", node + Fields{{"password", str()},
                               {"idle_session_check_interval", duration()},
                               {"idle_session_timeout", duration()},
                               {"min_idle_session", integer(0, 2147483647, "int")},
                               {"tls", tls_outbound()}}},
      {"socks", node + Fields{{"version", one_of({"", "4", "4a", "5"}, "socks version")},
                              {"username", str()},
                              {"password", str()},
                              {"network", network},
                              {"udp_over_tcp", udp_over_tcp()}}},
      {"http", node + Fields{{"username", str()},
                             {"password", str()},
                             {"path", str()},
                             {"headers", map_of(listable(str()))},
                             {"tls", tls_outbound()}}},
  };
}

// Options for inbounds that listen on a socket. The tun kind does not build on this list, so the
// options it has in common, udp_timeout and the sniff settings among them, are repeated in its own
// table and have to be changed in both.
Fields listen_fields() {
  return {{"listen", ip_addr()},
          {"listen_port", port()},
          {"bind_interface", str()},
          {"routing_mark", str_or_u32()},
          {"reuse_addr", boolean()},
          {"netns", str()},
          {"tcp_fast_open", boolean()},
          {"tcp_multi_path", boolean()},
          {"udp_fragment", boolean()},
          {"udp_timeout", duration()},
          {"detour", str()},
          {"sniff", boolean()},
          {"sniff_override_destination", boolean()},
          {"sniff_timeout", duration()},
          {"domain_strategy", one_of(kStrategies, "domain strategy")},
          {"udp_disable_domain_unmapping", boolean()}};
}

std::map<std::string, Fields> inbound_kinds() {
  // mixed and tun are the inbounds known here; another type is reported as unknown. Address lists
  // are parsed as prefixes, so a plain address without a length fails there, while
  // loopback_address wants plain addresses.
  const Check prefixes = listable(prefix());
  const Check strings = listable(str());
  return {
      {"mixed", listen_fields() + Fields{{"users", array_of(object_of({{"username", str()}, {"password", str()}}))},
                                         {"set_system_proxy", boolean()}}},
      {"tun",
       {{"interface_name", str()},
        {"mtu", u32()},
        {"address", prefixes},
        {"auto_route", boolean()},
        {"iproute2_table_index", i32()},
        {"iproute2_rule_index", i32()},
        {"auto_redirect", boolean()},
        {"auto_redirect_input_mark", str_or_u32()},
        {"auto_redirect_output_mark", str_or_u32()},
        {"loopback_address", listable(ip_addr())},
        {"strict_route", boolean()},
        {"route_address", prefixes},
        {"route_exclude_address", prefixes},
        {"route_address_set", strings},
        {"route_exclude_address_set", strings},
        {"endpoint_independent_nat", boolean()},
        {"udp_timeout", duration()},
        {"stack", one_of({"", "system", "gvisor", "mixed"}, "stack")},
        {"include_interface", strings},
        {"exclude_interface", strings},
        {"include_uid", listable(u32())},
        {"include_uid_range", strings},
        {"exclude_uid", listable(u32())},
        {"exclude_uid_range", strings},
        {"include_android_user", listable(i32())},
        {"include_package", strings},
        {"exclude_package", strings},
        {"platform", object_of({{"http_proxy", object_of({{"enabled", boolean()},
                                                          {"server", str()},
                                                          {"server_port", port()},
                                                          {"bypass_domain", strings},
                                                          {"match_domain", strings}})}})},
        {"inet4_address", prefixes},
        {"inet6_address", prefixes},
        {"inet4_route_address", prefixes},
        {"inet6_route_address", prefixes},
        {"inet4_route_exclude_address", prefixes},
        {"inet6_route_exclude_address", prefixes},
        {"gso", boolean()},
        {"sniff", boolean()},
        {"sniff_override_destination", boolean()},
        {"sniff_timeout", duration()},
        {"domain_strategy", one_of(kStrategies, "domain strategy")},
        {"udp_disable_domain_unmapping", boolean()}}},
  };
}

// Conditions shared by route rules, DNS rules and the rules of inline rule-sets. Address ranges,
// port ranges and regular expressions are taken as plain strings and not parsed; single ports must
// fit 16 bits.
Fields match_fields() {
  const Check strings = listable(str());
  return {{"inbound", strings},
          {"ip_version", one_of_int({4, 6})},
          {"network", strings},
          {"auth_user", strings},
          {"protocol", strings},
          {"client", strings},
          {"domain", strings},
          {"domain_suffix", strings},
          {"domain_keyword", strings},
          {"domain_regex", strings},
          {"source_ip_cidr", strings},
          {"source_ip_is_private", boolean()},
          {"ip_cidr", strings},
          {"ip_is_private", boolean()},
          {"source_port", listable(port())},
          {"source_port_range", strings},
          {"port", listable(port())},
          {"port_range", strings},
          {"process_name", strings},
          {"process_path", strings},
          {"process_path_regex", strings},
          {"package_name", strings},
          {"user", strings},
          {"user_id", listable(i32())},
          {"clash_mode", str()},
          {"network_type", strings},
          {"network_is_expensive", boolean()},
          {"network_is_constrained", boolean()},
          {"wifi_ssid", strings},
          {"wifi_bssid", strings},
          {"rule_set", strings},
          {"rule_set_ip_cidr_match_source", boolean()},
          {"rule_set_ipcidr_match_source", boolean()},
          {"invert", boolean()}};
}

Fields route_options_fields() {
  return {{"override_address", str()},
          {"override_port", port()},
          {"network_strategy", one_of({"", "default", "hybrid", "fallback"}, "network strategy")},
          {"fallback_delay", duration()},
          {"udp_disable_domain_unmapping", boolean()},
          {"udp_connect", boolean()},
          {"udp_timeout", duration()},
          {"tls_fragment", boolean()},
          {"tls_fragment_fallback_delay", duration()},
          {"tls_record_fragment", boolean()}};
}

// Each action brings its own fields, which check_rule adds to the match fields. A key that belongs
// to another action is therefore unknown: a sniff rule may have a timeout but no outbound.
std::map<std::string, Fields> route_actions() {
  return {
      {"route", Fields{{"outbound", str()}} + route_options_fields()},
      {"route-options", route_options_fields()},
      {"reject", {{"method", one_of({"", "default", "drop"}, "reject method")}, {"no_drop", boolean()}}},
      {"hijack-dns", {}},
      {"sniff", {{"sniffer", listable(str())}, {"timeout", duration()}}},
      {"resolve",
       {{"server", str()},
        {"strategy", one_of(kStrategies, "domain strategy")},
        {"disable_cache", boolean()},
        {"rewrite_ttl", u32()},
        {"client_subnet", str()}}},
  };
}

// The DNS counterpart: route names a server here instead of an outbound, and the options in opts
// are shared with route-options.
std::map<std::string, Fields> dns_actions() {
  const Fields opts = {{"disable_cache", boolean()}, {"rewrite_ttl", u32()}, {"client_subnet", str()}};
  return {
      {"route", Fields{{"server", str()}, {"strategy", one_of(kStrategies, "domain strategy")}} + opts},
      {"route-options", opts},
      {"reject", {{"method", one_of({"", "default", "drop"}, "reject method")}, {"no_drop", boolean()}}},
      {"predefined",
       {{"rcode", str()}, {"answer", listable(str())}, {"ns", listable(str())}, {"extra", listable(str())}}},
  };
}

// A rule: "type" default or logical, its match fields, then the fields of its "action".
void check_rule(Ctx& c, const json& v, const std::string& path, const Fields& matches,
                const std::map<std::string, Fields>& actions, bool nested) {
  if (!v.is_object()) return mismatch(c, v, path, "object");
  // A type that is not a string gives an empty text here and would pass for default; the next test
  // turns it away, with null as the one exception.
  std::string type = v.contains("type") && v["type"].is_string() ? v["type"].get<std::string>() : "";
  if (v.contains("type") && !v["type"].is_null() && !v["type"].is_string())
    return mismatch(c, v["type"], path + ".type", "string");
  Fields fields = {{"type", str()}};
  if (type == "" || type == "default") {
    fields = fields + matches;
  } else if (type == "logical") {
    // A logical rule has no conditions of its own, so a domain next to mode is an unknown field.
    fields = fields + Fields{{"mode", one_of({"and", "or"}, "logical mode")},
                             {"invert", boolean()},
                             {"rules", array_of([matches, actions](Ctx& c2, const json& r, const std::string& p) {
                                // Sub-rules go through the same function with nested set, so a
                                // logical rule can hold further logical rules. The tables are
                                // captured by value because the closure is stored in the field
                                // list.
                                check_rule(c2, r, p, matches, actions, true);
                              })}};
  } else {
    return c.fail(path + ".type", "unknown rule type: " + type);
  }
  // Only the outermost rule carries an action. Inside a logical rule, action is left off the field
  // list and so reported as unknown. An absent, null or empty action means route, which is why
  // {"domain": "a", "outbound": "b"} has the right shape for a route rule.
  if (!nested) {
    std::string action = "route";
    if (v.contains("action") && !v["action"].is_null()) {
      if (!v["action"].is_string()) return mismatch(c, v["action"], path + ".action", "string");
      if (!v["action"].get<std::string>().empty()) action = v["action"].get<std::string>();
    }
    const auto it = actions.find(action);
    if (it == actions.end()) return c.fail(path + ".action", "unknown rule action: " + action);
    fields = fields + Fields{{"action", str()}} + it->second;
  }
  check_object(c, v, path, fields);
}

std::map<std::string, Fields> dns_server_kinds() {
  // Each list extends the one before: tagged, then remote with an address and dial options, then
  // with_tls, then http with a path and headers. The tag is already part of these tables, so
  // top_fields calls check_typed without common fields.
  const Fields tagged = {{"tag", str()}};
  const Fields remote = tagged + server_fields() + dial_fields();
  const Fields with_tls = remote + Fields{{"tls", tls_outbound()}};
  const Fields http = with_tls + Fields{{"path", str()}, {"headers", map_of(listable(str()))}};
  return {
      {"local", tagged + dial_fields() + Fields{{"prefer_go", boolean()}}},
      {"hosts", tagged + Fields{{"path", listable(str())}, {"predefined", map_of(listable(str()))}}},
      {"tcp", remote},
      {"udp", remote},
      {"tls", with_tls},
      {"quic", with_tls},
      {"https", http},
      {"h3", http},
      {"dhcp", tagged + dial_fields() + Fields{{"interface", str()}}},
      {"fakeip", tagged + Fields{{"inet4_range", prefix()}, {"inet6_range", prefix()}}},
  };
}

// Puts the whole schema together. Tables used inside the lambdas are captured by value, because
// the returned fields run after this function has ended. The x-fake-sing-box entry accepts any
// content; read_knobs checks it once the rest has the right shape.
Fields top_fields() {
  const auto dns_rule_matches = match_fields() + Fields{{"query_type", listable([](Ctx& c, const json& v,
                                                                                   const std::string& p) {
                                                          // A query type is a name or a number; names are not
                                                          // looked up, numbers must fit 16 bits.
                                                          if (!v.is_string()) integer(0, 65535, "uint16")(c, v, p);
                                                        })},
                                                        {"ip_accept_any", boolean()},
                                                        {"rule_set_ip_cidr_accept_empty", boolean()},
                                                        {"outbound", listable(str())}};
  const auto dns_kinds = dns_server_kinds();
  const auto out_kinds = outbound_kinds();
  const auto in_kinds = inbound_kinds();
  const auto route_matches = match_fields();
  const auto r_actions = route_actions();
  const auto d_actions = dns_actions();
  // There is no default type for a rule-set, so one without a type fails. An inline set checks its
  // rules against the match fields only, which leaves no room for an action.
  const std::map<std::string, Fields> rule_set_kinds = {
      {"local", {{"tag", str()}, {"format", one_of({"", "source", "binary"}, "rule-set format")}, {"path", str()}}},
      {"remote",
       {{"tag", str()},
        {"format", one_of({"", "source", "binary"}, "rule-set format")},
        {"url", str()},
        {"download_detour", str()},
        {"update_interval", duration()}}},
      {"inline", {{"tag", str()}, {"rules", array_of(object_of(route_matches))}}},
  };
  return {
      {"$schema", str()},
      {"log", object_of({{"disabled", boolean()},
                         {"level", one_of({"", "trace", "debug", "info", "warn", "warning", "error", "fatal", "panic"},
                                          "log level")},
                         {"output", str()},
                         {"timestamp", boolean()}})},
      {"dns", object_of({{"servers", array_of([dns_kinds](Ctx& c, const json& v, const std::string& p) {
                            // Caught ahead of check_typed so that a server without a type gets
                            // this clearer message instead of one about an unknown empty type. A
                            // value that is no object falls through and gets the usual mismatch.
                            if (v.is_object() && (!v.contains("type") || v["type"] == ""))
                              return c.fail(p, "legacy DNS server format is not accepted; give \"type\"");
                            check_typed(c, v, p, "DNS server", dns_kinds);
                          })},
                         {"rules", array_of([dns_rule_matches, d_actions](Ctx& c, const json& v, const std::string& p) {
                            check_rule(c, v, p, dns_rule_matches, d_actions, false);
                          })},
                         {"final", str()},
                         {"strategy", one_of(kStrategies, "domain strategy")},
                         {"disable_cache", boolean()},
                         {"disable_expire", boolean()},
                         {"independent_cache", boolean()},
                         {"cache_capacity", u32()},
                         {"reverse_mapping", boolean()},
                         {"client_subnet", str()},
                         {"fakeip", object_of({{"enabled", boolean()},
                                               {"inet4_range", prefix()},
                                               {"inet6_range", prefix()}})}})},
      {"inbounds", array_of([in_kinds](Ctx& c, const json& v, const std::string& p) {
         // No default type is given here, unlike for the outbounds below, where a missing type
         // means direct.
         check_typed(c, v, p, "inbound", in_kinds, "", {{"tag", str()}});
       })},
      {"outbounds", array_of([out_kinds](Ctx& c, const json& v, const std::string& p) {
         check_typed(c, v, p, "outbound", out_kinds, "direct", {{"tag", str()}});
       })},
      {"route", object_of({{"rules", array_of([route_matches, r_actions](Ctx& c, const json& v, const std::string& p) {
                              check_rule(c, v, p, route_matches, r_actions, false);
                            })},
                           {"rule_set", array_of([rule_set_kinds](Ctx& c, const json& v, const std::string& p) {
                              check_typed(c, v, p, "rule-set", rule_set_kinds);
                            })},
                           {"final", str()},
                           {"auto_detect_interface", boolean()},
                           {"override_android_vpn", boolean()},
                           {"default_interface", str()},
                           {"default_mark", str_or_u32()},
                           {"default_domain_resolver", domain_resolver()},
                           {"default_network_strategy", one_of({"", "default", "hybrid", "fallback"},
                                                               "network strategy")},
                           {"default_network_type", listable(str())},
                           {"default_fallback_network_type", listable(str())},
                           {"default_fallback_delay", duration()},
                           {"find_process", boolean()}})},
      {"experimental",
       object_of({{"cache_file", object_of({{"enabled", boolean()},
                                            {"path", str()},
                                            {"cache_id", str()},
                                            {"store_fakeip", boolean()},
                                            {"store_rdrc", boolean()},
                                            {"rdrc_timeout", duration()}})},
                  {"clash_api", object_of({{"external_controller", str()},
                                           {"external_ui", str()},
                                           {"external_ui_download_url", str()},
                                           {"external_ui_download_detour", str()},
                                           {"secret", str()},
                                           {"default_mode", str()},
                                           {"access_control_allow_origin", listable(str())},
                                           {"access_control_allow_private_network", boolean()}})}})},
      {"x-fake-sing-box", [](Ctx&, const json&, const std::string&) {}},
  };
}


// ---- knobs ----

void read_knobs(Ctx& c, const json& v, Knobs& k) {
  // Fills k from the knobs section and stops at the first bad one. A knob that is not given keeps
  // the value k came with. Null is refused, unlike in the engine's own fields, and an unknown name
  // is an error, so a misspelt knob shows up at once.
  const std::string base = "x-fake-sing-box";
  if (!v.is_object()) return mismatch(c, v, base, "object");
  for (const auto& [key, value] : v.items()) {
    if (c.failed()) return;
    const std::string p = base + "." + key;
    // Records an error and gives nothing when the value is not whole or out of range, so callers
    // assign only after success. An unsigned value too large for 64 signed bits turns negative on
    // conversion and is caught by lo, which is zero in the calls below.
    const auto number = [&](std::int64_t lo, std::int64_t hi) -> std::optional<std::int64_t> {
      if (!value.is_number_integer() || value.get<std::int64_t>() < lo || value.get<std::int64_t>() > hi) {
        c.fail(p, "want an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
        return std::nullopt;
      }
      return value.get<std::int64_t>();
    };
    // On a wrong type this lambda and text still return a value, false or empty; it has no effect,
    // as check_config then reports the error and builds no plan.
    const auto flag = [&]() -> bool {
      if (!value.is_boolean()) c.fail(p, "want true or false");
      return value.is_boolean() && value.get<bool>();
    };
    const auto text = [&]() -> std::string {
      if (!value.is_string()) c.fail(p, "want a string");
      return value.is_string() ? value.get<std::string>() : std::string();
    };
    // One day in milliseconds, 24 * 60 * 60 * 1000, as the upper limit for waits.
    constexpr std::int64_t kDay = 86'400'000;
    if (key == "exit_at_once") {
      if (auto n = number(0, 255)) k.exit_at_once = static_cast<int>(*n);
    } else if (key == "exit_after_ms") {
      if (auto n = number(0, kDay)) k.exit_after_ms = *n;
    } else if (key == "exit_code") {
      if (auto n = number(0, 255)) k.exit_code = static_cast<int>(*n);
    } else if (key == "exit_signal") {
      // Names are mapped through the platform's own constants, so a configuration does not depend
      // on signal numbers, which may differ between systems.
      static const std::map<std::string, int> names = {{"SIGKILL", SIGKILL}, {"SIGSEGV", SIGSEGV},
                                                       {"SIGABRT", SIGABRT}, {"SIGTERM", SIGTERM},
                                                       {"SIGINT", SIGINT},   {"SIGHUP", SIGHUP}};
      const auto it = value.is_string() ? names.find(value.get<std::string>()) : names.end();
      if (it == names.end()) c.fail(p, "want one of SIGKILL, SIGSEGV, SIGABRT, SIGTERM, SIGINT, SIGHUP");
      else k.exit_signal = it->second;
    } else if (key == "control_api_after_ms") {
      if (auto n = number(0, kDay)) k.control_api_after_ms = *n;
    } else if (key == "no_control_api") {
      k.no_control_api = flag();
    } else if (key == "reply_delay_ms") {
      if (auto n = number(0, kDay)) k.reply_delay_ms = *n;
    } else if (key == "refuse_secret") {
      k.refuse_secret = flag();
    } else if (key == "put_status") {
      if (!value.is_object()) return c.fail(p, "want an object of selector tag to status");
      // Any tag is accepted, here and for delay below; neither is looked up among the outbounds.
      for (const auto& [tag, status] : value.items()) {
        if (!status.is_number_integer() || status.get<int>() < 100 || status.get<int>() > 599)
          return c.fail(p + "." + tag, "want a status from 100 to 599");
        k.put_status[tag] = status.get<int>();
      }
    } else if (key == "delay") {
      if (!value.is_object()) return c.fail(p, "want an object of outbound tag to delay");
      for (const auto& [tag, d] : value.items()) {
        // A tag's result takes one of three forms: a count of milliseconds such as 120, the word
        // fail or timeout, or an object with a scripted reply. The object must have a body, which
        // may be any JSON value; {"status": 503} alone is refused by the last branch.
        if (d.is_number_integer() && d.get<std::int64_t>() >= 0) k.delay[tag] = d.get<std::int64_t>();
        else if (d == "fail" || d == "timeout") k.delay[tag] = d.get<std::string>();
        else if (d.is_object() && d.contains("body")) {
          Knobs::ScriptedReply reply;
          for (const auto& [rk, rv] : d.items()) {
            if (rk == "body") reply.body = rv;
            else if (rk == "status" && rv.is_number_integer() && rv.get<int>() >= 100 && rv.get<int>() <= 599)
              reply.status = rv.get<int>();
            else if (rk == "after_ms" && rv.is_number_integer() && rv.get<std::int64_t>() >= 0)
              reply.after_ms = rv.get<std::int64_t>();
            else return c.fail(p + "." + tag + "." + rk, "want \"body\", \"status\" (100-599) or \"after_ms\"");
          }
          k.delay[tag] = std::move(reply);
        } else return c.fail(p + "." + tag, "want a delay in ms, \"fail\", \"timeout\" or {\"body\", ...}");
      }
    } else if (key == "delay_ca_file") {
      k.delay_ca_file = text();
    } else if (key == "log_lines") {
      if (!value.is_array()) return c.fail(p, "want an array");
      for (std::size_t i = 0; i < value.size(); ++i) {
        const json& line = value[i];
        const std::string lp = p + "[" + std::to_string(i) + "]";
        if (!line.is_object()) return c.fail(lp, "want {\"stream\", \"text\" or \"hex\"}");
        Knobs::LogLine out;
        for (const auto& [lk, lv] : line.items()) {
          // Keys come in sorted order, hex, stream, text, and text assigns where hex appends, so a
          // line that gives both ends up with the text alone.
          if (lk == "stream" && (lv == "stdout" || lv == "stderr")) out.to_stderr = lv == "stderr";
          else if (lk == "text" && lv.is_string()) out.bytes = lv.get<std::string>();
          else if (lk == "hex" && lv.is_string()) {
            // Blanks between the digits are dropped first, and the rest must be an even count of
            // hex digits. "48 69" becomes 4869 and is read two digits at a time into the bytes of
            // Hi. This form lets a test log bytes that a JSON string cannot hold, such as broken
            // UTF-8.
            const std::string hex = lv.get<std::string>();
            std::string digits;
            for (char ch : hex)
              if (ch != ' ') digits += ch;
            if (digits.size() % 2 != 0 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
              return c.fail(lp + ".hex", "want hexadecimal bytes");
            for (std::size_t j = 0; j < digits.size(); j += 2)
              out.bytes += static_cast<char>(std::stoi(digits.substr(j, 2), nullptr, 16));
          } else {
            return c.fail(lp + "." + lk, "want \"stream\": stdout|stderr, \"text\" or \"hex\"");
          }
        }
        k.log_lines.push_back(std::move(out));
      }
    } else if (key == "ignore_sigterm") {
      k.ignore_sigterm = flag();
    } else if (key == "traffic_totals") {
      // A single object is wrapped into an array of one, so one loop serves both spellings; the
      // index appears in error paths only when an array was written.
      const json steps = value.is_array() ? value : json::array({value});
      for (std::size_t i = 0; i < steps.size(); ++i) {
        const json& t = steps[i];
        const std::string tp = p + (value.is_array() ? "[" + std::to_string(i) + "]" : "");
        if (!t.is_object()) return c.fail(tp, "want {\"upload\": n, \"download\": n}");
        Knobs::Totals totals;
        for (const auto& [tk, tv] : t.items()) {
          if (!tv.is_number_unsigned() || (tk != "upload" && tk != "download"))
            return c.fail(tp + "." + tk, "want \"upload\" or \"download\" with a count of bytes");
          (tk == "upload" ? totals.upload : totals.download) = tv.get<std::uint64_t>();
        }
        k.traffic_totals.push_back(totals);
      }
    } else if (key == "state_file") {
      k.state_file = text();
    } else if (key == "request_log") {
      k.request_log = text();
    } else {
      c.fail(p, "unknown knob");
    }
  }
}

// ---- references between sections ----

std::string text_of(const json& o, const char* key) {
  // Absent, null, wrongly typed and empty all give the same empty text, so callers treat empty as
  // not set. The key is tested first because operator[] on a const object must not be used with a
  // key that is not there.
  if (!o.is_object() || !o.contains(key) || !o[key].is_string()) return {};
  return o[key].get<std::string>();
}
std::vector<std::string> texts_of(const json& o, const char* key) {
  // The reading side of listable(): one string gives a list of one, and array elements that are
  // not strings are skipped.
  std::vector<std::string> out;
  if (!o.is_object() || !o.contains(key)) return out;
  const json& v = o[key];
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}
const json& items_of(const json& o, const char* key) {
  // The result is a reference into o, or to one shared empty array that lives as long as the
  // program. The object passed in must therefore outlive the result, which is why a temporary must
  // not be given.
  static const json empty = json::array();
  if (!o.is_object() || !o.contains(key) || !o[key].is_array()) return empty;
  return o[key];
}
std::string at(const std::string& base, std::size_t i) { return base + "[" + std::to_string(i) + "]"; }

// Go's base64.StdEncoding: padded, strict alphabet.
std::optional<std::string> base64_std_decode(const std::string& s) {
  // Padding is mandatory, so a length that is no multiple of four is refused. Empty input is
  // refused as well, and the key checks rely on that for an absent key or an empty part.
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  std::string out(s.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so these have to be cut off. A 16-byte
  // key is 24 characters ending in "==": n is 18, pad is 2 and 16 bytes remain.
  std::size_t pad = 0;
  while (pad < 2 && s[s.size() - 1 - pad] == '=') ++pad;
  // An equals sign ahead of the counted padding is refused; since at most two are counted, a third
  // one at the end is caught here too.
  if (s.find('=') < s.size() - pad) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}
// base64.RawURLEncoding: URL alphabet, no padding.
std::optional<std::string> base64_raw_url_decode(std::string s) {
  // The standard alphabet and padding are turned away first, since after the translation below
  // they could no longer be told from valid input.
  if (s.find_first_of("+/=") != std::string::npos) return std::nullopt;
  for (char& ch : s) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  // One character left over carries six bits, too few for a byte. Other lengths are padded up: a
  // 32-byte key has 43 characters and gets one equals sign.
  if (s.size() % 4 == 1) return std::nullopt;
  while (s.size() % 4 != 0) s += '=';
  return base64_std_decode(s);
}

// The forms gofrs/uuid reads: canonical, 32 hex digits, the canonical form in braces, or either
// after "urn:uuid:".
bool parse_uuid(const std::string& s) {
  const auto hex = [](const std::string& t) {
    return std::all_of(t.begin(), t.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; });
  };
  const auto plain = [&](const std::string& t) {
    if (t.size() == 32) return hex(t);
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
    // The hyphens at the four fixed places are already known; dropping every hyphen and still
    // counting 32 digits rules out extra ones elsewhere.
    std::string digits;
    for (char ch : t)
      if (ch != '-') digits += ch;
    return digits.size() == 32 && hex(digits);
  };
  // The length picks the form: 38 is 36 plus two braces, while 41 and 45 are 32 and 36 after the
  // nine characters of the urn:uuid: prefix.
  switch (s.size()) {
    case 32:
    case 36: return plain(s);
    case 38: return s.front() == '{' && s.back() == '}' && plain(s.substr(1, 36));
    case 41:
    case 45: return s.rfind("urn:uuid:", 0) == 0 && plain(s.substr(9));
    default: return false;
  }
}

bool valid_port_text(const std::string& s) {
  // Five digits at most keep std::stoi in range; the bounds then refuse 0 and, for example, 70000.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  const int n = std::stoi(s);
  return n >= 1 && n <= 65535;
}

// "host:port" as Go's net.SplitHostPort reads it, port 0-65535.
bool valid_host_port(const std::string& s) {
  std::string port;
  // An IPv6 host has to stand in brackets: in [::1]:9090 the closing bracket is at 4 and the colon
  // at 5, which leaves 9090 from 6 on. Without brackets exactly one colon is allowed, so ::1:9090
  // is refused. The host itself is not examined and may be empty, as in :9090.
  if (!s.empty() && s[0] == '[') {
    const auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    port = s.substr(close + 2);
  } else {
    const auto colon = s.rfind(':');
    if (colon == std::string::npos || s.find(':') != colon) return false;
    port = s.substr(colon + 1);
  }
  // Port 0 is let through separately because valid_port_text starts at 1.
  return port == "0" || valid_port_text(port);
}

// Checks what spans several places: tags must be unique, tags referred to must exist, and keys
// must have the right length. Outbound and DNS server tags are gathered before they are looked up,
// so a detour may name an outbound further down the list. It must run after check_object, since it
// reads group members as strings without testing them.
void check_references(Ctx& c, const json& root) {
  std::set<std::string> outbounds, dns_servers, rule_sets, inbounds;
  const json& outs = items_of(root, "outbounds");
  for (std::size_t i = 0; i < outs.size(); ++i) {
    std::string tag = text_of(outs[i], "tag");
    // An outbound without a tag goes by its index, so the third one is called 2 and clashes with
    // another that is explicitly tagged 2. make_plan names them by the same rule, and the two must
    // stay in step.
    if (tag.empty()) tag = std::to_string(i);
    if (!outbounds.insert(tag).second) return c.fail(at("outbounds", i) + ".tag", "duplicate outbound/endpoint tag: " + tag);
  }
  const json& ins = items_of(root, "inbounds");
  for (std::size_t i = 0; i < ins.size(); ++i) {
    // Untagged inbounds get no name from their index, so several may be left without a tag.
    const std::string tag = text_of(ins[i], "tag");
    if (!tag.empty() && !inbounds.insert(tag).second)
      return c.fail(at("inbounds", i) + ".tag", "duplicate inbound tag: " + tag);
  }
  // A copy, held for the rest of the function because servers and dns_rules are references into
  // it; a section that is absent or null becomes an empty object.
  const json dns = root.contains("dns") && root["dns"].is_object() ? root["dns"] : json::object();
  const json& servers = items_of(dns, "servers");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::string tag = text_of(servers[i], "tag");
    if (tag.empty()) tag = std::to_string(i);
    if (!dns_servers.insert(tag).second)
      return c.fail(at("dns.servers", i) + ".tag", "duplicate DNS server tag: " + tag);
  }
  const json route = root.contains("route") && root["route"].is_object() ? root["route"] : json::object();
  const json& sets = items_of(route, "rule_set");
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const std::string tag = text_of(sets[i], "tag");
    if (tag.empty()) return c.fail(at("route.rule_set", i) + ".tag", "missing tag");
    if (!rule_sets.insert(tag).second) return c.fail(at("route.rule_set", i) + ".tag", "duplicate rule-set tag: " + tag);
    const std::string detour = text_of(sets[i], "download_detour");
    if (!detour.empty() && !outbounds.count(detour))
      return c.fail(at("route.rule_set", i) + ".download_detour", "outbound not found: " + detour);
  }

  // Accepts both spellings of a resolver and puts the error where the tag stands: at
  // domain_resolver for a bare string, at domain_resolver.server for an object. An empty or absent
  // server is not an error. Like outbound_ok, it only records the failure in c, and the caller
  // carries on until its next test of c.
  const auto resolver_ok = [&](const json& owner, const std::string& path, const char* key) {
    if (!owner.is_object() || !owner.contains(key)) return;
    const json& r = owner[key];
    const std::string server = r.is_string() ? r.get<std::string>() : text_of(r, "server");
    if (!server.empty() && !dns_servers.count(server))
      c.fail(path + "." + key + (r.is_string() ? "" : ".server"), "DNS server not found: " + server);
  };
  const auto outbound_ok = [&](const json& owner, const std::string& path, const char* key) {
    const std::string tag = text_of(owner, key);
    if (!tag.empty() && !outbounds.count(tag)) c.fail(path + "." + key, "outbound not found: " + tag);
  };

  for (std::size_t i = 0; i < outs.size() && !c.failed(); ++i) {
    const json& o = outs[i];
    const std::string path = at("outbounds", i), type = text_of(o, "type"), tag = text_of(o, "tag");
    if (!text_of(o, "detour").empty() && text_of(o, "detour") == tag)
      return c.fail(path + ".detour", "detour to itself: " + tag);
    outbound_ok(o, path, "detour");
    resolver_ok(o, path, "domain_resolver");
    if (type == "selector" || type == "urltest") {
      const json& members = items_of(o, "outbounds");
      // A group needs at least one member, and each must be a known tag. The plain
      // get<std::string>() below would throw on another type, which array_of(str()) has already
      // ruled out.
      if (members.empty()) return c.fail(path + ".outbounds", "missing tags");
      for (std::size_t j = 0; j < members.size(); ++j)
        if (!outbounds.count(members[j].get<std::string>()))
          return c.fail(at(path + ".outbounds", j), "outbound not found: " + members[j].get<std::string>());
      // The default must be one of the group's own members; being a configured outbound is not
      // enough. Only selector has this field, so for urltest the text is empty.
      const std::string def = text_of(o, "default");
      if (!def.empty() && std::find(members.begin(), members.end(), def) == members.end())
        return c.fail(path + ".default", "default outbound not found: " + def);
    }
    if (type == "shadowsocks") {
      const std::string method = text_of(o, "method");
      // Zero means that the password is not examined; just the 2022 methods need keys of a fixed
      // length in base64.
      std::size_t key_len = 0;
      if (method == "2022-blake3-aes-128-gcm") key_len = 16;
      if (method == "2022-blake3-aes-256-gcm" || method == "2022-blake3-chacha20-poly1305") key_len = 32;
      if (key_len != 0) {
        const std::string password = text_of(o, "password");
        if (password.empty()) return c.fail(path + ".password", "missing password");
        std::size_t start = 0;
        // Several keys may be joined by colons, and each is decoded and measured by itself. The
        // loop also runs when start equals the size, so a colon at the end gives one more, empty
        // part, which fails to decode. For the aes-128 method, a part of 24 characters ending in
        // "==" yields the 16 bytes wanted.
        while (start <= password.size()) {
          const auto colon = password.find(':', start);
          const std::string part = password.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
          const auto key = base64_std_decode(part);
          if (!key) return c.fail(path + ".password", "decode psk: illegal base64 data");
          if (key->size() != key_len) return c.fail(path + ".password", "bad key: want " + std::to_string(key_len) + " bytes");
          if (colon == std::string::npos) break;
          start = colon + 1;
        }
      }
    }
    // An absent uuid fails here too, as its text is empty. The uuid of vmess and vless is left as
    // a plain string.
    if (type == "tuic" && !parse_uuid(text_of(o, "uuid")))
      return c.fail(path + ".uuid", "invalid uuid: uuid: incorrect UUID length: " + text_of(o, "uuid"));
    if (o.contains("tls") && o["tls"].is_object() && o["tls"].contains("reality") && o["tls"]["reality"].is_object()) {
      const json& reality = o["tls"]["reality"];
      if (reality.value("enabled", false)) {
        // The key is 32 bytes, written as 43 characters without padding. An absent key decodes to
        // nothing and fails as well.
        const auto key = base64_raw_url_decode(text_of(reality, "public_key"));
        if (!key || key->size() != 32) return c.fail(path + ".tls.reality.public_key", "invalid public_key");
        const std::string sid = text_of(reality, "short_id");
        // The short id may be empty; otherwise it is whole bytes in hex, at most eight of them, so
        // a1b2 passes and a1b does not.
        if (sid.size() > 16 || sid.size() % 2 != 0 || sid.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
          return c.fail(path + ".tls.reality.short_id", "invalid short_id");
      }
    }
    if (type == "hysteria2") {
      const auto ranges = texts_of(o, "server_ports");
      for (std::size_t j = 0; j < ranges.size(); ++j) {
        const std::string& r = ranges[j];
        const auto colon = r.find(':');
        // Without a colon both ends are the same port. 20000:30000 passes, 5000:4000 fails on the
        // order, and 1:2:3 fails because its second half is not a number. The port texts are
        // tested first, so std::stoi is reached with digits only.
        const std::string a = r.substr(0, colon), b = colon == std::string::npos ? a : r.substr(colon + 1);
        if (!valid_port_text(a) || !valid_port_text(b) || std::stoi(a) > std::stoi(b))
          return c.fail(at(path + ".server_ports", j), "bad port range: " + r);
      }
    }
  }

  for (std::size_t i = 0; i < servers.size() && !c.failed(); ++i) {
    outbound_ok(servers[i], at("dns.servers", i), "detour");
    resolver_ok(servers[i], at("dns.servers", i), "domain_resolver");
  }
  // A std::function and not auto, because the lambda calls itself for sub-rules. Rule-set tags are
  // checked at every depth, but the action belongs to the outermost rule, so nested calls return
  // before it.
  const std::function<void(const json&, const std::string&, bool)> dns_rule = [&](const json& r, const std::string& path,
                                                                                   bool nested) {
    for (const auto& tag : texts_of(r, "rule_set"))
      if (!rule_sets.count(tag)) return c.fail(path + ".rule_set", "rule-set not found: " + tag);
    const json& subs = items_of(r, "rules");
    for (std::size_t j = 0; j < subs.size() && !c.failed(); ++j) dns_rule(subs[j], at(path + ".rules", j), true);
    if (nested) return;
    const std::string action = text_of(r, "action");
    // The empty action is route, as in check_rule. A server is demanded for that action alone.
    if (action.empty() || action == "route") {
      const std::string server = text_of(r, "server");
      if (server.empty()) return c.fail(path + ".server", "missing server");
      if (!dns_servers.count(server)) return c.fail(path + ".server", "DNS server not found: " + server);
    }
  };
  const json& dns_rules = items_of(dns, "rules");
  for (std::size_t i = 0; i < dns_rules.size() && !c.failed(); ++i) dns_rule(dns_rules[i], at("dns.rules", i), false);
  // A return inside dns_rule ends the lambda and not this function, so the failure has to be
  // tested for again here.
  if (c.failed()) return;
  const std::string dns_final = text_of(dns, "final");
  if (!dns_final.empty() && !dns_servers.count(dns_final)) return c.fail("dns.final", "DNS server not found: " + dns_final);

  // Follows the same plan as dns_rule, with an outbound in place of the server.
  const std::function<void(const json&, const std::string&, bool)> route_rule = [&](const json& r,
                                                                                     const std::string& path,
                                                                                     bool nested) {
    for (const auto& tag : texts_of(r, "rule_set"))
      if (!rule_sets.count(tag)) return c.fail(path + ".rule_set", "rule-set not found: " + tag);
    const json& subs = items_of(r, "rules");
    for (std::size_t j = 0; j < subs.size() && !c.failed(); ++j) route_rule(subs[j], at(path + ".rules", j), true);
    if (nested) return;
    const std::string action = text_of(r, "action");
    if (action.empty() || action == "route") {
      if (text_of(r, "outbound").empty()) return c.fail(path + ".outbound", "missing outbound");
      outbound_ok(r, path, "outbound");
    }
    // The server is optional for this action: an empty one passes, but a named one must exist.
    if (action == "resolve") {
      const std::string server = text_of(r, "server");
      if (!server.empty() && !dns_servers.count(server)) c.fail(path + ".server", "DNS server not found: " + server);
    }
  };
  const json& rules = items_of(route, "rules");
  for (std::size_t i = 0; i < rules.size() && !c.failed(); ++i) route_rule(rules[i], at("route.rules", i), false);
  if (c.failed()) return;
  outbound_ok(route, "route", "final");
  resolver_ok(route, "route", "default_domain_resolver");

  if (root.contains("experimental") && root["experimental"].is_object()) {
    // value() returns a copy, whose life the const reference extends to the end of the block. Null
    // or another type needs no test, because text_of gives an empty text for it.
    const json& clash = root["experimental"].value("clash_api", json::object());
    const std::string controller = text_of(clash, "external_controller");
    if (!controller.empty() && !valid_host_port(controller))
      c.fail("experimental.clash_api.external_controller", "invalid address: " + controller);
  }
}

// Condenses a checked configuration into the values needed to run it. It reports no errors and
// expects the earlier stages to have passed the document. Absent options leave the defaults of the
// Plan types in place, and outbounds and inbounds keep their order.
Plan make_plan(const json& root) {
  Plan plan;
  const json& outs = items_of(root, "outbounds");
  for (std::size_t i = 0; i < outs.size(); ++i) {
    OutboundInfo info;
    info.tag = text_of(outs[i], "tag");
    if (info.tag.empty()) info.tag = std::to_string(i);
    info.type = text_of(outs[i], "type");
    if (info.type.empty()) info.type = "direct";
    info.members = texts_of(outs[i], "outbounds");
    // A group starts on its first member unless a selector names a default. With members a and b
    // and the default b, now is set to a and then to b.
    if (!info.members.empty()) info.now = info.members.front();
    if (info.type == "selector" && !text_of(outs[i], "default").empty()) info.now = text_of(outs[i], "default");
    info.server = text_of(outs[i], "server");
    if (outs[i].contains("server_port") && outs[i]["server_port"].is_number_integer())
      info.server_port = outs[i]["server_port"].get<int>();
    info.username = text_of(outs[i], "username");
    info.password = text_of(outs[i], "password");
    // Compared as JSON values, because a field set to null passes the shape check and reading it
    // as bool would throw. Null thus counts as not enabled.
    info.tls = outs[i].contains("tls") && outs[i]["tls"].is_object() && outs[i]["tls"].value("enabled", json(false)) == json(true);
    plan.outbounds.push_back(std::move(info));
  }
  if (root.contains("route") && root["route"].is_object()) plan.route_final = text_of(root["route"], "final");
  for (const auto& in : items_of(root, "inbounds")) {
    // A tun inbound is kept whole as JSON, while a mixed one is reduced to the values below.
    if (text_of(in, "type") == "tun") plan.tun.push_back(in);
    if (text_of(in, "type") != "mixed") continue;
    MixedInbound m;
    m.tag = text_of(in, "tag");
    if (!text_of(in, "listen").empty()) m.listen = text_of(in, "listen");
    if (in.contains("listen_port") && in["listen_port"].is_number_integer()) m.port = in["listen_port"].get<int>();
    m.set_system_proxy = in.value("set_system_proxy", json(false)) == json(true);
    plan.mixed.push_back(std::move(m));
  }
  const json experimental = root.value("experimental", json::object());
  if (experimental.is_object()) {
    const json cache = experimental.value("cache_file", json::object());
    // The file is set only when the cache is enabled, so its presence is the switch; an enabled
    // cache without a path gets cache.db.
    if (cache.is_object() && cache.value("enabled", json(false)) == json(true)) {
      plan.cache_file = text_of(cache, "path");
      if (plan.cache_file->empty()) plan.cache_file = "cache.db";
    }
    const json clash = experimental.value("clash_api", json(nullptr));
    if (clash.is_object()) {
      // The controller is set only from a non-empty address, while the secret is copied even
      // without one.
      if (!text_of(clash, "external_controller").empty()) plan.controller = text_of(clash, "external_controller");
      plan.secret = text_of(clash, "secret");
    }
  }
  const json log = root.value("log", json::object());
  if (log.is_object()) {
    plan.log_disabled = log.value("disabled", json(false)) == json(true);
    if (!text_of(log, "level").empty()) plan.log_level = text_of(log, "level");
  }
  return plan;
}

}  // namespace

// Gives back either an error or a finished plan. The error starts with the path of the offending
// value, where it has one. After an error the plan is not to be used, though some knobs may
// already have been written into it.
CheckResult check_config(const json& root) {
  CheckResult result;
  Ctx c;
  if (!root.is_object()) {
    mismatch(c, root, "", "option._Options");
    // The path of the root is empty, so the message starts with a colon and a space; these two
    // characters are cut off.
    result.error = c.error->substr(2);
    return result;
  }
  check_object(c, root, "", top_fields());
  if (!c.failed() && root.contains("x-fake-sing-box")) read_knobs(c, root["x-fake-sing-box"], result.plan.knobs);
  if (!c.failed()) check_references(c, root);
  if (c.failed()) {
    result.error = c.error;
    return result;
  }
  // make_plan returns a fresh Plan, and assigning it would wipe the knobs read before, so they are
  // moved aside and put back.
  Knobs knobs = std::move(result.plan.knobs);
  result.plan = make_plan(root);
  result.plan.knobs = std::move(knobs);
  return result;
}

}  // namespace fake_sing_box
