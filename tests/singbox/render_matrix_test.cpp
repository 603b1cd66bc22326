/*
 * Checks that rendered configurations are consistent in themselves and pass the engine's "check"
 * command. matrix() supplies combinations of settings, which one test inspects as parsed JSON and
 * another writes to disk and runs through EngineCheck::check. Two further tests leave the matrix:
 * one removes outbounds from a small template and expects the engine to refuse the result, the
 * other feeds in nodes that must be skipped and compares outbounds, warnings and selector
 * defaults. The engine is the program at test::fake_sing_box_path(), started as a child process
 * for each configuration.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/log.hpp"
#include "selection/selection.hpp"
#include "selection/settings.hpp"
#include "singbox/config.hpp"
#include "support/child_process.hpp"
#include "support/fake_sing_box.hpp"
#include "support/sample_session.hpp"

using nlohmann::json;
using namespace taloma;
using selection::ModeKey;
using selection::ProxyMode;

namespace {

// One combination of settings. The name labels the test trace and also becomes a file name in
// EngineCheck::check.
struct MatrixCase {
  std::string name;
  ProxyMode proxy;
  ModeKey mode;
  std::string secure_dns;
  bool ipv6;
};

// Both proxy modes, the four routing modes, without and with secure DNS (by name and by address).
std::vector<MatrixCase> matrix() {
  // 2 proxy modes x 4 routing modes x 3 DNS settings x 2 IPv6 states give 48 cases. Names follow
  // the nesting of the loops, for example "tun/smart/dot-name" and "tun/smart/dot-name/no-ipv6".
  std::vector<MatrixCase> out;
  const std::pair<ProxyMode, const char*> proxies[] = {{ProxyMode::Tun, "tun"}, {ProxyMode::SystemProxy, "proxy"}};
  const std::pair<ModeKey, const char*> modes[] = {
      {ModeKey::Direct, "direct"}, {ModeKey::Split, "split"}, {ModeKey::Smart, "smart"}, {ModeKey::Global, "global"}};
  const std::pair<const char*, const char*> dns[] = {{"", "plain"}, {"dns.example:853", "dot-name"},
                                                     {"[2001:db8::53]", "dot-v6"}};
  for (const auto& [proxy, pn] : proxies) {
    for (const auto& [mode, mn] : modes) {
      for (const auto& [setting, dn] : dns) {
        for (bool ipv6 : {true, false}) {
          out.push_back({std::string(pn) + "/" + mn + "/" + dn + (ipv6 ? "" : "/no-ipv6"), proxy, mode, setting, ipv6});
        }
      }
    }
  }
  return out;
}

// Gives each test a folder of its own for the configurations it hands to the engine, and removes
// it afterwards. check() may be called many times in one test; a repeated name overwrites the
// earlier file.
class EngineCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes that run at the same time from
    // sharing, and then deleting, one folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("taloma-engine-check-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  test::Finished check(const std::string& text, std::string name) {
    // The slashes of a matrix name would point into subfolders that do not exist, and the file
    // could not be opened. "tun/direct/plain" becomes "tun_direct_plain.json".
    std::replace(name.begin(), name.end(), '/', '_');
    auto path = dir_ / (name + ".json");
    // The temporary stream is flushed and closed here, so the child process started next reads the
    // whole text.
    std::ofstream(path) << text;
    return test::run_to_end({test::fake_sing_box_path(), "check", "-c", path.string()});
  }

  singbox::RenderOptions options() const {
    singbox::RenderOptions o;
    // The engine is given a configuration whose data folder really exists and goes away with the
    // test. IPv6 availability keeps its default unless the caller sets it.
    o.app_data_dir = dir_;
    o.control_api_secret = "check-secret";
    return o;
  }

  std::filesystem::path dir_;
};

}  // namespace

TEST(RenderMatrix, RegionTemplateRendersEveryNodeTypeInEveryMode) {
  const json session = test::sample_login_session(test::kSampleNodeTypes);
  const json tmpl = test::sample_region_template(TALOMA_SOURCE_DIR);
  for (const auto& c : matrix()) {
    SCOPED_TRACE(c.name);
    log::CaptureSink logs;
    auto settings = selection::default_user_settings();
    settings.proxyMode = c.proxy;
    settings.secureDns = c.secure_dns;
    singbox::RenderOptions options;
    options.app_data_dir = "/tmp/taloma-matrix";
    options.control_api_secret = "matrix-secret";
    options.ipv6_available = c.ipv6;
    auto out = singbox::render_singbox_config(session, settings, {c.mode, std::string("node-0003"), std::nullopt},
                                              tmpl, options);
    ASSERT_TRUE(out) << core::debug_string(out.error());
    ASSERT_TRUE(*out);
    EXPECT_EQ((*out)->has_tun, c.proxy == ProxyMode::Tun);
    EXPECT_EQ((*out)->has_mixed, c.proxy == ProxyMode::SystemProxy);
    // The message after << is evaluated only when the check fails, so front() is called only when
    // there is a record. No sample node may cause a log line here, not even a skipped-node
    // warning.
    EXPECT_TRUE(logs.records().empty()) << logs.records().front().text;

    // Every name a selector or group lists, or defaults to, is an outbound of the document.
    const json doc = json::parse((*out)->config_text);
    // A set drops repeated tags, so equal sizes below prove that no two outbounds share one. at()
    // throws if an outbound has no tag.
    std::set<std::string> tags;
    for (const auto& o : doc["outbounds"]) tags.insert(o.at("tag").get<std::string>());
    EXPECT_EQ(tags.size(), doc["outbounds"].size());
    // Each sample node must have its own outbound; one that was left out would otherwise go
    // unnoticed, since the group checks below look only at names that are listed.
    for (std::size_t i = 0; i < test::kSampleNodeTypes; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "node-%04zu", i);
      EXPECT_TRUE(tags.count(id)) << id;
    }
    for (const auto& o : doc["outbounds"]) {
      // An outbound without a member list yields the empty array and is passed over, so node
      // outbounds need no special case.
      for (const auto& member : o.value("outbounds", json::array())) EXPECT_TRUE(tags.count(member)) << member;
      if (o.contains("default")) {
        EXPECT_TRUE(tags.count(o["default"])) << o["default"];
      }
    }
  }
}

TEST_F(EngineCheck, EveryRenderedConfigurationPassesTheEnginesCheck) {
  const json session = test::sample_login_session(test::kSampleNodeTypes);
  const json tmpl = test::sample_region_template(TALOMA_SOURCE_DIR);
  for (const auto& c : matrix()) {
    SCOPED_TRACE(c.name);
    auto settings = selection::default_user_settings();
    settings.proxyMode = c.proxy;
    settings.secureDns = c.secure_dns;
    auto o = options();
    o.ipv6_available = c.ipv6;
    auto out = singbox::render_singbox_config(session, settings, {c.mode, std::string("node-0003"), std::nullopt},
                                              tmpl, o);
    // The outer value stands for success and the inner one for a configuration; && reads the inner
    // one only after a success.
    ASSERT_TRUE(out && *out);
    auto checked = check((*out)->config_text, c.name);
    EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
  }
}

// The renderer names "auto", "direct" and "block" as selector members whether or not the template
// defines them, so a template must define all three.
TEST_F(EngineCheck, TemplateWithoutAFixedOutboundRendersAConfigurationTheEngineRefuses) {
  const json session = test::sample_login_session(test::kSampleNodeTypes);
  for (const char* missing : {"", "auto", "direct", "block"}) {
    SCOPED_TRACE(missing);
    // The template defines no selector, so the selectors that name these tags come from the
    // renderer. The urltest group starts out empty.
    json tmpl = json::parse(R"({"outbounds": [{"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"},
                                              {"type": "urltest", "tag": "auto", "outbounds": []}]})");
    auto& outbounds = tmpl["outbounds"];
    // remove_if moves the outbounds to keep to the front and erase cuts off the rest. If no tag
    // equals missing, both iterators are the end and the template stays whole.
    outbounds.erase(std::remove_if(outbounds.begin(), outbounds.end(), [&](const json& o) { return o["tag"] == missing; }),
                    outbounds.end());
    auto out = singbox::render_singbox_config(session, selection::default_user_settings(),
                                              {ModeKey::Smart, std::nullopt, std::nullopt}, tmpl, options());
    ASSERT_TRUE(out && *out);
    auto checked = check((*out)->config_text, std::string("without-") + missing);
    // The complete template is the counterpart to the other passes: it has to be accepted, which
    // shows that a refusal there comes from the removed outbound alone.
    if (*missing == '\0') {
      EXPECT_EQ(checked.code, 0) << checked.err;
      continue;
    }
    EXPECT_EQ(checked.code, 1);
    // An exit code of 1 could have other causes, so the message must also name the tag that was
    // removed.
    EXPECT_NE(checked.err.find(std::string("outbound not found: ") + missing), std::string::npos) << checked.err;
  }
}

// Account data the service can send that the engine would refuse: each odd node is left out with
// the skipped-node warning, and what remains is a configuration the engine accepts.
TEST_F(EngineCheck, OddNodesAreLeftOutAndTheRestPassesTheEnginesCheck) {
  const std::string key = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
  // Builds a plain node and lets fields override it: update() replaces members of the same name,
  // so the second "dup" has the address "second.example" while the first keeps "srv-dup.example".
  auto node = [](const char* id, json fields) {
    json n = {{"id", id}, {"address", std::string("srv-") + id + ".example"}, {"client_port", 443}};
    n.update(fields);
    return n;
  };
  const json socks = {{"type", "socks"}};
  struct Case {
    const char* name;
    json nodes;                       // before the node "keep", which always builds
    std::vector<std::string> kept;    // node outbounds besides "keep"
    std::vector<std::string> warned;  // ids of the skipped-node warnings, in order
    // Two nodes with one id give the same tag whichever is kept, so only the server address can
    // tell that the first one won.
    const char* first_server = nullptr;  // the server of the kept "dup", where it matters
  };
  const Case cases[] = {
      {"a later node of the same id", {node("dup", socks), node("dup", {{"type", "http"}, {"address", "second.example"}})},
       {"dup"}, {"dup"}, "srv-dup.example"},
      {"the first of an id claims it even when it cannot be built",
       {node("dup", {{"type", "wireguard"}}), node("dup", socks)}, {}, {"dup", "dup"}},
      {"same id after trimming", {node(" dup", socks), node("dup ", socks)}, {"dup"}, {"dup"}},
      {"the id of the template's direct outbound", {node("direct", socks)}, {}, {"direct"}},
      {"the id of the urltest group", {node("auto", socks)}, {}, {"auto"}},
      {"the id of a selector", {node("selectorMain", socks), node("selectorPrivacy", socks)}, {}, {"selectorMain", "selectorPrivacy"}},
      {"the id of another template outbound", {node("dns-out", socks)}, {}, {"dns-out"}},
      {"vmess security outside the engine's list", {node("vm", {{"type", "vmess"}, {"encryption", "aes-256-gcm"}})}, {}, {"vm"}},
      {"shadowsocks method the engine does not know", {node("ss", {{"type", "shadowsocks"}, {"encryption", "aes-128-GCM"}})},
       {}, {"ss"}},
      {"tuic congestion control", {node("tu", {{"type", "tuic"}, {"encryption", "reno"}, {"uuid", "550e8400-e29b-41d4-a716-446655440000"}})},
       {}, {"tu"}},
      {"tuic credential that is no UUID", {node("tu", {{"type", "tuic"}, {"uuid", "not-a-uuid"}})}, {}, {"tu"}},
      {"tuic relay mode the engine takes as it is",
       {node("tu", {{"type", "tuic"}, {"uuid", "550e8400-e29b-41d4-a716-446655440000"},
                    {"network_settings_json", {{"udp_relay_mode", "fast"}}}})},
       {"tu"}, {}},
      {"REALITY public key of another length", {node("vl", {{"type", "vless"}, {"tls", "reality"}, {"encryption", "PK"}})},
       {}, {"vl"}},
      {"REALITY short id that is no hex",
       {node("vl", {{"type", "vless"}, {"tls", "reality"}, {"encryption", key},
                    {"network_settings_json", {{"realitySettings", {{"shortIds", {"zz"}}}}}}})},
       {}, {"vl"}},
      {"port out of range", {node("po", {{"type", "socks"}, {"client_port", 70000}})}, {}, {"po"}},
  };
  json tmpl = test::sample_region_template(TALOMA_SOURCE_DIR);
  // Gives the template an outbound with a tag of its own choosing, which the case with the node id
  // "dns-out" collides with.
  tmpl["outbounds"].push_back({{"type", "dns"}, {"tag", "dns-out"}});
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json nodes = c.nodes;
    // A node that always builds follows the odd ones, so each case also shows that skipping a node
    // does not stop the nodes after it.
    nodes.push_back(node("keep", socks));
    const json session = {{"packages", {{{"sid", 1}, {"uuid", "cred"}, {"node", nodes}}}}};
    log::CaptureSink logs;
    // The first odd node is also the chosen one, with its id as written. A case therefore tests
    // the selection too: " dup" must still find the node tagged "dup", and a skipped node must not
    // be selected.
    const std::string chosen = nodes[0]["id"].get<std::string>();
    auto out = singbox::render_singbox_config(session, selection::default_user_settings(),
                                              {ModeKey::Global, chosen, std::nullopt}, tmpl, options());
    ASSERT_TRUE(out) << core::debug_string(out.error());
    ASSERT_TRUE(*out);
    const json doc = json::parse((*out)->config_text);

    std::vector<std::string> node_tags;
    const json* kept_dup = nullptr;
    for (const auto& o : doc["outbounds"]) {
      // A "server" member marks a node's outbound; direct, block, dns and the groups have none.
      if (o.contains("server")) node_tags.push_back(o["tag"]);
      if (o.value("tag", "") == "dup") kept_dup = &o;
    }
    std::vector<std::string> expected = c.kept;
    expected.push_back("keep");
    // Only the expected list is sorted, so the comparison also requires the nodes to come out in
    // order of their tags. "tu" stands before "keep" in the session but after it in the document.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(node_tags, expected);
    if (c.first_server) {
      ASSERT_NE(kept_dup, nullptr);
      EXPECT_EQ((*kept_dup)["server"], c.first_server);
    }
    std::vector<std::string> warned;
    for (const auto& r : logs.records()) {
      const auto at = r.text.find("id=Some(\"");
      if (r.text.starts_with("[sing-box] Skipped node") && at != std::string::npos) {
        // The marker id=Some(" is 9 characters long, so the id starts at at + 9 and runs to the
        // next quote. From id=Some("dup") this takes dup.
        warned.push_back(r.text.substr(at + 9, r.text.find('"', at + 9) - at - 9));
      }
    }
    EXPECT_EQ(warned, c.warned);
    // A chosen node that was left out is not routed to: the selectors fall back to "direct".
    std::string chosen_id = chosen;
    // Cuts the leading spaces, turning " dup" into "dup", the form the tag has. No case starts
    // with an id that ends in a space, so the end needs no trimming.
    chosen_id.erase(0, chosen_id.find_first_not_of(' '));
    const bool chosen_kept = std::count(node_tags.begin(), node_tags.end(), chosen_id) > 0;
    for (const auto& o : doc["outbounds"]) {
      if (o.value("tag", "") == "selectorMain") {
        EXPECT_EQ(o["default"], chosen_kept ? chosen_id : "direct");
      }
    }

    // The counter gives each case its own file, as the case names are free text and not meant for
    // a path.
    auto checked = check((*out)->config_text, "odd-" + std::to_string(index++));
    EXPECT_EQ(checked.code, 0) << checked.err;
  }
}
