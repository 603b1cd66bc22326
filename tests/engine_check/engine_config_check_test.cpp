/*
 * Tests the engine configuration checker, mostly as a real child process given a file, an owner
 * uid and a run folder. Rendered configurations must come back on standard output with just the
 * cache path changed, while edited ones must be refused with status 1 and one line naming the
 * option. Further tests cover which files the checker agrees to read and which command lines it
 * rejects. The last test calls the rules directly in this process, without the program.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_check/config_rules.hpp"
#include "selection/selection.hpp"
#include "selection/settings.hpp"
#include "singbox/config.hpp"
#include "support/child_process.hpp"
#include "support/sample_session.hpp"

namespace taloma::engine_check {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using selection::ModeKey;
using selection::ProxyMode;

// Runs the built checker the way the helper does, on files in a private folder.
class EngineConfigCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the string has to be writable and holds the real
    // folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "taloma-engine-config-check-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    run_dir_ = dir_ / "run";
    fs::create_directories(run_dir_);
  }
  void TearDown() override {
    // With an error_code, remove_all reports failure without throwing, so a leftover folder does
    // not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path write(const std::string& name, const std::string& text) const {
    const fs::path path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the checker opens it. Truncation lets the loops below reuse config.json for each case.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  // The owner defaults to the account running the test, which also owns the files that write
  // creates; a test passes another uid to provoke the ownership refusal.
  test::Finished check(const fs::path& config, uid_t owner = ::getuid()) const {
    return test::run_to_end({TALOMA_ENGINE_CHECK_PROGRAM, "check", config.string(), std::to_string(owner), run_dir_.string()});
  }

  // The renderer's configuration for one set of settings, as the render task would write it.
  static std::string render(const json& tmpl, ProxyMode proxy, ModeKey mode, const std::string& secure_dns, bool ipv6,
                            bool ad_and_privacy) {
    const json session = test::sample_login_session(test::kSampleNodeTypes);
    auto settings = selection::default_user_settings();
    settings.proxyMode = proxy;
    settings.secureDns = secure_dns;
    settings.adBlockPrimaryEnabled = ad_and_privacy;
    settings.privacyProtectionEnabled = ad_and_privacy;
    singbox::RenderOptions options;
    options.app_data_dir = "/Users/someone/Library/Application Support/com.taloma.desktop";
    options.control_api_secret = "check-secret";
    options.ipv6_available = ipv6;
    auto out = singbox::render_singbox_config(session, settings, {mode, std::string("node-0003"), std::nullopt}, tmpl, options);
    // A failed render and a render without a result both become an empty string, which the first
    // test asserts against before it runs the checker.
    if (!out || !*out) return "";
    return (*out)->config_text;
  }

  fs::path dir_;
  fs::path run_dir_;
};

// Every template fixture of the renderer's tests.
std::vector<fs::path> template_fixtures() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::path(TALOMA_SOURCE_DIR) / "tests" / "singbox" / "data")) {
    const std::string name = e.path().filename().string();
    // A new template is picked up by its name alone: it must end in .json and contain "template".
    if (e.path().extension() == ".json" && name.find("template") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

TEST_F(EngineConfigCheck, EveryRenderedConfigurationPassesWithOnlyItsCacheMovedIntoTheRunFolder) {
  const auto fixtures = template_fixtures();
  ASSERT_FALSE(fixtures.empty());
  const std::pair<ProxyMode, const char*> proxies[] = {{ProxyMode::Tun, "tun"}, {ProxyMode::SystemProxy, "proxy"}};
  const std::pair<ModeKey, const char*> modes[] = {
      {ModeKey::Direct, "direct"}, {ModeKey::Split, "split"}, {ModeKey::Smart, "smart"}, {ModeKey::Global, "global"}};
  // Covers an empty setting, a host name, a host with a port, an IPv4 address and a bracketed IPv6
  // address.
  const char* dns_settings[] = {"", "dns.example", "dns.example:853", "9.9.9.9", "[2001:db8::53]"};
  int rendered = 0;
  for (const auto& fixture : fixtures) {
    std::ifstream in(fixture);
    const json tmpl = json::parse(in);
    for (const auto& [proxy, proxy_name] : proxies) {
      for (const auto& [mode, mode_name] : modes) {
        for (const char* dns : dns_settings) {
          for (bool ipv6 : {true, false}) {
            // Ties the extras to the other settings so that both values occur in each mode without
            // doubling the runs. Smart has them on with IPv6 and off without it; the other modes
            // have them off with IPv6 and on without it.
            const bool extras = ipv6 == (mode == ModeKey::Smart);
            SCOPED_TRACE(fixture.filename().string() + "/" + proxy_name + "/" + mode_name + "/dns=" + dns +
                         (ipv6 ? "" : "/no-ipv6") + (extras ? "/ad+privacy" : ""));
            const std::string text = render(tmpl, proxy, mode, dns, ipv6, extras);
            ASSERT_FALSE(text.empty());
            const auto out = check(write("config.json", text));
            ASSERT_EQ(out.code, 0) << out.err;
            EXPECT_EQ(out.err, "");
            json expected = json::parse(text);
            // This is the one permitted difference. Comparing parsed documents ignores key order
            // and spacing, but any other added, dropped or altered value fails.
            expected["experimental"]["cache_file"]["path"] = (run_dir_ / "cache.db").string();
            EXPECT_EQ(json::parse(out.out), expected);
            ++rendered;
          }
        }
      }
    }
  }
  // Each fixture gives 2 proxies x 4 modes x 5 DNS settings x 2 IPv6 values = 80 runs. The count
  // has to follow when one of these lists grows.
  EXPECT_EQ(rendered, static_cast<int>(fixtures.size()) * 80);
}

// Each of these would make a root engine open, serve or listen on something the account chose.
TEST_F(EngineConfigCheck, RefusedOptionsStartNothingAndNameTheOption) {
  std::ifstream in(fs::path(TALOMA_SOURCE_DIR) / "tests" / "singbox" / "data" / "region_template.json");
  // The cases count on this base having a single inbound: an inbound they append is expected to be
  // reported as inbounds[1].
  const json base = json::parse(render(json::parse(in), ProxyMode::Tun, ModeKey::Smart, "", true, false));
  struct Case {
    const char* option;
    std::function<void(json&)> change;
  };
  // Each case pairs the option path expected in the message with the edit that provokes it. Some
  // values are near misses: 127.0.0.1.example begins like a loopback address but is a host name,
  // an inbound with no listen at all is refused under that same option, and the hosts path list
  // has a harmless first entry before the refused one.
  const Case cases[] = {
      {"log.output", [](json& c) { c["log"]["output"] = "/etc/sudoers.d/x"; }},
      {"experimental.clash_api.external_ui", [](json& c) { c["experimental"]["clash_api"]["external_ui"] = "/"; }},
      {"experimental.clash_api.external_ui_download_url",
       [](json& c) { c["experimental"]["clash_api"]["external_ui_download_url"] = "https://x.example/ui.zip"; }},
      {"experimental.clash_api.external_controller",
       [](json& c) { c["experimental"]["clash_api"]["external_controller"] = "0.0.0.0:9090"; }},
      {"experimental.clash_api.external_controller",
       [](json& c) { c["experimental"]["clash_api"]["external_controller"] = "127.0.0.1.example:9090"; }},
      {"experimental.v2ray_api", [](json& c) { c["experimental"]["v2ray_api"] = {{"listen", "0.0.0.0:1"}}; }},
      {"inbounds[1].type", [](json& c) { c["inbounds"].push_back({{"type", "redirect"}, {"listen", "127.0.0.1"}}); }},
      {"inbounds[1].listen", [](json& c) { c["inbounds"].push_back({{"type", "mixed"}, {"listen", "0.0.0.0"}}); }},
      {"inbounds[0].platform",
       [](json& c) { c["inbounds"][0]["platform"] = {{"http_proxy", {{"enabled", true}, {"server", "198.51.100.1"}}}}; }},
      {"inbounds[1].listen", [](json& c) { c["inbounds"].push_back({{"type", "mixed"}, {"listen_port", 1080}}); }},
      {"outbounds[0].type", [](json& c) { c["outbounds"][0] = {{"type", "tor"}, {"tag", "direct"}}; }},
      {"route.rule_set[0].path",
       [](json& c) { c["route"]["rule_set"][0] = {{"type", "local"}, {"tag", "x"}, {"path", "/etc/shadow"}}; }},
      {"route.rule_set[0].path",
       [](json& c) { c["route"]["rule_set"][0] = {{"type", "local"}, {"tag", "x"}, {"path", "../../etc/shadow"}}; }},
      {"outbounds[0].tls.certificate_path",
       [](json& c) { c["outbounds"][0]["tls"] = {{"enabled", true}, {"certificate_path", "/root/key.pem"}}; }},
      {"dns.servers[0].path", [](json& c) { c["dns"]["servers"][0] = {{"type", "hosts"}, {"tag", "h"}, {"path", {"ok", "/etc/hosts"}}}; }},
      {"ntp", [](json& c) { c["ntp"] = {{"enabled", true}, {"write_to_system", true}}; }},
      {"endpoints", [](json& c) { c["endpoints"] = json::array(); }},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so a refusal can come from that one change alone.
    json doc = base;
    c.change(doc);
    SCOPED_TRACE(c.option);
    const auto out = check(write("config.json", doc.dump()));
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.out, "") << "nothing to run";
    // The first line break must also be the last character. Empty output would satisfy this too,
    // since npos equals 0 - 1 in size_t, so the next check is the one that requires a message.
    EXPECT_EQ(out.err.find('\n'), out.err.size() - 1) << "one line: " << out.err;
    // The colon ends the option name, so a message about external_ui_download_url cannot pass for
    // external_ui.
    EXPECT_NE(out.err.find(std::string("refused ") + c.option + ":"), std::string::npos) << out.err;
  }
  // A relative path inside the run folder, a transport's URL path and a rule's process path are no files of root's.
  json allowed = base;
  allowed["route"]["rule_set"][0] = {{"type", "local"}, {"tag", "x"}, {"path", "rules/x.srs"}};
  allowed["outbounds"][0]["transport"] = {{"type", "ws"}, {"path", "/../etc/passwd"}};
  allowed["route"]["rules"][0]["process_path"] = {"/usr/bin/curl"};
  const auto out = check(write("config.json", allowed.dump()));
  EXPECT_EQ(out.code, 0) << out.err;
}

// Root reads only the invoking account's own regular file, never through a link, and of bounded size.
TEST_F(EngineConfigCheck, TheAccountsFileIsReadOnlyWhenItIsItsOwnPlainFile) {
  const fs::path good = write("good.json", R"({"log": {}})");
  EXPECT_EQ(check(good).code, 0);

  // The link's target belongs to the same account, so the refusal is due to the link and not to
  // ownership. The empty output shows that none of the target's text is passed on.
  const fs::path secret = write("secret.json", R"({"log": {"level": "root's secret"}})");
  const fs::path link = dir_ / "link.json";
  fs::create_symlink(secret, link);
  auto linked = check(link);
  EXPECT_EQ(linked.code, 1);
  EXPECT_NE(linked.err.find("a symbolic link"), std::string::npos) << linked.err;
  EXPECT_EQ(linked.out, "");

  // Claiming the next uid makes the test's own file look foreign, so the case needs no second
  // account and no root rights.
  auto foreign = check(good, ::getuid() + 1);
  EXPECT_EQ(foreign.code, 1);
  EXPECT_NE(foreign.err.find("owned by another account"), std::string::npos) << foreign.err;

  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang here.
  const fs::path fifo = dir_ / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = check(fifo);
  EXPECT_EQ(piped.code, 1) << "refused at once, never waited on";
  EXPECT_NE(piped.err.find("not a regular file"), std::string::npos) << piped.err;

  // The brackets balance, so this is well-formed JSON and its 300 levels are the reason for the
  // refusal.
  auto deep = check(write("deep.json", std::string(300, '[') + std::string(300, ']')));
  EXPECT_EQ(deep.code, 1);
  EXPECT_NE(deep.err.find("nesting deeper"), std::string::npos) << deep.err;

  // Status 2 marks a bad command line, as opposed to 1 for a refused file. The file is the good
  // one in both calls; first the owner is not a number, then the owner is 0 and the run folder is
  // relative.
  EXPECT_EQ(test::run_to_end({TALOMA_ENGINE_CHECK_PROGRAM, "check", good.string(), "x", run_dir_.string()}).code, 2);
  EXPECT_EQ(test::run_to_end({TALOMA_ENGINE_CHECK_PROGRAM, "check", good.string(), "0", "run"}).code, 2);
}

TEST(EngineConfigRules, LoopbackControllersOnly) {
  struct Case {
    const char* controller;
    bool allowed;
  };
  // Any 127.x.y.z address counts as loopback, as does [::1], but the name localhost does not. The
  // rest cover wildcard and private addresses, an octet above 255, and a port that is absent,
  // empty or followed by a letter.
  const Case cases[] = {
      {"127.0.0.1:16756", true}, {"127.8.9.10:1", true},   {"[::1]:9090", true},       {"0.0.0.0:9090", false},
      {"[::]:9090", false},      {"localhost:9090", false}, {"127.0.0.256:1", false}, {"127.0.0.1", false},
      {"127.0.0.1:", false},     {"10.0.0.1:9090", false},  {"127.0.0.1:90x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controller);
    json doc{{"experimental", {{"clash_api", {{"external_controller", c.controller}}}}}};
    EXPECT_EQ(checked_engine_config(doc, "/run").has_value(), c.allowed);
  }
}

}  // namespace
}  // namespace taloma::engine_check
