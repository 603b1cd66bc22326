/*
 * Checks both halves of the probe's configuration: the text rendered from a login document and the
 * file it is written to. The render tests feed JSON literals to render_latency_probe_config and
 * either compare the whole text or parse it back and look at its outbounds. The file tests run in
 * a temporary home, get the location from latency_probe_config_path, hand it to
 * write_latency_probe_config and then look at modes, contents and error details on the real file
 * system.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "latency_probe/probe.hpp"
#include "runtime_config/config_fixture.hpp"
#include "singbox/control_api_secret.hpp"

namespace taloma::latency_probe {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Also spelled out in the expected text of the first test, so both have to change together.
constexpr const char* kController = "127.0.0.1:16757";

// Puts a fixed word in place of the first occurrence of the control API secret, which is asked for
// at run time, so that the expected text can be a literal. A text without the secret comes back
// unchanged.
std::string replace_secret(std::string text) {
  const std::string secret = singbox::control_api_secret();
  if (const auto at = text.find(secret); at != std::string::npos) text.replace(at, secret.size(), "SECRET");
  return text;
}

TEST(RenderLatencyProbeConfig, OnlyUnsupportedNodesGiveAProbeWithNoOutbounds) {
  // Neither node of product 7 can become an outbound: one has an unknown type, the other a port of
  // 70000, above the highest possible 65535.
  const json login = json::parse(R"({"packages": [
      {"sid": 3, "node": []},
      {"sid": 7, "uuid": "u", "node": [{"id": "x1", "type": "carrier-pigeon", "address": "127.0.0.1", "client_port": 1},
                          {"id": "x2", "type": "socks", "address": "127.0.0.1", "client_port": 70000}]}]})");
  auto text = render_latency_probe_config(login, 7, kController);
  // The result has two layers: the outer one carries an error, the inner one may be empty although
  // the call succeeded. Both have to be checked before the double dereference below.
  ASSERT_TRUE(text && *text) << (text ? "none" : core::debug_string(text.error()));
  // Compared as text, so key order, indentation and the final newline count too.
  EXPECT_EQ(replace_secret(**text), R"({
  "dns": {
    "servers": [
      {
        "server": "1.1.1.1",
        "tag": "dns_resolver",
        "type": "udp"
      }
    ]
  },
  "experimental": {
    "clash_api": {
      "external_controller": "127.0.0.1:16757",
      "secret": "SECRET"
    }
  },
  "inbounds": [],
  "log": {
    "level": "warn"
  },
  "outbounds": []
}
)");
}

TEST(RenderLatencyProbeConfig, EveryBuildableNodeOfTheProductInItsOrderAndNoPackageGivesNone) {
  const json login = json::parse(R"({"packages": [
      {"sid": 7, "uuid": "u", "node": [{"id": " z1 ", "type": "socks", "address": "example.org", "client_port": 1, "country": "CN"},
                          {"id": "bad", "type": "unknown"},
                          {"id": "a1", "type": "socks", "address": "127.0.0.1", "client_port": 2}]}]})");
  // No sid of that number: the first package with nodes; no region filter applies.
  for (const std::optional<std::int64_t> sid : {std::optional<std::int64_t>(7), std::optional<std::int64_t>(99),
                                                std::optional<std::int64_t>()}) {
    // 7 matches the package, 99 matches nothing and the last case gives no number, yet all three
    // must end at the same package.
    auto text = render_latency_probe_config(login, sid, kController);
    ASSERT_TRUE(text && *text);
    const json config = json::parse(**text);
    ASSERT_EQ(config["outbounds"].size(), 2u);
    EXPECT_EQ(config["outbounds"][0]["tag"], "z1");
    // This server is a host name, so its outbound has to name the DNS entry that resolves it.
    EXPECT_EQ(config["outbounds"][0]["domain_resolver"], "dns_resolver");
    EXPECT_EQ(config["outbounds"][1]["tag"], "a1");
  }
  // No package of that sid and none with nodes.
  auto none = render_latency_probe_config(json::parse(R"({"packages": [{"sid": 1, "node": []}]})"), 2, kController);
  // Having nothing to probe is a success with an empty inner value, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Two outbounds of one tag would make the engine refuse the probe's whole configuration.
TEST(RenderLatencyProbeConfig, ALaterNodeOfAnIdIsLeftOut) {
  // The second id is " a1", which equals the first only after trimming. Its different type shows
  // below which of the two was kept.
  const json login = json::parse(R"({"packages": [
      {"sid": 7, "uuid": "u", "node": [{"id": "a1", "type": "socks", "address": "127.0.0.1", "client_port": 1},
                          {"id": " a1", "type": "http", "address": "127.0.0.1", "client_port": 2},
                          {"id": "b1", "type": "socks", "address": "127.0.0.1", "client_port": 3}]}]})");
  auto text = render_latency_probe_config(login, 7, kController);
  ASSERT_TRUE(text && *text);
  const json config = json::parse(**text);
  ASSERT_EQ(config["outbounds"].size(), 2u);
  EXPECT_EQ(config["outbounds"][0]["tag"], "a1");
  EXPECT_EQ(config["outbounds"][0]["type"], "socks");
  EXPECT_EQ(config["outbounds"][1]["tag"], "b1");
}

class ProbeConfigFile : public ::testing::Test {
 protected:
  static mode_t mode_of(const fs::path& p) {
    // Zeroed because a failed stat is reported without ending the test, and the mode returned
    // would otherwise be indeterminate.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Drops the file type bits, which would make a comparison with 0600 fail, and keeps the
    // permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }
  rc_test::TempHome home;
};

TEST_F(ProbeConfigFile, IsOwnerOnlyFromTheStartEvenUnderAnOpenUmaskAndOverAnOlderFile) {
  auto path = latency_probe_config_path();
  ASSERT_TRUE(path);
  // Only the end is compared, since the front depends on the temporary home.
  EXPECT_TRUE(path->string().ends_with("/com.taloma.desktop/sing-box/latency-probe/config.json"));
  // A mask of 0 removes no bits, so the modes seen below are those the writer itself asked for.
  // The mask belongs to the whole process and is put back after the second write.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(write_latency_probe_config(*path, "first\n"));
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(path->parent_path()), 0700u);

  // An older readable file is replaced, not rewritten in place with its old mode.
  fs::permissions(*path, fs::perms(0644));
  ASSERT_TRUE(write_latency_probe_config(*path, "second\n"));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(*path), 0600u);
  std::ifstream in(*path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second\n");
  // A single entry means that no temporary file was left beside config.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(path->parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ProbeConfigFile, FailuresNameTheFolderOrTheFile) {
  auto path = latency_probe_config_path();
  ASSERT_TRUE(path);
  // A file where the folder should be.
  fs::create_directories(path->parent_path().parent_path());
  // The unnamed stream is closed at the end of this statement, so the file is in place before the
  // write is tried.
  std::ofstream(path->parent_path()) << "x";
  auto dir_failed = write_latency_probe_config(*path, "x");
  ASSERT_FALSE(dir_failed);
  EXPECT_EQ(dir_failed.error().code, "SINGBOX_CONFIG_WRITE_FAILED");
  EXPECT_EQ(dir_failed.error().message, "Failed to prepare latency probe config directory");
  EXPECT_EQ(dir_failed.error().details->at("path"), path->parent_path().string());

  // The plain file has to go first, or no folder could be created under its name.
  fs::remove(path->parent_path());
  fs::create_directories(*path);  // a folder where the file should be
  auto file_failed = write_latency_probe_config(*path, "x");
  ASSERT_FALSE(file_failed);
  EXPECT_EQ(file_failed.error().message, "Failed to write latency probe config");
  EXPECT_EQ(file_failed.error().details->at("path"), path->string());
  // Only the type is checked, so the wording of the reason may vary.
  EXPECT_TRUE(file_failed.error().details->at("reason").is_string());
}

}  // namespace
}  // namespace taloma::latency_probe
