/*
 * Checks how a session, the user's settings and selection and a region template are rendered into
 * the engine's JSON configuration. The helpers build small sessions and templates, render them and
 * parse the resulting text again, so the tests can look up outbounds by tag and compare whole JSON
 * values. The tests go through the product lookup, the choice of node, the selectors, DNS, IPv6
 * and the control API, then compare one complete text byte for byte. Several tests rely on package
 * order and sorted order being different, which is why nodes are often listed out of alphabetical
 * order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "core/log.hpp"
#include "node_outbound/outbound.hpp"
#include "selection/selection.hpp"
#include "selection/settings.hpp"
#include "singbox/config.hpp"

using nlohmann::json;
using namespace taloma;
using namespace taloma::singbox;
using node_outbound::find_product_by_sid;
using selection::ModeKey;

namespace {

// A node with enough fields to be built. Its address is a name and not an IP, so the outbound
// needs a resolver, which the DNS tests use.
json socks(const char* id, const char* country = "JP") {
  return {{"id", id}, {"type", "socks"}, {"address", "srv.example"}, {"client_port", 1080}, {"country", country}};
}

// Wraps the nodes in a single package. The extra pair of braces makes "packages" an array of one
// object; with one pair fewer it would be an object.
json session_of(json nodes, json sid = 7) {
  return {{"packages", {{{"sid", sid}, {"uuid", "cred"}, {"node", std::move(nodes)}}}}};
}

// Leaves the product's sid unset, so the lookup takes the first package with nodes.
selection::UserSelection pick(ModeKey mode, std::optional<std::string> node = std::nullopt) {
  return {mode, std::move(node), std::nullopt};
}

// Groups and selectors as region templates define them.
json full_template() {
  return json::parse(R"({
    "log": {"level": "info"},
    "dns": {"servers": [{"type": "udp", "tag": "dns_resolver", "server": "223.5.5.5"}]},
    "outbounds": [
      {"type": "direct", "tag": "direct"},
      {"type": "block", "tag": "block"},
      {"type": "urltest", "tag": "auto", "outbounds": []},
      {"type": "selector", "tag": "selectorMain", "outbounds": ["auto", "direct"]},
      {"type": "selector", "tag": "selectorOther", "outbounds": ["selectorMain", "direct"]},
      {"type": "selector", "tag": "selectorAD", "outbounds": ["direct", "block"]},
      {"type": "selector", "tag": "selectorPrivacy", "outbounds": ["direct", "block"]}
    ],
    "route": {"final": "selectorOther"}
  })");
}

// The smallest template: without "auto" and without selectors, so a test sees what the renderer
// adds by itself.
json only_direct_and_block() {
  return {{"outbounds", {{{"type", "direct"}, {"tag", "direct"}}, {{"type", "block"}, {"tag", "block"}}}}};
}

struct Rendered {
  RenderedSingboxConfig meta;
  json doc;
};

// Renders and expects success. The result has two layers: the outer one holds an error, and an
// empty inner one means that no product was found. Either marks the test as failed and returns an
// empty value, as a helper with a result cannot use ASSERT.
Rendered render(const json& session, const selection::UserSettings& settings, const selection::UserSelection& sel,
                json tmpl, const RenderOptions& options = {}) {
  auto out = render_singbox_config(session, settings, sel, std::move(tmpl), options);
  if (!out) ADD_FAILURE() << core::debug_string(out.error());
  if (!out || !*out) {
    ADD_FAILURE() << "no product";
    return {};
  }
  // The text is parsed before the next line moves the result that owns it.
  json doc = json::parse((*out)->config_text);
  return {std::move(**out), std::move(doc)};
}

Rendered render(const json& session, const selection::UserSelection& sel, json tmpl) {
  return render(session, selection::default_user_settings(), sel, std::move(tmpl));
}

// Finds the first outbound with this tag, or null. The pointer leads into `doc`, which must
// outlive it.
const json* outbound(const json& doc, std::string_view tag) {
  for (const auto& o : doc["outbounds"]) {
    if (o.value("tag", "") == tag) return &o;
  }
  return nullptr;
}

std::vector<std::string> tags(const json& doc) {
  std::vector<std::string> out;
  for (const auto& o : doc["outbounds"]) out.push_back(o.value("tag", ""));
  return out;
}

}  // namespace

// A match by sid wins even without nodes: sid 1 finds index 1. The text "42" equals the number 42,
// so sid 42 finds index 2 before index 4. An unknown sid such as 99 falls back like a missing one
// to the first package with nodes, index 2.
TEST(ProductLookup, FindsBySidElseTheFirstPackageWithNodes) {
  const json packages = json::parse(R"([
    "junk", {"sid": 1, "node": []}, {"sid": "42", "node": [{}]}, {"sid": 3, "node": [{}]}, {"sid": 42, "node": [{}]}
  ])");
  struct Case {
    std::optional<std::int64_t> sid;
    std::optional<std::size_t> index;
  };
  const Case cases[] = {{42, 2}, {3, 3}, {1, 1}, {99, 2}, {std::nullopt, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid ? std::to_string(*c.sid) : "none");
    const json* found = find_product_by_sid(packages, c.sid);
    ASSERT_NE(found, nullptr);
    // Compares addresses: the result must be the element of the given array and not a copy.
    EXPECT_EQ(found, &packages[*c.index]);
  }
  EXPECT_EQ(find_product_by_sid(json::array(), 1), nullptr);
  // "node" must be an array to count as nodes, and entries that are no objects are passed over.
  EXPECT_EQ(find_product_by_sid(json::parse(R"([{"node": {}}, {"node": "x"}, [1]])"), std::nullopt), nullptr);
  EXPECT_EQ(find_product_by_sid(json::object(), 1), nullptr);
}

TEST(Render, NoProductIsNoErrorAndABadRootIsOne) {
  const json sessions[] = {
      json::array(),
      json::object(),
      {{"packages", json::object()}},
      {{"packages", json::array()}},
      {{"packages", {{{"sid", 1}, {"node", json::array()}}}}},
  };
  for (const auto& s : sessions) {
    SCOPED_TRACE(s.dump());
    // The template here is an array, which is a bad root, yet no error comes: the product is
    // looked up before the template is checked.
    auto out = render_singbox_config(s, {}, pick(ModeKey::Smart), json::array(), {});
    ASSERT_TRUE(out);
    EXPECT_FALSE(*out);
  }

  // The session now has a node, so the render gets as far as the root check.
  for (const json& root : {json::array(), json("x"), json(nullptr)}) {
    auto out = render_singbox_config(session_of({socks("a")}), {}, pick(ModeKey::Smart), root, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), core::make_app_error("SINGBOX_TEMPLATE_INVALID", "Template root must be a JSON object"));
  }
}

// With no node left the engine would refuse the empty "auto" group, and "direct" selectors would
// carry the traffic unprotected: the render fails, naming why.
TEST(Render, NoUsableNodeIsAnErrorNamingTheCause) {
  auto settings_in = [](selection::UsageRegion region, bool local) {
    auto s = selection::default_user_settings();
    s.usageRegion = region;
    s.localNodesEnabled = local;
    return s;
  };
  const json wireguard = {{"id", "wg"}, {"type", "wireguard"}, {"address", "a"}, {"client_port", 1}};
  struct Case {
    const char* name;
    json session;
    selection::UserSettings settings;
    std::optional<std::int64_t> sid;
    const char* cause;
    json details;
  };
  const auto other = selection::UsageRegion::Other;
  const auto russia = selection::UsageRegion::Russia;
  // The cause depends on the counts. "Every node is in the usage region" needs all of them there,
  // as with 2 of 2; with 1 of 2 the foreign node failed for another reason, and that one is named.
  // Countries match whatever their case, so "ru" counts as Russia. The ids "direct" and "auto" are
  // reserved and give no usable node.
  const Case cases[] = {
      {"unsupported types only", session_of({wireguard, {{"id", "ss"}, {"type", "ss"}}}), settings_in(other, false),
       std::nullopt, "every node is of an unsupported type, incomplete or a duplicate",
       {{"inUsageRegion", 0}, {"nodes", 2}}},
      {"reserved ids only", session_of({socks("direct"), socks("auto")}), settings_in(other, false), std::nullopt,
       "every node is of an unsupported type, incomplete or a duplicate", {{"inUsageRegion", 0}, {"nodes", 2}}},
      {"every node local with local nodes off", session_of({socks("ru1", "RU"), socks("ru2", "ru")}),
       settings_in(russia, false), std::nullopt, "every node is in the usage region and local nodes are off",
       {{"inUsageRegion", 2}, {"nodes", 2}}},
      {"the foreign nodes unsupported", session_of({socks("ru1", "RU"), wireguard}), settings_in(russia, false),
       std::nullopt, "every node is of an unsupported type, incomplete or a duplicate",
       {{"inUsageRegion", 1}, {"nodes", 2}}},
      {"a product chosen by its sid without nodes", session_of(json::array(), 1), settings_in(other, false), 1,
       "it has no nodes", {{"inUsageRegion", 0}, {"nodes", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sid matters for the last case: without one, a package with no nodes is passed over and
    // the result is "no product" instead of this error.
    auto out = render_singbox_config(c.session, c.settings, {ModeKey::Split, std::nullopt, c.sid}, full_template(), {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), core::make_app_error("SINGBOX_CONFIG_NOT_FOUND",
                                                std::string("No node of the selected product can be used: ") + c.cause,
                                                c.details));
  }
  // Local nodes on: the same product renders.
  EXPECT_TRUE(render(session_of({socks("ru1", "RU")}), settings_in(russia, true), pick(ModeKey::Split), full_template()).doc.is_object());
}

TEST(Render, ChosenNode) {
  // "zz" comes first in the package and "aa" first when sorted, so falling back to "zz" shows that
  // package order decides.
  const json nodes = {socks("zz"), socks("hk1", "HK"), socks("cn1", "CN"), socks("aa")};
  struct Case {
    const char* name;
    std::optional<std::string> wanted;
    bool local_nodes;
    std::optional<std::string> chosen;
  };
  // An id that is blank, unknown or filtered out is no error: the first remaining node takes its
  // place. "cn1" drops out when local nodes are off because the default settings place the user in
  // its region.
  const Case cases[] = {
      {"trimmed id", " hk1 ", true, "hk1"},
      {"local node shown", "cn1", true, "cn1"},
      {"local node filtered out: first in package order", "cn1", false, "zz"},
      {"unknown id", "nope", true, "zz"},
      {"blank id", "  ", true, "zz"},
      {"no id", std::nullopt, true, "zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = selection::default_user_settings();
    settings.localNodesEnabled = c.local_nodes;
    auto out = render(session_of(nodes), settings, pick(ModeKey::Global, c.wanted), full_template());
    EXPECT_EQ(out.meta.node_id, c.chosen);
    EXPECT_EQ((*outbound(out.doc, "selectorMain"))["default"], *c.chosen);
  }
  // The first node that has an id, whether or not it can be built.
  json no_id = socks("x");
  // A node without an id cannot be chosen, so the choice moves on to the second one.
  no_id.erase("id");
  json unbuildable = {{"id", "wg"}, {"type", "wireguard"}};
  auto out = render(session_of({no_id, unbuildable, socks("b")}), pick(ModeKey::Split), full_template());
  // The choice and the building of outbounds are separate: "wg" is reported as the chosen node
  // although it has no outbound, and the selector then falls back to "direct".
  EXPECT_EQ(out.meta.node_id, "wg");
  EXPECT_EQ((*outbound(out.doc, "selectorMain"))["default"], "direct");
}

TEST(Render, NodeOutboundsSortedAfterTheTemplatesAndSkippedNodesWarned) {
  // Must exist before the render, as it captures the records written while it lives.
  log::CaptureSink logs;
  json no_type = {{"id", "nt"}};
  json wireguard = {{"id", "jp9"}, {"type", "wireguard"}};
  RenderOptions options;
  options.control_api_secret = "s3cr3t-value";
  auto out = render(session_of({socks("b"), wireguard, socks("a"), no_type, socks("c")}),
                    selection::default_user_settings(), pick(ModeKey::Smart), full_template(), options);
  // The template's seven outbounds keep their order, and the nodes given as b, a, c follow sorted
  // by id. The empty "auto" group gets the same sorted tags.
  EXPECT_EQ(tags(out.doc), (std::vector<std::string>{"direct", "block", "auto", "selectorMain", "selectorOther",
                                                     "selectorAD", "selectorPrivacy", "a", "b", "c"}));
  EXPECT_EQ((*outbound(out.doc, "auto"))["outbounds"], json({"a", "b", "c"}));

  auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  const std::string prefix = "[sing-box] Skipped node with unsupported or incomplete config: ";
  // Some(...) and None tell a field that is present from one that is missing, so a node without a
  // type can be recognised in the log.
  EXPECT_EQ(records[0].text, prefix + "id=Some(\"jp9\") type=Some(\"wireguard\")");
  EXPECT_EQ(records[1].text, prefix + "id=Some(\"nt\") type=None");
  for (const auto& r : records) {
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.target, "taloma_wevra_lib::singbox::config");
  }
  EXPECT_FALSE(logs.any_text_contains("s3cr3t-value"));

  // Equal ids keep their filtered order; a node without an id comes first.
  std::vector<json> nodes = {{{"id", "b"}, {"n", 1}}, {{"n", 2}}, {{"id", "a"}}, {{"id", "b"}, {"n", 3}}};
  // The sort must be stable: the comparison sees equal ids as equal, and only stability keeps the
  // "b" with n 1 ahead of the one with n 3.
  std::stable_sort(nodes.begin(), nodes.end(), compare_node_ids);
  EXPECT_EQ(json(nodes), json::parse(R"([{"n":2},{"id":"a"},{"id":"b","n":1},{"id":"b","n":3}])"));
}

TEST(Render, SelectorDefaultsFollowTheMode) {
  json with_auto = full_template();
  json without_auto = full_template();
  // Index 2 is the "auto" group in full_template(), so a change of order there breaks the cases
  // without it.
  without_auto["outbounds"].erase(2);
  struct Case {
    const char* name;
    ModeKey mode;
    std::optional<std::string> wanted;
    const json* tmpl;
    const char* main;
    const char* other;
  };
  // The mode names a wanted tag for the main and the other selector, and a tag that has no
  // outbound is replaced by "direct". Split sends the chosen node to the main selector only,
  // Global to both. "wg" is chosen but not built, so both modes end at "direct" with it.
  const Case cases[] = {
      {"direct", ModeKey::Direct, "b", &with_auto, "direct", "direct"},
      {"split", ModeKey::Split, "b", &with_auto, "b", "direct"},
      {"split, chosen node not built", ModeKey::Split, "wg", &with_auto, "direct", "direct"},
      {"smart", ModeKey::Smart, "b", &with_auto, "auto", "direct"},
      {"smart without auto", ModeKey::Smart, "b", &without_auto, "direct", "direct"},
      {"global", ModeKey::Global, "b", &with_auto, "b", "b"},
      {"global, chosen node not built", ModeKey::Global, "wg", &with_auto, "direct", "direct"},
  };
  const json session = session_of({socks("a"), socks("b"), {{"id", "wg"}, {"type", "wireguard"}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = render(session, pick(c.mode, c.wanted), *c.tmpl);
    // The reported node is the one asked for, even where the mode does not use it or it could not
    // be built.
    EXPECT_EQ(out.meta.node_id, c.wanted);
    EXPECT_EQ((*outbound(out.doc, "selectorMain"))["default"], c.main);
    EXPECT_EQ((*outbound(out.doc, "selectorOther"))["default"], c.other);
    EXPECT_EQ((*outbound(out.doc, "selectorAD"))["default"], "direct");
    EXPECT_EQ((*outbound(out.doc, "selectorPrivacy"))["default"], "direct");
  }

  auto settings = selection::default_user_settings();
  // The two protections are separate switches: the first changes "selectorAD" alone, and
  // "selectorPrivacy" follows its own setting further down.
  settings.adBlockPrimaryEnabled = true;
  auto out = render(session, settings, pick(ModeKey::Smart), full_template());
  EXPECT_EQ((*outbound(out.doc, "selectorAD"))["default"], "block");
  EXPECT_EQ((*outbound(out.doc, "selectorPrivacy"))["default"], "direct");
  EXPECT_EQ(out.meta.ad_block, "on");
  EXPECT_EQ(out.meta.privacy, "off");
  settings.privacyProtectionEnabled = true;
  out = render(session, settings, pick(ModeKey::Smart), full_template());
  EXPECT_EQ((*outbound(out.doc, "selectorPrivacy"))["default"], "block");
}

TEST(Render, SelectorDefaultsWithoutATagList) {
  // The running engine's selectors are set without a tag list: the chosen node is taken as it is.
  const std::string tags_list[] = {"direct", "a"};
  struct Case {
    ModeKey mode;
    std::optional<std::span<const std::string>> tags;
    std::optional<std::string_view> chosen;
    const char* main;
    const char* other;
  };
  // No tag list and an empty one mean different things. Without a list nothing is checked, so "zz"
  // and "auto" are taken as they are; an empty list says that no tag exists, so Smart ends at
  // "direct".
  const Case cases[] = {
      {ModeKey::Global, std::nullopt, "zz", "zz", "zz"},
      {ModeKey::Global, std::span<const std::string>(tags_list), "zz", "direct", "direct"},
      {ModeKey::Global, std::span<const std::string>(tags_list), "a", "a", "a"},
      {ModeKey::Split, std::nullopt, std::nullopt, "direct", "direct"},
      {ModeKey::Smart, std::nullopt, std::nullopt, "auto", "direct"},
      {ModeKey::Smart, std::span<const std::string>(), std::nullopt, "direct", "direct"},
  };
  for (const auto& c : cases) {
    // The last two arguments are ad blocking, on here, and privacy, off here. The result has a
    // fixed order, which the indexes below rely on.
    auto d = selector_defaults_for_mode(c.mode, c.chosen, c.tags, true, false);
    EXPECT_EQ(d[0], (SelectorDefault{"selectorMain", c.main}));
    EXPECT_EQ(d[1], (SelectorDefault{"selectorOther", c.other}));
    EXPECT_EQ(d[2], (SelectorDefault{"selectorAD", "block"}));
    EXPECT_EQ(d[3], (SelectorDefault{"selectorPrivacy", "direct"}));
  }
}

TEST(Render, SelectorMembers) {
  // The package order is b, a and the sorted order a, b. Members are listed sorted, while the
  // default node follows package order.
  const json session = session_of({socks("b"), socks("a")});
  auto with_main = [](json members) {
    json t = only_direct_and_block();
    t["outbounds"].push_back({{"type", "selector"}, {"tag", "selectorMain"}, {"outbounds", std::move(members)}});
    return t;
  };
  struct Case {
    const char* name;
    json tmpl;
    json main_members;
  };
  // For the template list "direct", "direct", 5, " " the number and the blank are dropped and both
  // "direct" entries stay. Then come the node tags a and b, and last "auto", the one fixed name
  // still missing.
  const Case cases[] = {
      {"auto and direct first", with_main({"auto", "direct"}), {"auto", "direct", "a", "b"}},
      // The node tags go in before the fixed names are added.
      {"empty", with_main(json::array()), {"a", "b", "auto", "direct"}},
      {"template duplicates kept", with_main({"direct", "direct", 5, " "}), {"direct", "direct", "a", "b", "auto"}},
      // A node tag the template lists already keeps its place and is not listed twice.
      {"a node tag listed already", with_main({"b", "direct"}), {"b", "direct", "a", "auto"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = render(session, pick(ModeKey::Split), c.tmpl);
    EXPECT_EQ((*outbound(out.doc, "selectorMain"))["outbounds"], c.main_members);
    EXPECT_EQ((*outbound(out.doc, "selectorMain"))["default"], "b");  // first in package order
  }

  // The chosen node is among the node tags of both selectors already: never listed twice.
  auto global = render(session, pick(ModeKey::Global, "b"), full_template());
  EXPECT_EQ((*outbound(global.doc, "selectorMain"))["outbounds"], json({"auto", "direct", "a", "b"}));
  // Here "auto" is added before the node tags, whereas a "selectorMain" that starts empty gets the
  // node tags first.
  EXPECT_EQ((*outbound(global.doc, "selectorOther"))["outbounds"], json({"selectorMain", "direct", "auto", "a", "b"}));
  EXPECT_EQ((*outbound(global.doc, "auto"))["outbounds"], json({"a", "b"}));
  EXPECT_EQ((*outbound(global.doc, "selectorOther"))["default"], "b");

  // No selectors at all: all four appended after the node outbounds.
  auto out = render(session, pick(ModeKey::Smart), only_direct_and_block());
  // Selectors that are missing are created in a fixed order, which puts "selectorMain" at index 4,
  // after two template outbounds and two nodes.
  EXPECT_EQ(tags(out.doc), (std::vector<std::string>{"direct", "block", "a", "b", "selectorMain", "selectorOther",
                                                     "selectorAD", "selectorPrivacy"}));
  // Smart wants "auto" as the default, but this template has no such outbound, so the default is
  // "direct".
  EXPECT_EQ(out.doc["outbounds"][4],
            json({{"tag", "selectorMain"}, {"type", "selector"}, {"outbounds", {"auto", "direct", "a", "b"}},
                  {"default", "direct"}}));
  EXPECT_EQ((*outbound(out.doc, "selectorOther"))["outbounds"], json({"selectorMain", "auto", "direct", "a", "b"}));
  EXPECT_EQ((*outbound(out.doc, "selectorAD"))["outbounds"], json({"direct", "block"}));
  EXPECT_EQ((*outbound(out.doc, "selectorPrivacy")), json({{"tag", "selectorPrivacy"}, {"type", "selector"},
                                                            {"outbounds", {"direct", "block"}}, {"default", "direct"}}));

  // Neither "selectorMain" nor "auto": the node tags go to "node-select".
  json t = only_direct_and_block();
  t["outbounds"].push_back({{"type", "selector"}, {"tag", "node-select"}, {"outbounds", {"direct"}}});
  out = render(session, pick(ModeKey::Split), t);
  EXPECT_EQ((*outbound(out.doc, "node-select"))["outbounds"], json({"direct", "a", "b"}));
  // The selector that the renderer adds itself gets the node tags as well, whether or not
  // "node-select" has taken them.
  EXPECT_EQ((*outbound(out.doc, "selectorMain"))["outbounds"], json({"auto", "direct", "a", "b"}));
  // With "auto" present, "node-select" is left alone.
  t["outbounds"].push_back({{"type", "urltest"}, {"tag", "auto"}, {"outbounds", json::array()}});
  // The helper takes the template by value, so `t` is unchanged by the render before and can be
  // extended step by step.
  out = render(session, pick(ModeKey::Split), t);
  EXPECT_EQ((*outbound(out.doc, "node-select"))["outbounds"], json({"direct"}));
  EXPECT_EQ((*outbound(out.doc, "auto"))["outbounds"], json({"a", "b"}));

  // An existing selector's type is not the renderer's business.
  t = with_main({"auto"});
  // back() is the selector that with_main() has just appended.
  t["outbounds"].back()["type"] = "urltest";
  out = render(session, pick(ModeKey::Split), t);
  EXPECT_EQ((*outbound(out.doc, "selectorMain"))["type"], "urltest");
}

TEST(Render, ResolverTagAndDnsServers) {
  // A node given by name resolves through the first tagged UDP server.
  const json session = session_of({socks("a")});
  struct Case {
    const char* name;
    json dns;
    std::optional<std::string> resolver;
    json servers;
  };
  const json udp_untagged = {{"type", "UDP"}, {"server", "1.1.1.1"}};
  const json udp_tagged = {{"type", " udp "}, {"tag", "dns_resolver"}};
  const json tls_tagged = {{"type", "tls"}, {"tag", "t"}};
  // A resolver needs both the UDP type, with blanks around it ignored, and a tag to be referred to
  // by. Entries that are no objects are dropped only if at least one object stays: from 1, udp,
  // "x" the UDP server remains, while the list 1, "x" is kept as it is.
  const Case cases[] = {
      {"untagged udp passed over", {{"servers", {udp_untagged, udp_tagged}}}, "dns_resolver", {udp_untagged, udp_tagged}},
      {"tls is no resolver", {{"servers", {tls_tagged}}}, std::nullopt, {tls_tagged}},
      {"non-objects dropped", {{"servers", {1, udp_tagged, "x"}}}, "dns_resolver", {udp_tagged}},
      {"only non-objects left alone", {{"servers", {1, "x"}}}, std::nullopt, {1, "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json t = full_template();
    t["dns"] = c.dns;
    auto out = render(session, pick(ModeKey::Smart), t);
    const json& node = *outbound(out.doc, "a");
    if (c.resolver) {
      EXPECT_EQ(node["domain_resolver"], *c.resolver);
    } else {
      // Without a resolver the field is left out and not written as null.
      EXPECT_FALSE(node.contains("domain_resolver"));
    }
    EXPECT_EQ(out.doc["dns"]["servers"], c.servers);
  }
  json t = full_template();
  // A "dns" that is not an object passes through unchanged and does not fail the render.
  t["dns"] = "off";
  EXPECT_EQ(render(session, pick(ModeKey::Smart), t).doc["dns"], "off");
}

TEST(Render, SecureDnsRunsOnTheReducedServersAndItsErrorsEndTheRender) {
  auto settings = selection::default_user_settings();
  json t = full_template();
  // The 7 is there to be dropped before secure DNS is applied: two servers at the end are the
  // local one and the secure one, where three would mean that the number was still in.
  t["dns"]["servers"] = {7, {{"type", "udp"}, {"tag", "local"}}};
  t["route"]["rules"] = {{{"rule_set", "proxy"}, {"outbound", "selectorMain"}}};

  settings.secureDns = " dns.example:853 ";
  auto out = render(session_of({socks("a")}), settings, pick(ModeKey::Smart), t);
  // The secure server is put first and is itself given by name, so it needs the template's tagged
  // UDP server to look that name up. The port comes from the trimmed setting, dns.example:853.
  EXPECT_EQ(out.doc["dns"]["servers"][0]["domain_resolver"], "local");
  EXPECT_EQ(out.doc["dns"]["servers"][0]["server_port"], 853);
  EXPECT_EQ(out.doc["dns"]["servers"].size(), 2u);
  // The template's rule has no action, so "resolve" at index 0 comes from the secure DNS step.
  EXPECT_EQ(out.doc["route"]["rules"][0]["action"], "resolve");

  // Blanks count as no setting. The server list is still reduced, so the 7 is gone here too.
  settings.secureDns = "   ";
  out = render(session_of({socks("a")}), settings, pick(ModeKey::Smart), t);
  EXPECT_EQ(out.doc["dns"]["servers"], json::array({{{"type", "udp"}, {"tag", "local"}}}));

  settings.secureDns = "::1";
  auto failed = render_singbox_config(session_of({socks("a")}), settings, pick(ModeKey::Smart), t, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "SINGBOX_SECURE_DNS_INVALID");
  // The address is valid this time, but with no server in the template nothing could resolve the
  // name, which is an error of its own.
  settings.secureDns = "dns.example";
  t["dns"]["servers"] = json::array();
  failed = render_singbox_config(session_of({socks("a")}), settings, pick(ModeKey::Smart), t, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "SINGBOX_SECURE_DNS_RESOLVER_MISSING");
}

TEST(Render, Ipv6StrippedOnlyWhenUnavailable) {
  json t = full_template();
  t["inbounds"] = json::parse(R"([
    {"type": "tun", "address": ["172.18.0.1/30", "fdfe:dcba:9876::1/126", 5]},
    {"type": "mixed", "address": ["fdfe::1/64"]}
  ])");
  t["dns"] = json::parse(R"({
    "fakeip": {"enabled": true, "inet4_range": "198.18.0.0/15", "inet6_range": "fc00::/18"},
    "servers": [
      {"type": "fakeip", "tag": "fake", "inet4_range": "198.18.0.0/15", "inet6_range": "fc00::/18"},
      {"type": "FakeIP", "tag": "other", "inet6_range": "fc00::/18"}
    ]
  })");
  RenderOptions options;
  options.ipv6_available = false;
  auto out = render(session_of({socks("a")}), selection::default_user_settings(), pick(ModeKey::Smart), t, options);
  // Only the IPv6 text goes: the IPv4 address and the 5, which is no address at all, stay in
  // place.
  EXPECT_EQ(out.doc["inbounds"][0]["address"], json::parse(R"(["172.18.0.1/30", 5])"));
  // The stripping is limited to the "tun" inbound, so the mixed one keeps its IPv6 address.
  EXPECT_EQ(out.doc["inbounds"][1]["address"], json({"fdfe::1/64"}));
  EXPECT_EQ(out.doc["dns"]["fakeip"], json::parse(R"({"enabled": true, "inet4_range": "198.18.0.0/15"})"));
  EXPECT_FALSE(out.doc["dns"]["servers"][0].contains("inet6_range"));
  EXPECT_TRUE(out.doc["dns"]["servers"][1].contains("inet6_range"));  // the type is matched exactly

  options.ipv6_available = true;
  auto kept = render(session_of({socks("a")}), selection::default_user_settings(), pick(ModeKey::Smart), t, options);
  EXPECT_EQ(kept.doc["inbounds"][0]["address"], t["inbounds"][0]["address"]);
  // With IPv6 available the whole "dns" object must come out as it went in, both ranges included.
  EXPECT_EQ(kept.doc["dns"], t["dns"]);

  // A "dns" without servers gets an empty list.
  t["dns"] = {{"final", "x"}};
  options.ipv6_available = false;
  out = render(session_of({socks("a")}), selection::default_user_settings(), pick(ModeKey::Smart), t, options);
  EXPECT_EQ(out.doc["dns"], json({{"final", "x"}, {"servers", json::array()}}));
}

// The cache path, its enabled flag and the controller address are always ours, while other keys
// such as "store_fakeip" and "default_mode" survive from the template. Given values are trimmed,
// and a blank one counts as not given.
TEST(Render, CacheFileAndControlApiPointAtOurs) {
  json t = full_template();
  t["experimental"] = json::parse(R"({
    "cache_file": {"enabled": false, "path": "/elsewhere", "store_fakeip": true},
    "clash_api": {"external_controller": "0.0.0.0:9090", "secret": "template-secret", "default_mode": "rule"},
    "other": 1
  })");
  struct Case {
    const char* name;
    std::optional<std::string> controller;
    std::optional<std::string> secret;
    const char* expected_controller;
    std::optional<std::string> expected_secret;
  };
  const Case cases[] = {
      {"both given", " 127.0.0.1:23456 ", " s3cr3t ", "127.0.0.1:23456", "s3cr3t"},
      {"none given", std::nullopt, std::nullopt, "127.0.0.1:16756", std::nullopt},
      {"both blank", "  ", " ", "127.0.0.1:16756", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderOptions options;
    options.app_data_dir = "/data/Taloma";
    options.external_controller = c.controller;
    options.control_api_secret = c.secret;
    auto out = render(session_of({socks("a")}), selection::default_user_settings(), pick(ModeKey::Smart), t, options);
    json expected_api = {{"external_controller", c.expected_controller}, {"default_mode", "rule"}};
    // The template's own secret must not pass through: with none given, the key is missing from
    // the result altogether.
    if (c.expected_secret) expected_api["secret"] = *c.expected_secret;
    EXPECT_EQ(out.doc["experimental"],
              json({{"cache_file", {{"enabled", true}, {"path", "/data/Taloma/sing-box/cache/cache.db"},
                                    {"store_fakeip", true}}},
                    {"clash_api", expected_api},
                    {"other", 1}}));
  }

  RenderOptions options;
  // The byte FF is not valid UTF-8 and could not be written as JSON. It is replaced by the
  // character U+FFFD, whose three bytes the expected path shows.
  options.app_data_dir = "/data/T\xFFloma";
  json bare = only_direct_and_block();
  // A value of the wrong type is replaced by an object and not reported as an error.
  bare["experimental"] = "not an object";
  auto out = render(session_of({socks("a")}), selection::default_user_settings(), pick(ModeKey::Smart), bare, options);
  EXPECT_EQ(out.doc["experimental"]["cache_file"]["path"], "/data/T\xEF\xBF\xBDloma/sing-box/cache/cache.db");
  EXPECT_EQ(out.doc["experimental"]["clash_api"], json({{"external_controller", "127.0.0.1:16756"}}));
}

TEST(Render, SidIsReadAsANumberCutTowardZero) {
  // Cutting toward zero turns -7.5 into -7, where rounding down would give -8. Numbers beyond the
  // 64-bit range stop at its ends instead of overflowing, and text is trimmed before it is read.
  // What cannot be read gives no sid, and the product is still rendered.
  const std::pair<json, std::optional<std::int64_t>> cases[] = {
      {42, 42},
      {"42", 42},
      {" 42 ", 42},
      {42.9, 42},
      {-7.5, -7},
      {1e30, std::numeric_limits<std::int64_t>::max()},
      {-1e30, std::numeric_limits<std::int64_t>::min()},
      {"x", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [sid, expected] : cases) {
    SCOPED_TRACE(sid.dump());
    auto out = render(session_of({socks("a")}, sid), pick(ModeKey::Smart), only_direct_and_block());
    EXPECT_EQ(out.meta.sid, expected);
  }
  json session = session_of({socks("a")});
  // A missing key has to behave like the null in the cases above.
  session["packages"][0].erase("sid");
  EXPECT_EQ(render(session, pick(ModeKey::Smart), only_direct_and_block()).meta.sid, std::nullopt);
}

TEST(Render, ResultDescribesTheConfiguration) {
  auto settings = selection::default_user_settings();
  settings.usageRegion = selection::UsageRegion::Iran;
  settings.localNodesEnabled = false;
  // The inbound flags follow the proxy mode: full_template() has no inbounds, and the same
  // template gives the mixed one here and the tunnel further down.
  settings.proxyMode = selection::ProxyMode::SystemProxy;
  auto out = render(session_of({socks("a")}), settings, pick(ModeKey::Global, "a"), full_template());
  EXPECT_FALSE(out.meta.has_tun);
  EXPECT_TRUE(out.meta.has_mixed);
  // Local nodes are off, but the node's country is JP and the region Iran, so it stays usable.
  EXPECT_EQ(out.meta.local_nodes, "off");
  EXPECT_EQ(out.meta.ad_block, "off");
  EXPECT_EQ(out.meta.region, selection::UsageRegion::Iran);
  EXPECT_EQ(out.meta.mode, ModeKey::Global);

  settings.proxyMode = selection::ProxyMode::Tun;
  settings.localNodesEnabled = true;
  out = render(session_of({socks("a")}), settings, pick(ModeKey::Global, "a"), full_template());
  EXPECT_TRUE(out.meta.has_tun);
  EXPECT_FALSE(out.meta.has_mixed);
  EXPECT_EQ(out.meta.local_nodes, "on");
}

TEST(Render, GoldenText) {
  // The keys are out of order on purpose, and the note holds a non-ASCII letter, quotes, a
  // backslash and a tab. In the result the object keys are sorted, while the outbounds, being an
  // array, keep their order.
  json t = json::parse(R"({
    "route": {"final": "selectorMain"},
    "outbounds": [{"type": "direct", "tag": "direct"}, {"tag": "block", "type": "block"}],
    "log": {"level": "warn", "note": "é \"q\" \\ \t /"},
    "inbounds": [],
    "dns": {"servers": [{"tag": "dns_resolver", "type": "udp", "server": "223.5.5.5"}], "strategy": "ipv4_only"},
    "experimental": {}
  })");
  RenderOptions options;
  options.app_data_dir = "/data";
  options.control_api_secret = "sec";
  auto out = render_singbox_config(session_of({socks("n1")}), selection::default_user_settings(),
                                   pick(ModeKey::Global, "n1"), t, options);
  // Both layers are checked here, since the plain function is called instead of the helper that
  // reports failures.
  ASSERT_TRUE(out && *out);
  // In a raw string the backslashes belong to the JSON text itself, so the escapes are compared as
  // written. The empty "inbounds" has been filled with the tunnel of the default proxy mode,
  // "route" has gained a key, and the package's "cred" serves as both user name and password. The
  // text ends with a line break.
  const char* expected = R"({
  "dns": {
    "servers": [
      {
        "server": "223.5.5.5",
        "tag": "dns_resolver",
        "type": "udp"
      }
    ],
    "strategy": "ipv4_only"
  },
  "experimental": {
    "cache_file": {
      "enabled": true,
      "path": "/data/sing-box/cache/cache.db"
    },
    "clash_api": {
      "external_controller": "127.0.0.1:16756",
      "secret": "sec"
    }
  },
  "inbounds": [
    {
      "address": [
        "172.18.0.1/30"
      ],
      "auto_route": true,
      "stack": "system",
      "strict_route": true,
      "tag": "tun-in",
      "type": "tun"
    }
  ],
  "log": {
    "level": "warn",
    "note": "é \"q\" \\ \t /"
  },
  "outbounds": [
    {
      "tag": "direct",
      "type": "direct"
    },
    {
      "tag": "block",
      "type": "block"
    },
    {
      "domain_resolver": "dns_resolver",
      "password": "cred",
      "server": "srv.example",
      "server_port": 1080,
      "tag": "n1",
      "type": "socks",
      "username": "cred",
      "version": "5"
    },
    {
      "default": "n1",
      "outbounds": [
        "auto",
        "direct",
        "n1"
      ],
      "tag": "selectorMain",
      "type": "selector"
    },
    {
      "default": "n1",
      "outbounds": [
        "selectorMain",
        "auto",
        "direct",
        "n1"
      ],
      "tag": "selectorOther",
      "type": "selector"
    },
    {
      "default": "direct",
      "outbounds": [
        "direct",
        "block"
      ],
      "tag": "selectorAD",
      "type": "selector"
    },
    {
      "default": "direct",
      "outbounds": [
        "direct",
        "block"
      ],
      "tag": "selectorPrivacy",
      "type": "selector"
    }
  ],
  "route": {
    "auto_detect_interface": true,
    "final": "selectorMain"
  }
}
)";
  EXPECT_EQ((*out)->config_text, expected);
  // The same inputs give the same bytes.
  auto again = render_singbox_config(session_of({socks("n1")}), selection::default_user_settings(),
                                     pick(ModeKey::Global, "n1"), t, options);
  EXPECT_EQ((*again)->config_text, (*out)->config_text);
}

TEST(EncodeConfig, EmptyContainersAndWriterFailure) {
  // Empty containers stay on one line, control characters are escaped, and the keys come out
  // sorted whatever order they were given in.
  EXPECT_EQ(*encode_config_json(json::parse(R"({"b":[],"a":{},"c":1.5,"d":"\u0001"})"), "m"),
            "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": 1.5,\n  \"d\": \"\\u0001\"\n}\n");
  // The library throws when it has to write a string that is not valid UTF-8. The function turns
  // that into an error that carries the caller's message.
  auto failed = encode_config_json(json{{"k", "\xFF"}}, "Failed to encode rendered sing-box config");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "SINGBOX_TEMPLATE_INVALID");
  EXPECT_EQ(failed.error().message, "Failed to encode rendered sing-box config");
  ASSERT_TRUE(failed.error().details);
  // The reason is worded by the JSON library, so the test asks only that there is one.
  EXPECT_FALSE(failed.error().details->at("reason").get<std::string>().empty());
}
