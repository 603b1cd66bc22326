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

class EngineCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("taloma-engine-check-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  test::Finished check(const std::string& text, std::string name) {
    std::replace(name.begin(), name.end(), '/', '_');
    auto path = dir_ / (name + ".json");
    std::ofstream(path) << text;
    return test::run_to_end({test::fake_sing_box_path(), "check", "-c", path.string()});
  }

  singbox::RenderOptions options() const {
    singbox::RenderOptions o;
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
    json tmpl = json::parse(R"({"outbounds": [{"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"},
                                              {"type": "urltest", "tag": "auto", "outbounds": []}]})");
    auto& outbounds = tmpl["outbounds"];
    outbounds.erase(std::remove_if(outbounds.begin(), outbounds.end(), [&](const json& o) { return o["tag"] == missing; }),
                    outbounds.end());
    auto out = singbox::render_singbox_config(session, selection::default_user_settings(),
                                              {ModeKey::Smart, std::nullopt, std::nullopt}, tmpl, options());
    ASSERT_TRUE(out && *out);
    auto checked = check((*out)->config_text, std::string("without-") + missing);
    if (*missing == '\0') {
      EXPECT_EQ(checked.code, 0) << checked.err;
      continue;
    }
    EXPECT_EQ(checked.code, 1);
    EXPECT_NE(checked.err.find(std::string("outbound not found: ") + missing), std::string::npos) << checked.err;
  }
}
