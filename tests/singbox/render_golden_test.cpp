/*
 * Renders one large, irregular session through singbox::render_singbox_config and compares SHA-256
 * digests of the results with fixed values, so that a change of a single byte shows. The helpers
 * build the inputs, a session and a template variant. One test varies settings, mode and template,
 * and the other reshapes the session or the template and also accepts a failed render as a result.
 * Both join what they saw into one string and hand it to expect_digest. The digests depend on the
 * input as much as on the renderer, so editing a node or the order of insertions here can change
 * them too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/encoding.hpp"
#include "core/log.hpp"
#include "selection/selection.hpp"
#include "selection/settings.hpp"
#include "singbox/config.hpp"
#include "support/sample_session.hpp"

using nlohmann::json;
using namespace taloma;
using selection::ModeKey;
using selection::ProxyMode;
using selection::UsageRegion;

namespace {

// A large product as the service can send it: ids out of order, later nodes repeating an earlier
// id (also only after trimming), ids of reserved tags, nodes the engine could not take, nodes
// without an id text, elements that are no object, and every node type and country.
json large_session() {
  json nodes = json::array();
  char id[32];
  // 149 and 360 share no factor, so i * 149 % 360 gives each number below 360 once: 0, 149, 298,
  // 87 and so on. The ids are therefore unique and without gaps, yet far from sorted.
  for (std::size_t i = 0; i < 360; ++i) {
    std::snprintf(id, sizeof id, "node-%04zu", (i * 149) % 360);
    nodes.push_back(test::sample_node(i, id));
    // True for i = 5, 42, 79 and so on up to 338, ten times in all. At i = 5 the id is node-0025
    // (745 % 360), and a second node with that id follows directly. Its own address would alter
    // the digest if the renderer kept it instead of the first.
    if (i % 37 == 5) {
      json again = test::sample_node(i + 1, id);
      again["address"] = "later.example";
      nodes.push_back(std::move(again));
    }
  }
  // The place is a third of the current length, so the odd nodes land among the regular ones. At
  // the first call the array holds 370 elements: 370 / 3 and 371 / 3 are both 123, so the second
  // node inserted ends up in front of the first. The node is taken by value, which lets spaced be
  // changed and inserted again.
  auto odd = [&](json node) { nodes.insert(nodes.begin() + static_cast<std::ptrdiff_t>(nodes.size() / 3), node); };
  json spaced = test::sample_node(0, " node-0500");
  odd(spaced);
  spaced["id"] = "node-0500 ";
  spaced["address"] = "trimmed-duplicate.example";
  odd(spaced);
  odd(test::sample_node(1, "auto"));
  odd(test::sample_node(2, "direct"));
  odd(test::sample_node(3, "selectorMain"));
  // The literal is split because a hex escape takes every hex digit that follows; joined, the "de"
  // would become part of the escape after \xB6.
  odd(test::sample_node(4, "n\xC3\xB6" "de-umlaut"));
  odd(test::sample_node(5, "Node-upper"));
  odd({{"id", "wg"}, {"type", "wireguard"}, {"address", "wg.example"}, {"client_port", 443}});
  odd({{"id", "vm-bad"}, {"type", "vmess"}, {"encryption", "aes-256-gcm"}, {"address", "vm.example"}, {"client_port", 443}});
  odd({{"id", "port-0"}, {"type", "socks"}, {"address", "p.example"}, {"client_port", 0}});
  // Two oddities in one node: settings text that does not parse as JSON, and a port given as text
  // instead of a number.
  odd({{"id", "ws-broken"}, {"type", "vmess"}, {"network", "ws"}, {"network_settings_json", "{not json"},
       {"address", "ws.example"}, {"client_port", "8443"}});
  odd({{"id", 77}, {"type", "socks"}, {"address", "numeric-id.example"}, {"client_port", 443}});
  odd({{"type", "http"}, {"address", "no-id.example"}, {"client_port", 443}});
  odd("not an object");
  json package = {{"sid", 1001}, {"uuid", "550e8400-e29b-41d4-a716-446655440000"}, {"node", std::move(nodes)}};
  return {{"packages", json::array({std::move(package)})}};
}

// The region template without "auto" and "selectorMain", whose nodes go to a "node-select" group.
json template_with_node_select() {
  json tmpl = test::sample_region_template(TALOMA_SOURCE_DIR);
  json kept = json::array();
  for (const auto& o : tmpl["outbounds"]) {
    // Each outbound of the template must have a tag for this to work, since operator[] on a const
    // json must not be asked for a missing key.
    if (o["tag"] != "auto" && o["tag"] != "selectorMain") kept.push_back(o);
  }
  kept.push_back({{"type", "selector"}, {"tag", "node-select"}, {"outbounds", {"direct"}}});
  tmpl["outbounds"] = std::move(kept);
  return tmpl;
}

// One row of settings with the digest expected for it. The rows fill the members by position, so
// neighbouring flags that are swapped still compile. ad_block_and_privacy drives two settings at
// once, and chosen reaches the renderer as written, with the leading space of " node-0500"
// included.
struct GoldenCase {
  const char* name;
  ProxyMode proxy;
  ModeKey mode;
  const char* secure_dns;
  bool ipv6;
  bool local_nodes;
  UsageRegion region;
  bool ad_block_and_privacy;
  std::optional<std::string> chosen;
  bool node_select_template;
  const char* digest;  // SHA-256 of the rendered text and the warnings, as the renderer first wrote them
};

// What a case rendered has the digest it had; when not, what it rendered is kept in a file of
// the temporary folder named after the case, to compare by eye.
void expect_digest(const std::string& name, const std::string& seen, const std::string& wanted) {
  const std::string digest = core::sha256_hex(core::as_bytes(seen));
  if (digest != wanted) {
    std::string file = name;
    // Turns "tun smart" into "tun-smart", which keeps spaces and commas out of the file name. The
    // cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold.
    for (char& ch : file) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '-';
    auto path = std::filesystem::temp_directory_path() / ("taloma-render-golden-" + file + ".txt");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the failure message names it.
    std::ofstream(path) << seen;
    // ADD_FAILURE does not end the test, so the calling loop goes on and one run can report
    // several changed cases.
    ADD_FAILURE() << "digest " << digest << "; what was rendered is in " << path;
  }
}

}  // namespace

// The rendered bytes of a large session stay what they were, in every mode and setting that shapes
// them: the digests were taken from the renderer before it was rewritten for speed.
TEST(RenderGolden, LargeSessionRendersTheSameBytes) {
  const json session = large_session();
  const json region_template = test::sample_region_template(TALOMA_SOURCE_DIR);
  const json node_select_template = template_with_node_select();
  // Besides regular ids, the chosen node is a reserved one ("auto"), one with a space in front,
  // one the session does not have ("gone") and none at all.
  const GoldenCase cases[] = {
      {"tun smart", ProxyMode::Tun, ModeKey::Smart, "", true, true, UsageRegion::MainlandChina, false,
       "node-0123", false,
       "11cb555c60c1bd910aec695cffc66e0c4ced49e326f9c7c496bb372b9b297498"},
      {"proxy global secure dns by name", ProxyMode::SystemProxy, ModeKey::Global, "dns.example:853", true, true,
       UsageRegion::MainlandChina, false, "node-0042", false,
       "9e88de2825c3016a95cde14550afb026a3e993e8e0db1acc52fb3a934ced3455"},
      {"tun split secure dns by address without ipv6", ProxyMode::Tun, ModeKey::Split, "[2001:db8::53]", false, true,
       UsageRegion::Other, false, std::nullopt, false,
       "fa8e41cf6bd339453db373f1c89cd9b4919d4ab0325fa7c804c7177ea441dd54"},
      {"proxy direct, local nodes off", ProxyMode::SystemProxy, ModeKey::Direct, "", false, false,
       UsageRegion::MainlandChina, false, "node-0007", false,
       "18f518e880fe0b5d317146bb79ed7020d58f85b74271bc42d601e3b8f852c17f"},
      {"tun global on a reserved id", ProxyMode::Tun, ModeKey::Global, "dns.example", true, true, UsageRegion::Iran,
       false, "auto", false,
       "3a3a44dd0372e00bc7828c0bc3dc1c26fbcd221a3d3f5ab095be06bef8086066"},
      {"tun split on a trimmed duplicate", ProxyMode::Tun, ModeKey::Split, "", true, true, UsageRegion::MainlandChina,
       false, " node-0500", false,
       "9f5816ed52f240e885c84361d04636c4ce30a1083afb4e1c8d45e00836f027dc"},
      {"proxy smart, blocking on, russia off, unknown node", ProxyMode::SystemProxy, ModeKey::Smart, "1.1.1.1", true,
       false, UsageRegion::Russia, true, "gone", false,
       "3b6b33f54ae2c918623e1051ff1112877af6be778ffd83171b3810fb7938c957"},
      {"tun global, iran off, without ipv6", ProxyMode::Tun, ModeKey::Global, "dns.example:853", false, false,
       UsageRegion::Iran, true, "node-0300", false,
       "29f2101f5c1642b20ab6b5bf44e4665c0d270b2452352016f2f44a07ace00011"},
      {"node-select template, global", ProxyMode::Tun, ModeKey::Global, "", true, true, UsageRegion::Other, false,
       "node-0011", true,
       "2446ed0d1c97a1678459ce968ddeb40cddabb04364577db0854bc9c7f23025a8"},
      {"node-select template, smart", ProxyMode::SystemProxy, ModeKey::Smart, "dns.example:853", false, true,
       UsageRegion::Other, true, "node-0011", true,
       "376ffeaba25f65b14e7a48978c7087bde7a802e7f5a7f3048c3aceb952604711"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = selection::default_user_settings();
    settings.proxyMode = c.proxy;
    settings.secureDns = c.secure_dns;
    settings.localNodesEnabled = c.local_nodes;
    settings.usageRegion = c.region;
    settings.adBlockPrimaryEnabled = c.ad_block_and_privacy;
    settings.privacyProtectionEnabled = c.ad_block_and_privacy;
    singbox::RenderOptions options;
    // Fixed values: a folder or secret that differed from run to run would change the digest
    // wherever it reached the text.
    options.app_data_dir = "/tmp/taloma-golden";
    options.control_api_secret = "golden-secret";
    options.ipv6_available = c.ipv6;
    // A new sink for each case keeps the warnings of earlier cases out of this digest. It has to
    // exist before the render, whose log lines it collects.
    log::CaptureSink logs;
    auto out = singbox::render_singbox_config(session, settings, {c.mode, c.chosen, std::nullopt},
                                              c.node_select_template ? node_select_template : region_template, options);
    // The result has two layers, an error or a value, and the value is an optional that may be
    // empty. Either ASSERT ends the whole test, so the cases after it are not compared.
    ASSERT_TRUE(out) << core::debug_string(out.error());
    ASSERT_TRUE(*out);
    // The order of the parts is part of the digest: configuration text, then one line for each log
    // record, then the node id the renderer reports.
    std::string seen = (*out)->config_text;
    for (const auto& r : logs.records()) seen += r.text + "\n";
    seen += (*out)->node_id.value_or("(none)");
    expect_digest(c.name, seen, c.digest);
  }
}

// Shapes whose place in the text the renderer has to keep: a node that is the group the node tags
// go to, selectors the template lacks (after the nodes), and texts the writer refuses, where the
// error names the first of them in the document.
TEST(RenderGolden, EdgeShapesRenderTheSameBytesAndErrors) {
  auto without = [](json tmpl, std::initializer_list<const char*> tags) {
    json kept = json::array();
    for (const auto& o : tmpl["outbounds"]) {
      // The value searched for is a std::string, so the tags are compared by content and not as
      // pointers.
      if (std::find(tags.begin(), tags.end(), o["tag"].get<std::string>()) == tags.end()) kept.push_back(o);
    }
    tmpl["outbounds"] = std::move(kept);
    return tmpl;
  };
  // The large session has 384 elements, so the new node lands at index 192 with others on both
  // sides. Both parameters are copies, which leaves the shared session unchanged for the next
  // case.
  auto with_node = [](json session, json node) {
    auto& nodes = session["packages"][0]["node"];
    nodes.insert(nodes.begin() + static_cast<std::ptrdiff_t>(nodes.size() / 2), std::move(node));
    return session;
  };
  const json session = large_session();
  const json tmpl = test::sample_region_template(TALOMA_SOURCE_DIR);
  json bad_log = tmpl;
  // The bytes 0xFD, 0xFE and 0xFF occur in no valid UTF-8 text, so the JSON writer refuses a
  // string that holds one. nlohmann::json keeps object keys sorted, which puts "log" ahead of
  // "outbounds" and "route" behind it.
  bad_log["log"]["output"] = "log-\xFE";
  json bad_route = tmpl;
  bad_route["route"]["final"] = "route-\xFD";
  json junk = without(tmpl, {"selectorOther", "selectorAD"});
  // Added after without() has run, because that helper reads a tag from each element and would
  // throw on a string.
  junk["outbounds"].push_back("not an object");
  const json bad_node = test::sample_node(0, "node-bad");
  json bad_address = bad_node;
  bad_address["address"] = "bad-\xFF.example";
  struct Case {
    const char* name;
    json session;
    json tmpl;
    const char* digest;
  };
  // The third and fifth digests are equal: the bad route text comes after the nodes, so the error
  // still names the node's address. The fourth differs because the bad log text comes first.
  const Case cases[] = {
      {"a node takes the node-select tag", with_node(session, test::sample_node(1, "node-select")),
       without(tmpl, {"auto", "selectorMain"}),
       "8eb530f02ee12fdb424c5922804c06260bb23fab11535bb975192264a9da64d8"},
      {"selectors the template lacks, and no object", session, junk,
       "1d98311440b8f3316d576a3bb35a7dcd9563b5cc3b64871543bbbd8f7246e8fb"},
      {"a node's text the writer refuses", with_node(session, bad_address), tmpl,
       "ca5f4f016530cfff3223393d2685ca78c6a205ada059a495a689084027f6498e"},
      {"a refused template text before the nodes", with_node(session, bad_address), bad_log,
       "9c2a5867869d55acf5bab6ead61b5e390edea601517ee0d52347d32b39fc6468"},
      {"a refused template text after the nodes", with_node(session, bad_address), bad_route,
       "ca5f4f016530cfff3223393d2685ca78c6a205ada059a495a689084027f6498e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    singbox::RenderOptions options;
    options.app_data_dir = "/tmp/taloma-golden";
    log::CaptureSink logs;
    auto out = singbox::render_singbox_config(c.session, selection::default_user_settings(),
                                              {ModeKey::Global, std::string("node-0011"), std::nullopt}, c.tmpl,
                                              options);
    // An error is a valid outcome here, so nothing is asserted first. The error's text, the
    // configuration or "(none)" goes into the digest, followed by the log lines.
    std::string seen = !out ? core::debug_string(out.error()) : *out ? (*out)->config_text : "(none)";
    for (const auto& r : logs.records()) seen += r.text + "\n";
    expect_digest(c.name, seen, c.digest);
  }
}
