/*
 * Checks how apply_inbound_rules rewrites a configuration for its two modes, system proxy (true)
 * and TUN (false). The first removes tun inbounds and completes a mixed one without touching the
 * route; the second completes a tun inbound and switches on interface detection in the route.
 * Usable values from the template survive, while missing or unusable ones give way to defaults.
 * The two helpers take their configuration by value and return the changed copy, which the tests
 * then compare as JSON.
 */
#include <gtest/gtest.h>

#include "singbox/inbound.hpp"

using nlohmann::json;
using namespace taloma::singbox;

namespace {

json system_proxy(json config) {
  apply_inbound_rules(config, true);
  return config;
}
json tun(json config) {
  apply_inbound_rules(config, false);
  return config;
}

}  // namespace

TEST(Inbound, SystemProxyLeavesOneMixedInboundAndTheRoute) {
  const json route = {{"rules", json::array()}, {"final", "selectorMain"}};
  json config = {{"inbounds", json::parse(R"([{"type": "tun", "tag": "tun-in"}, " TUN ", {"type": " TUN "},
                                              {"type": "Mixed", "listen_port": "7890"}])")},
                 {"route", route}};
  config = system_proxy(config);
  // Both tun objects and the bare text " TUN " are gone, so the type is matched trimmed and
  // without regard to case. "Mixed" is rewritten in lower case, and the port given as the text
  // "7890" is replaced by 2080, not converted.
  EXPECT_EQ(config["inbounds"], json::parse(R"([{"listen": "127.0.0.1", "listen_port": 2080,
      "set_system_proxy": true, "tag": "mixed-in", "type": "mixed"}])"));
  EXPECT_EQ(config["route"], route);

  // No mixed inbound yet: one goes in front of the others.
  config = system_proxy({{"inbounds", {{{"type", "socks"}, {"tag", "s"}}}}});
  EXPECT_EQ(config["inbounds"][0]["type"], "mixed");
  EXPECT_EQ(config["inbounds"][1]["tag"], "s");
  EXPECT_FALSE(config.contains("route"));
}

TEST(Inbound, SystemProxyKeepsWhatTheTemplateChose) {
  struct Case {
    const char* name;
    json field;  // laid over {"type": "mixed"}
    const char* key;
    json expected;
  };
  // Port 0 is a valid choice and stays, whereas 7890.5 is not cut to 7890 but falls back to 2080.
  // set_system_proxy is the exception to keeping the template's value: even a proper false becomes
  // true.
  const Case cases[] = {
      {"port 0", {{"listen_port", 0}}, "listen_port", 0},
      {"port 7890", {{"listen_port", 7890}}, "listen_port", 7890},
      {"negative port", {{"listen_port", -1}}, "listen_port", 2080},
      {"fractional port", {{"listen_port", 7890.5}}, "listen_port", 2080},
      {"port as text", {{"listen_port", "7890"}}, "listen_port", 2080},
      {"no port", json::object(), "listen_port", 2080},
      {"listen everywhere", {{"listen", "0.0.0.0"}}, "listen", "0.0.0.0"},
      {"blank listen", {{"listen", "  "}}, "listen", "127.0.0.1"},
      {"listen as a number", {{"listen", 1}}, "listen", "127.0.0.1"},
      {"own tag", {{"tag", "in"}}, "tag", "in"},
      {"system proxy always set", {{"set_system_proxy", false}}, "set_system_proxy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json inbound = {{"type", "mixed"}};
    inbound.update(c.field);
    json config = system_proxy({{"inbounds", {inbound}}});
    ASSERT_EQ(config["inbounds"].size(), 1u);
    EXPECT_EQ(config["inbounds"][0][c.key], c.expected);
  }
}

TEST(Inbound, TunFillsDefaultsAndDetectsTheInterface) {
  // A route that is no object cannot take the flag, so it is replaced by a new object. In the
  // second half the existing "final" stays beside the flag.
  json config = tun({{"route", "not an object"}});
  EXPECT_EQ(config["inbounds"], json::parse(R"([{"address": ["172.18.0.1/30"], "auto_route": true,
      "stack": "system", "strict_route": true, "tag": "tun-in", "type": "tun"}])"));
  EXPECT_EQ(config["route"], json({{"auto_detect_interface", true}}));

  config = tun({{"inbounds", {{{"type", "mixed"}}}}, {"route", {{"final", "direct"}}}});
  EXPECT_EQ(config["inbounds"][0]["type"], "tun");
  EXPECT_EQ(config["inbounds"][1], json({{"type", "mixed"}}));  // other inbounds stay in TUN mode
  EXPECT_EQ(config["route"], json({{"auto_detect_interface", true}, {"final", "direct"}}));
}

TEST(Inbound, TunKeepsTheTemplatesChoices) {
  struct Case {
    const char* name;
    json inbound;
    json expected;  // laid over the defaults
  };
  const json defaults = {{"address", {"172.18.0.1/30"}}, {"auto_route", true}, {"stack", "system"},
                         {"strict_route", true},         {"tag", "tun-in"},    {"type", "tun"}};
  // An empty object means that the result equals the defaults exactly. A strict_route of 0 is not
  // read as false but replaced by true, and " TUN " comes back as "tun".
  const Case cases[] = {
      {"own choices kept",
       {{"type", " TUN "}, {"auto_route", false}, {"strict_route", false}, {"stack", "gvisor"}, {"address", {"10.0.0.1/30"}}},
       {{"auto_route", false}, {"strict_route", false}, {"stack", "gvisor"}, {"address", {"10.0.0.1/30"}}}},
      {"a non-boolean route flag is replaced", {{"type", "tun"}, {"auto_route", "no"}, {"strict_route", 0}}, json::object()},
      {"empty address list", {{"type", "tun"}, {"address", json::array()}}, json::object()},
      {"address as a text", {{"type", "tun"}, {"address", "10.0.0.1/30"}}, json::object()},
      {"blank stack and tag", {{"type", "tun"}, {"stack", " "}, {"tag", ""}}, json::object()},
      {"own tag", {{"type", "tun"}, {"tag", "utun"}}, {{"tag", "utun"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json expected = defaults;
    // update replaces a whole value per key, so an own address list stands alone and is not joined
    // with the default one.
    expected.update(c.expected);
    json config = tun({{"inbounds", {c.inbound}}});
    ASSERT_EQ(config["inbounds"].size(), 1u);
    EXPECT_EQ(config["inbounds"][0], expected);
  }
}

TEST(Inbound, HasInboundTypeIgnoresCaseButDoesNotTrim) {
  // Neither the bare text "tun" nor the padded " tun " counts here, although apply_inbound_rules
  // recognises a padded type.
  const json config = {{"inbounds", {"tun", {{"type", "MIXED"}}, {{"type", " tun "}}}}};
  EXPECT_TRUE(config_has_inbound_type(config, "mixed"));
  EXPECT_FALSE(config_has_inbound_type(config, "tun"));
  EXPECT_FALSE(config_has_inbound_type({{"inbounds", {{"type", "tun"}}}}, "tun"));  // an object, not an array
}
