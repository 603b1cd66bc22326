#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "core/log.hpp"
#include "selection/selection.hpp"
#include "selection/settings.hpp"
#include "singbox/config.hpp"
#include "support/sample_session.hpp"

using nlohmann::json;
using namespace taloma;
using selection::ModeKey;
using selection::ProxyMode;

namespace {

struct MatrixCase {
  std::string name;
  ProxyMode proxy;
  ModeKey mode;
  std::string secure_dns;
  bool ipv6;
};

// Both proxy modes, the four routing modes, without and with secure DNS (by name and by address).
std::vector<MatrixCase> matrix() {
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
    EXPECT_TRUE(logs.records().empty()) << logs.records().front().text;

    // Every name a selector or group lists, or defaults to, is an outbound of the document.
    const json doc = json::parse((*out)->config_text);
    std::set<std::string> tags;
    for (const auto& o : doc["outbounds"]) tags.insert(o.at("tag").get<std::string>());
    EXPECT_EQ(tags.size(), doc["outbounds"].size());
    for (std::size_t i = 0; i < test::kSampleNodeTypes; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "node-%04zu", i);
      EXPECT_TRUE(tags.count(id)) << id;
    }
    for (const auto& o : doc["outbounds"]) {
      for (const auto& member : o.value("outbounds", json::array())) EXPECT_TRUE(tags.count(member)) << member;
      if (o.contains("default")) {
        EXPECT_TRUE(tags.count(o["default"])) << o["default"];
      }
    }
  }
}
