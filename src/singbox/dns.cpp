/*
 * Turns a secureDns setting into edits of the configuration's "dns" and "route" objects. The text
 * is first parsed into a host, a port and a domain flag; the flag decides whether one of the
 * template's servers is needed to look the host up. The route rules are then read to learn which
 * rule sets go to "selectorMain", and that list drives the added DNS rules. The DNS part is built
 * on a copy that is stored once complete, and the route rules are replaced last.
 */
#include "singbox/dns.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/json_util.hpp"
#include "node_outbound/json_edit.hpp"

namespace taloma::singbox {

using nlohmann::json;
using node_outbound::is_all_digits;
using node_outbound::json_object_items;
using node_outbound::json_set_i64;
using node_outbound::json_set_string;
using node_outbound::objects_to_json_array;
using node_outbound::push_unique;
using node_outbound::rule_set_tags;
using node_outbound::rule_targets_selector_main;

namespace {

constexpr std::string_view kInvalid = "SINGBOX_SECURE_DNS_INVALID";
constexpr std::string_view kSelectorMain = "selectorMain";

struct HostPort {
  std::string_view host;
  std::optional<std::string_view> port;
};

// Splits only when the shape is clear; otherwise the whole text comes back as the host with no
// port. "[2001:db8::1]:853" gives host "2001:db8::1" and port "853", "example.com:853" has a
// single colon and splits there, and "2001:db8::a" has several and stays whole. The views point
// into the caller's text.
HostPort split_host_port(std::string_view text) {
  const HostPort whole{text, std::nullopt};
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return whole;
    auto after = text.substr(close + 1);
    if (!after.empty() && (!after.starts_with(':') || !is_all_digits(after.substr(1)))) return whole;
    HostPort out{text.substr(1, close - 1), std::nullopt};
    if (after.size() > 1) out.port = after.substr(1);
    return out;
  }
  auto first = text.find(':');
  if (first == std::string_view::npos) return whole;
  auto last = text.rfind(':');
  if (last + 1 == text.size()) return whole;
  if (first == last && is_all_digits(text.substr(last + 1))) return {text.substr(0, last), text.substr(last + 1)};
  return whole;
}

// inet_pton parses numeric text only and makes no lookup. The buffer has the size of an IPv6
// address, so it also holds the four bytes of an IPv4 one.
bool is_ip_address(const std::string& host) {
  in6_addr buf{};
  return inet_pton(AF_INET, host.c_str(), &buf) == 1 || inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

std::optional<std::string> tag_of(const json& obj) { return core::json_string(core::json_get(obj, "tag")); }

// The resolver for a server given by name: the template's "dns_resolver", else its first tagged
// server other than ours.
std::optional<std::string> choose_resolver(const std::vector<json>& servers) {
  for (const auto& s : servers) {
    if (tag_of(s) == "dns_resolver") return "dns_resolver";
  }
  for (const auto& s : servers) {
    auto tag = tag_of(s);
    // Our own server is skipped because it would otherwise be asked to resolve its own host name.
    if (tag && *tag != kSecureDnsTag) return tag;
  }
  return std::nullopt;
}

json secure_server(const SecureDnsTarget& target, const std::optional<std::string>& resolver) {
  json server = json::object();
  json_set_string(server, "type", "tls");
  json_set_string(server, "tag", kSecureDnsTag);
  json_set_string(server, "server", target.host);
  json_set_string(server, "detour", kSelectorMain);
  server["tls"] = json::object();
  if (target.port) json_set_i64(server, "server_port", *target.port);
  // A numeric address needs no lookup, so a resolver that was found is left unused for it.
  if (target.is_domain && resolver) json_set_string(server, "domain_resolver", *resolver);
  return server;
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

core::Result<SecureDnsTarget> parse_secure_dns(std::string_view text) {
  text = core::trim_unicode(text);
  if (text.empty()) return core::app_error(kInvalid, "secureDns is empty");
  if (text.find("://") != std::string_view::npos) {
    return core::app_error(kInvalid, "secureDns should be host or host:port, without URL scheme");
  }
  // Without brackets the last group of an IPv6 address cannot be told from a port, so an all-digit
  // one is refused: "2001:db8::1:853" fails here, while "2001:db8::a" passes.
  if (!text.starts_with('[') && std::count(text.begin(), text.end(), ':') >= 2) {
    auto last = text.rfind(':');
    if (last + 1 < text.size() && is_all_digits(text.substr(last + 1))) {
      return core::app_error(kInvalid, "IPv6 with port must use bracket form, e.g. [2001:db8::1]:853");
    }
  }
  auto parts = split_host_port(text);
  SecureDnsTarget target;
  target.host = std::string(core::trim_unicode(parts.host));
  if (target.host.empty()) return core::app_error(kInvalid, "secureDns server is empty");
  if (parts.port) {
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(parts.port->data(), parts.port->data() + parts.port->size(), port);
    // The 16-bit target makes from_chars report 70000 as out of range, so only 0 needs a test of
    // its own.
    if (ec != std::errc() || end != parts.port->data() + parts.port->size() || port == 0) {
      return core::app_error(kInvalid, "secureDns port must be 1-65535", json{{"port", std::string(*parts.port)}});
    }
    target.port = port;
  }
  target.is_domain = !is_ip_address(target.host);
  return target;
}

core::Status apply_secure_dns(json& config, std::optional<std::string_view> secure_dns) {
  if (!secure_dns) return {};
  auto target = parse_secure_dns(*secure_dns);
  if (!target) return std::unexpected(std::move(target.error()));

  auto dns_field = core::json_get(config, "dns");
  json dns = dns_field != nullptr && dns_field->is_object() ? *dns_field : json::object();
  const std::vector<json> old_servers = json_object_items(dns, "servers");
  auto resolver = choose_resolver(old_servers);
  if (!resolver && target->is_domain) {
    return core::app_error("SINGBOX_SECURE_DNS_RESOLVER_MISSING",
                           "secureDns is a domain but dns.domain_resolver is unavailable in template");
  }
  // Nothing has been written yet: every failure above leaves the document as it was.

  std::vector<json> servers{secure_server(*target, resolver)};
  for (const auto& s : old_servers) {
    // Dropping an older server with our tag keeps the tag unique when the setting is applied
    // again.
    if (tag_of(s) != kSecureDnsTag) servers.push_back(s);
  }

  auto route_field = core::json_get(config, "route");
  const bool has_route = route_field != nullptr && route_field->is_object();
  const std::vector<json> route_rules = has_route ? json_object_items(*route_field, "rules") : std::vector<json>{};
  std::vector<std::string> main_sets;
  for (const auto& rule : route_rules) {
    if (!rule_targets_selector_main(rule)) continue;
    for (const auto& tag : rule_set_tags(rule)) push_unique(main_sets, tag);
  }

  std::vector<std::string> fakeip_tags;
  for (const auto& s : servers) {
    auto tag = tag_of(s);
    if (tag && core::json_string(core::json_get(s, "type")) == "fakeip") fakeip_tags.push_back(*tag);
  }
  // Each group keeps its rules' relative order, and the groups are joined later as fake-IP,
  // secure, other. With existing rules A (other), B (fake-IP) and C (secure), and a main set D
  // that no secure rule covers, the result is B, C, D, A.
  std::vector<json> fakeip_rules, secure_rules, other_rules;
  std::vector<std::string> secure_sets;
  for (auto& rule : json_object_items(dns, "rules")) {
    auto server = core::json_string(core::json_get(rule, "server"));
    if (server == kSecureDnsTag) {
      for (const auto& tag : rule_set_tags(rule)) secure_sets.push_back(tag);
      secure_rules.push_back(std::move(rule));
    } else if (server && contains(fakeip_tags, *server)) {
      fakeip_rules.push_back(std::move(rule));
    } else {
      other_rules.push_back(std::move(rule));
    }
  }
  bool added = false;
  for (const auto& tag : main_sets) {
    // A set that an existing rule already sends to our server gets no second rule, so applying the
    // setting again adds no duplicates.
    if (contains(secure_sets, tag)) continue;
    json rule = json::object();
    json_set_string(rule, "rule_set", tag);
    json_set_string(rule, "server", kSecureDnsTag);
    secure_rules.push_back(std::move(rule));
    added = true;
  }

  dns["servers"] = objects_to_json_array(servers);
  auto old_rules = core::json_get(dns, "rules");
  // A document that had no "rules" array and gains no rule is not given an empty one.
  if (added || (old_rules != nullptr && old_rules->is_array())) {
    std::vector<json> rules = std::move(fakeip_rules);
    rules.insert(rules.end(), secure_rules.begin(), secure_rules.end());
    rules.insert(rules.end(), other_rules.begin(), other_rules.end());
    dns["rules"] = objects_to_json_array(rules);
  }
  config["dns"] = std::move(dns);

  if (has_route) {
    json rules = json::array();
    for (const auto& rule : route_rules) {
      // The copy keeps the rule's match fields and swaps only what happens on a match. A rule with
      // rule_set "x" and outbound "selectorMain" is preceded by one with rule_set "x", action
      // "resolve" and server "dns_secure". A rule that names no rule set gets no resolve step.
      if (rule_targets_selector_main(rule) && !rule_set_tags(rule).empty()) {
        json resolve = rule;
        resolve.erase("outbound");
        resolve.erase("action");
        json_set_string(resolve, "action", "resolve");
        json_set_string(resolve, "server", kSecureDnsTag);
        json_set_string(resolve, "strategy", "prefer_ipv4");
        rules.push_back(std::move(resolve));
      }
      rules.push_back(rule);
    }
    config["route"]["rules"] = std::move(rules);
  }
  return {};
}

}  // namespace taloma::singbox
