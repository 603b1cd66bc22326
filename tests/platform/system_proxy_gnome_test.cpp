/*
 * Checks how GNOME proxy settings are parsed from GVariant text and from a whole settings listing,
 * and how the proxy is switched off through a gsettings program. The parsing tests work on strings
 * alone: quoted values become the fields of a settings record, and unreadable input gives an empty
 * result. The disabling tests need a fixture that puts a keyfile in a temporary directory first;
 * the facility then writes and the test reads the stored text back. Failure tests swap in a path
 * with no program behind it or a small script that refuses.
 */
#include "platform/system_proxy_gnome.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "support/gnome_keyfile.hpp"

namespace taloma::platform {
namespace {

// The value must be one complete quoted string. 'a' 'b' begins and ends with a quote and is still
// refused, so stripping the outer quotes would not be enough. Escapes are resolved too: a\'b\\c
// between quotes becomes a'b\c.
TEST(GVariantText, StringsAndStringArrays) {
  EXPECT_EQ(parse_gvariant_string("'manual'"), "manual");
  EXPECT_EQ(parse_gvariant_string(" \"it's\" "), "it's");
  EXPECT_EQ(parse_gvariant_string(R"('a\'b\\c')"), "a'b\\c");
  EXPECT_EQ(parse_gvariant_string("''"), "");
  EXPECT_FALSE(parse_gvariant_string("manual"));
  EXPECT_FALSE(parse_gvariant_string("'a' 'b'"));

  using List = std::vector<std::string>;
  EXPECT_EQ(parse_gvariant_string_array("['localhost', '127.0.0.0/8', '::1']"), (List{"localhost", "127.0.0.0/8", "::1"}));
  // GVariant prints an empty array with its type in front, because [] alone does not tell the
  // element type. Both spellings must give an empty list, which differs from the empty result for
  // unreadable text.
  EXPECT_EQ(parse_gvariant_string_array("@as []"), List{});
  EXPECT_EQ(parse_gvariant_string_array("[]"), List{});
  // A comma inside the quotes belongs to the element, so splitting the text at commas would
  // wrongly give two entries.
  EXPECT_EQ(parse_gvariant_string_array("['a,b']"), List{"a,b"});
  EXPECT_FALSE(parse_gvariant_string_array("['a',]"));
  EXPECT_FALSE(parse_gvariant_string_array("['a'"));
  EXPECT_FALSE(parse_gvariant_string_array("'a'"));
}

// Builds a listing with one "schema key value" line per setting. Arguments are inserted as they
// are, so callers pass the GVariant quotes themselves, and the host order is socks, https, http.
// The ports are fixed at 1080, 2080 and 8080, which lets a test notice swapped protocols.
std::string listing(std::string_view mode, std::string_view socks_host = "''", std::string_view https_host = "''",
                    std::string_view http_host = "''", std::string_view ignore = "['localhost', '::1']") {
  std::string text;
  text += "org.gnome.system.proxy autoconfig-url ''\n";
  text += "org.gnome.system.proxy ignore-hosts " + std::string(ignore) + "\n";
  text += "org.gnome.system.proxy mode " + std::string(mode) + "\n";
  text += "org.gnome.system.proxy use-same-proxy true\n";
  text += "org.gnome.system.proxy.http authentication-password 'secret'\n";
  text += "org.gnome.system.proxy.http enabled false\n";
  text += "org.gnome.system.proxy.http host " + std::string(http_host) + "\n";
  text += "org.gnome.system.proxy.http port 8080\n";
  text += "org.gnome.system.proxy.https host " + std::string(https_host) + "\n";
  text += "org.gnome.system.proxy.https port 2080\n";
  text += "org.gnome.system.proxy.socks host " + std::string(socks_host) + "\n";
  text += "org.gnome.system.proxy.socks port 1080\n";
  return text;
}

// The host decides whether a proxy counts as enabled: the web proxy is on although the listing
// says "enabled false" for http. The socks entry has an empty host, so it is off but keeps its
// port 1080.
TEST(GnomeProxyListing, ManualModeEnablesEachProxyWithAHost) {
  auto s = parse_gnome_proxy_listing(listing("'manual'", "''", "'127.0.0.1'", "'proxy.lan'"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->service, "GNOME");
  EXPECT_EQ(s->socks, (ProxySetting{false, "", 1080}));
  EXPECT_EQ(s->secure_web, (ProxySetting{true, "127.0.0.1", 2080}));
  EXPECT_EQ(s->web, (ProxySetting{true, "proxy.lan", 8080}));
  EXPECT_EQ(s->bypass, "localhost,::1");
}

// All three hosts are filled in here, so the mode is the sole reason for the proxies being off.
TEST(GnomeProxyListing, OtherModesEnableNothing) {
  for (const char* mode : {"'none'", "'auto'"}) {
    SCOPED_TRACE(mode);
    auto s = parse_gnome_proxy_listing(listing(mode, "'127.0.0.1'", "'127.0.0.1'", "'127.0.0.1'"));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->socks.enabled);
    EXPECT_FALSE(s->secure_web.enabled);
    EXPECT_FALSE(s->web.enabled);
  }
}

TEST(GnomeProxyListing, UnreadableListings) {
  EXPECT_FALSE(parse_gnome_proxy_listing(""));
  EXPECT_FALSE(parse_gnome_proxy_listing("No such schema “org.gnome.system.proxy”\n"));
  // Without its quotes the mode is no GVariant string, and a listing whose mode cannot be read is
  // refused as a whole.
  EXPECT_FALSE(parse_gnome_proxy_listing(listing("manual")));
  // A bypass list that cannot be read leaves the proxies usable without one.
  auto s = parse_gnome_proxy_listing(listing("'manual'", "'h'", "''", "''", "oops"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->bypass);
  EXPECT_TRUE(s->socks.enabled);
}

class GnomeDisable : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and holds the real directory name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "taloma-gnome-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    keyfile_.emplace(root_ / "config");
  }
  void TearDown() override {
    // The keyfile object goes first, while the directory it was given still exists.
    keyfile_.reset();
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
  std::optional<test::GnomeKeyfile> keyfile_;
};

TEST_F(GnomeDisable, ModeNoneAndHttpOffWithTheRestLeftAsItWas) {
  using test::GnomeKeyfile;
  GnomeKeyfile::set_manual(2080);
  GnomeKeyfile::set("org.gnome.system.proxy", "ignore-hosts", "['localhost', '127.0.0.0/8', 'intranet.lan']");
  GnomeSystemProxy facility(test::kGsettings);
  ASSERT_TRUE(facility.disable());
  EXPECT_EQ(GnomeKeyfile::mode(), "'none'");
  EXPECT_EQ(GnomeKeyfile::get("org.gnome.system.proxy.http", "enabled"), "false");
  // Compared as stored text, so a rewritten or reordered bypass list would show as well as a lost
  // one.
  EXPECT_EQ(GnomeKeyfile::get("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '127.0.0.0/8', 'intranet.lan']");
  EXPECT_EQ(GnomeKeyfile::get("org.gnome.system.proxy.http", "port"), "2080");
  auto read = facility.read_settings();
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->web.enabled);
  // Switching off what is off already is no failure.
  EXPECT_TRUE(facility.disable());
}

TEST_F(GnomeDisable, AFailedWriteNamesTheSettingAndGsettingsWords) {
  // Nothing exists at this path, so the command cannot run and there is no exit status to report.
  // The reason still says "gsettings", not the path it was given.
  const auto missing = root_ / "no-gsettings";
  auto not_run = GnomeSystemProxy(missing.string()).disable();
  ASSERT_FALSE(not_run);
  EXPECT_EQ(not_run.error().code, "SYSTEM_PROXY_DISABLE_FAILED");
  EXPECT_EQ(not_run.error().message, "Failed to disable system proxy");
  EXPECT_EQ(not_run.error().details,
            (nlohmann::json{{"reason", "gsettings set org.gnome.system.proxy mode 'none' did not run to its end"}}));

  const auto refusing = root_ / "gsettings";
  // The stream is a temporary that closes at the end of this statement. The script is therefore
  // complete, and no longer open for writing, when it is executed.
  std::ofstream(refusing) << "#!/bin/sh\necho 'No such schema' >&2\nexit 1\n";
  std::filesystem::permissions(refusing, std::filesystem::perms::owner_all);
  auto refused = GnomeSystemProxy(refusing.string()).disable();
  ASSERT_FALSE(refused);
  // The reason joins the exit status with what the script wrote to stderr, less the newline that
  // echo added.
  EXPECT_EQ(refused.error().details,
            (nlohmann::json{{"reason", "gsettings set org.gnome.system.proxy mode 'none' exited with status 1: No such schema"}}));
}

}  // namespace
}  // namespace taloma::platform
