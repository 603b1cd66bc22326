/*
 * Exercises parsing of the secureDns setting and its application to a sing-box config held as
 * JSON. Parsing splits the text into host, optional port and a domain flag. Applying it puts a
 * dns_secure server first, then derives DNS and route rules from the route rules that lead to
 * selectorMain. The flag links the two steps: a domain needs another tagged server to resolve it,
 * while an address does not. Failed calls are expected to leave the config as it was.
 */
#include <gtest/gtest.h>

#include "singbox/dns.hpp"

using nlohmann::json;
using namespace taloma;
using namespace taloma::singbox;

namespace {

// One row of the parse table: either target is set, or message and perhaps details describe the
// expected error.
struct ParseCase {
  const char* text;
  std::optional<SecureDnsTarget> target;  // none: an error
  const char* message = nullptr;
  // Set for port errors, where the error carries the port text exactly as typed, such as "000".
  std::optional<json> details = std::nullopt;
};

constexpr const char* kPortMessage = "secureDns port must be 1-65535";
// Expected for a bare IPv6 text whose last group could be read as a decimal port:
// "2001:db8::53:853" may end in a group or a port. "fe80::abcd" and "2001:db8::" can't be misread
// that way and are accepted.
constexpr const char* kBracketMessage = "IPv6 with port must use bracket form, e.g. [2001:db8::1]:853";

// The host is given as the parser should return it: trimmed, and without brackets where those were
// recognised.
SecureDnsTarget domain(const char* host, std::optional<std::uint16_t> port = std::nullopt) {
  return {host, port, true};
}
SecureDnsTarget address(const char* host, std::optional<std::uint16_t> port = std::nullopt) {
  return {host, port, false};
}

// A template with a resolver, one fakeip server, DNS rules and route rules to the selectors.
json dns_template() {
  return json::parse(R"({
    "dns": {
      "servers": [
        {"type": "udp", "tag": "local", "server": "223.5.5.5"},
        {"type": "fakeip", "tag": "fake", "inet4_range": "198.18.0.0/15"}
      ],
      "rules": [
        {"rule_set": "geosite-cn", "server": "local"},
        {"query_type": ["A", "AAAA"], "server": "fake"},
        {"rule_set": "geosite-ads", "action": "reject"}
      ]
    },
    "route": {
      "rules": [
        {"action": "sniff"},
        {"rule_set": ["geosite-proxy", "geoip-proxy"], "outbound": "selectorMain"},
        {"rule_set": "geosite-cn", "outbound": "direct"},
        {"rule_set": "geosite-media", "outbound": ["direct", "selectorMain"], "invert": false},
        {"rule_set": "geosite-other", "outbound": "selectorOther"},
        {"domain_suffix": ["example"], "outbound": "selectorMain"},
        "not a rule"
      ]
    }
  })");
}

}  // namespace

TEST(SecureDns, ParseTable) {
  const ParseCase cases[] = {
      {"dns.example", domain("dns.example")},
      {"  dns.example:853 ", domain("dns.example", 853)},
      {"dns.example:0853", domain("dns.example", 853)},
      {"dns.example:65535", domain("dns.example", 65535)},
      {"192.0.2.1:853", address("192.0.2.1", 853)},
      {"192.0.2.1", address("192.0.2.1")},
      {"[2001:db8::1]:853", address("2001:db8::1", 853)},
      {"[2001:db8::1]", address("2001:db8::1")},
      {"[2001:db8::1]:", address("2001:db8::1")},
      {"[ 2001:db8::1 ]:53", address("2001:db8::1", 53)},
      {"fe80::abcd", address("fe80::abcd")},
      {"2001:db8::", address("2001:db8::")},
      {"::", address("::")},
      // Text behind the bracket that is no port keeps the whole text as the host.
      {"[2001:db8::1]x", domain("[2001:db8::1]x")},
      {"[2001:db8::1]:85a", domain("[2001:db8::1]:85a")},
      {"[2001:db8::1", domain("[2001:db8::1")},
      {"dns.example:abc", domain("dns.example:abc")},
      {"dns.example:", domain("dns.example:")},
      {"999.1.1.1", domain("999.1.1.1")},
      {"", std::nullopt, "secureDns is empty"},
      {" \t ", std::nullopt, "secureDns is empty"},
      {"tls://dns.example", std::nullopt, "secureDns should be host or host:port, without URL scheme"},
      {"dns.example/://x", std::nullopt, "secureDns should be host or host:port, without URL scheme"},
      {"2001:db8::1", std::nullopt, kBracketMessage},
      {"::1", std::nullopt, kBracketMessage},
      {"2001:db8::53:853", std::nullopt, kBracketMessage},
      {"[]", std::nullopt, "secureDns server is empty"},
      {"[ ]:853", std::nullopt, "secureDns server is empty"},
      {":853", std::nullopt, "secureDns server is empty"},
      {"dns.example:0", std::nullopt, kPortMessage, json{{"port", "0"}}},
      {"dns.example:65536", std::nullopt, kPortMessage, json{{"port", "65536"}}},
      {"[::1]:000", std::nullopt, kPortMessage, json{{"port", "000"}}},
      {"dns.example:99999999999999999999", std::nullopt, kPortMessage, json{{"port", "99999999999999999999"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_secure_dns(c.text);
    if (c.target) {
      // Stops here on failure, because reading the parsed value below needs a successful result.
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(parsed->host, c.target->host);
      EXPECT_EQ(parsed->port, c.target->port);
      EXPECT_EQ(parsed->is_domain, c.target->is_domain);
    } else {
      ASSERT_FALSE(parsed) << parsed->host;
      // Compares code, message and details together, so an error without a port must also carry no
      // details.
      EXPECT_EQ(parsed.error(), core::make_app_error("SINGBOX_SECURE_DNS_INVALID", c.message, c.details));
    }
  }
}

TEST(SecureDns, NoSettingChangesNothing) {
  // The template holds an entry that is not a rule, which a real application drops, so even that
  // tidying must not happen without a setting.
  json config = dns_template();
  const json before = config;
  EXPECT_TRUE(apply_secure_dns(config, std::nullopt));
  EXPECT_EQ(config, before);
}

TEST(SecureDns, ServerGoesFirstAndReplacesAnEarlierOne) {
  struct Case {
    const char* setting;
    json servers;
    json expected_server;
  };
  // The resolver is second here on purpose: "dns_resolver" must be chosen over the earlier
  // "local".
  const json with_resolver = {{{"type", "udp"}, {"tag", "local"}}, {{"type", "udp"}, {"tag", "dns_resolver"}}};
  // The old dns_secure entry comes first, yet it must not become its own resolver; "local" is the
  // expected choice.
  const json secure_then_local = {{{"type", "tls"}, {"tag", "dns_secure"}, {"server", "old"}},
                                  {{"type", "udp"}, {"tag", "local"}}};
  const Case cases[] = {
      {"dns.example", with_resolver,
       {{"type", "tls"}, {"tag", "dns_secure"}, {"server", "dns.example"}, {"detour", "selectorMain"},
        {"tls", json::object()}, {"domain_resolver", "dns_resolver"}}},
      {"dns.example:853", secure_then_local,
       {{"type", "tls"}, {"tag", "dns_secure"}, {"server", "dns.example"}, {"detour", "selectorMain"},
        {"tls", json::object()}, {"server_port", 853}, {"domain_resolver", "local"}}},
      // An address needs no resolver, even where the template offers one.
      {"192.0.2.1:853", with_resolver,
       {{"type", "tls"}, {"tag", "dns_secure"}, {"server", "192.0.2.1"}, {"detour", "selectorMain"},
        {"tls", json::object()}, {"server_port", 853}}},
      {"[2001:db8::1]:853", json::array(),
       {{"type", "tls"}, {"tag", "dns_secure"}, {"server", "2001:db8::1"}, {"detour", "selectorMain"},
        {"tls", json::object()}, {"server_port", 853}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    json config = {{"dns", {{"servers", c.servers}}}};
    ASSERT_TRUE(apply_secure_dns(config, c.setting));
    const json& servers = config["dns"]["servers"];
    // Whole-object comparison also proves absence: no server_port without a port in the setting,
    // and no domain_resolver for an address.
    EXPECT_EQ(servers[0], c.expected_server);
    int secure = 0;
    // Adds one for each matching tag; a total of 1 shows that the old entry was replaced rather
    // than kept beside the new one.
    for (const auto& s : servers) secure += s.value("tag", "") == "dns_secure";
    EXPECT_EQ(secure, 1);
    // Starts as an array because a default json is null, which would not equal the empty list
    // expected when the template has no servers.
    json rest = json::array();
    for (const auto& s : c.servers) {
      if (s.value("tag", "") != "dns_secure") rest.push_back(s);
    }
    // Everything after the new server must be the original servers in their original order, minus
    // any earlier dns_secure.
    EXPECT_EQ(json(std::vector<json>(servers.begin() + 1, servers.end())), rest);
  }
}

TEST(SecureDns, DomainWithoutResolverFailsAndLeavesTheDocument) {
  // None of these offers a usable resolver: the secure server itself, servers with a missing or
  // blank tag, a "dns" that is no object, and an empty document. The third also has a selectorMain
  // route rule, so a half-applied change to the route would show.
  const json templates[] = {
      {{"dns", {{"servers", {{{"type", "tls"}, {"tag", "dns_secure"}}}}}}},
      {{"dns", {{"servers", {{{"type", "udp"}}, {{"type", "udp"}, {"tag", "  "}}}}}}},
      {{"dns", "not an object"}, {"route", {{"rules", {{{"rule_set", "x"}, {"outbound", "selectorMain"}}}}}}},
      json::object(),
  };
  for (const auto& t : templates) {
    SCOPED_TRACE(t.dump());
    json config = t;
    auto failed = apply_secure_dns(config, "dns.example");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              core::make_app_error("SINGBOX_SECURE_DNS_RESOLVER_MISSING",
                                   "secureDns is a domain but dns.domain_resolver is unavailable in template"));
    // The failure must come before any edit, so the caller can go on using the config.
    EXPECT_EQ(config, t);

    // The same templates work with an address, which shows that the missing resolver alone caused
    // the failure. For the third, the text under "dns" has to give way to an object.
    json by_address = t;
    EXPECT_TRUE(apply_secure_dns(by_address, "192.0.2.1"));
    EXPECT_EQ(by_address["dns"]["servers"][0]["server"], "192.0.2.1");
  }

  json config = dns_template();
  // A setting that doesn't parse must also fail without touching the config.
  ASSERT_FALSE(apply_secure_dns(config, "2001:db8::1"));
  EXPECT_EQ(config, dns_template());
}

TEST(SecureDns, RulesSendProxiedRuleSetsToTheSecureServer) {
  // Three rule sets qualify: geosite-proxy and geoip-proxy from one rule, and geosite-media
  // because its outbound list includes selectorMain. The sets sent to direct or selectorOther
  // don't, and the domain_suffix rule has no rule set to take.
  json config = dns_template();
  ASSERT_TRUE(apply_secure_dns(config, "dns.example"));

  // [fakeip, new secure rules in first-seen order, the others in their order]
  const json expected_dns_rules = json::parse(R"([
    {"query_type": ["A", "AAAA"], "server": "fake"},
    {"rule_set": "geosite-proxy", "server": "dns_secure"},
    {"rule_set": "geoip-proxy", "server": "dns_secure"},
    {"rule_set": "geosite-media", "server": "dns_secure"},
    {"rule_set": "geosite-cn", "server": "local"},
    {"rule_set": "geosite-ads", "action": "reject"}
  ])");
  EXPECT_EQ(config["dns"]["rules"], expected_dns_rules);

  // Each qualifying route rule gets a resolve rule right before it, because route rules are tried
  // in order and the name must be resolved before the outbound is picked. The inserted rule copies
  // the matching keys, including "invert", and drops "outbound". The text entry "not a rule" is
  // gone from the result.
  const json expected_route_rules = json::parse(R"([
    {"action": "sniff"},
    {"rule_set": ["geosite-proxy", "geoip-proxy"], "action": "resolve", "server": "dns_secure", "strategy": "prefer_ipv4"},
    {"rule_set": ["geosite-proxy", "geoip-proxy"], "outbound": "selectorMain"},
    {"rule_set": "geosite-cn", "outbound": "direct"},
    {"rule_set": "geosite-media", "invert": false, "action": "resolve", "server": "dns_secure", "strategy": "prefer_ipv4"},
    {"rule_set": "geosite-media", "outbound": ["direct", "selectorMain"], "invert": false},
    {"rule_set": "geosite-other", "outbound": "selectorOther"},
    {"domain_suffix": ["example"], "outbound": "selectorMain"}
  ])");
  EXPECT_EQ(config["route"]["rules"], expected_route_rules);
}

TEST(SecureDns, DnsRuleOrderAndExistingSecureRules) {
  // [other A, fakeip B, other C] plus one new secure rule S gives [B, S, A, C].
  json config = json::parse(R"({
    "dns": {"servers": [{"type": "udp", "tag": "local"}, {"type": "fakeip", "tag": "fake"}],
            "rules": [{"server": "local", "n": "A"}, {"server": "fake", "n": "B"}, {"n": "C"}]},
    "route": {"rules": [{"rule_set": "s", "outbound": "selectorMain"}]}
  })");
  // An address keeps resolver choice out of this test. C has no server at all and still counts as
  // an ordinary rule, so it stays behind A.
  ASSERT_TRUE(apply_secure_dns(config, "192.0.2.1"));
  EXPECT_EQ(config["dns"]["rules"], json::parse(R"([{"server":"fake","n":"B"},{"rule_set":"s","server":"dns_secure"},
                                                   {"server":"local","n":"A"},{"n":"C"}])"));

  // A rule already sending a proxied set to the secure server keeps its place at the head of its group.
  config = json::parse(R"({
    "dns": {"servers": [{"type": "udp", "tag": "local"}],
            "rules": [{"server": "local"}, {"rule_set": ["b"], "server": "dns_secure", "own": true}]},
    "route": {"rules": [{"rule_set": ["a", "b"], "outbound": "selectorMain"}]}
  })");
  ASSERT_TRUE(apply_secure_dns(config, "192.0.2.1"));
  // Set "b" is already covered, so its rule is kept whole, with its list form and "own" key, and
  // no second one is added. Only "a" needs a new rule, placed after the existing one and ahead of
  // the local rule.
  EXPECT_EQ(config["dns"]["rules"], json::parse(R"([{"rule_set":["b"],"server":"dns_secure","own":true},
                                                   {"rule_set":"a","server":"dns_secure"},{"server":"local"}])"));
}

TEST(SecureDns, RulesKeyOnlyWhereNeeded) {
  // Nothing to add and no rules: no "rules" key appears, and a route without rules gets an empty list.
  json config = {{"dns", {{"servers", {{{"type", "udp"}, {"tag", "local"}}}}}}, {"route", {{"final", "direct"}}}};
  ASSERT_TRUE(apply_secure_dns(config, "192.0.2.1"));
  // Tested with contains because operator[] on a non-const json would insert the missing key.
  EXPECT_FALSE(config["dns"].contains("rules"));
  EXPECT_EQ(config["route"], json({{"final", "direct"}, {"rules", json::array()}}));

  // "rules" that is not an array is left as it was when nothing is added.
  config = {{"dns", {{"rules", "odd"}}}};
  ASSERT_TRUE(apply_secure_dns(config, "192.0.2.1"));
  EXPECT_EQ(config["dns"]["rules"], "odd");
  // An absent route stays absent; the empty rule list above is added only to a route that exists.
  EXPECT_FALSE(config.contains("route"));

  // A missing "dns" is created.
  config = json::object();
  ASSERT_TRUE(apply_secure_dns(config, "192.0.2.1"));
  EXPECT_EQ(config["dns"]["servers"].size(), 1u);
}
