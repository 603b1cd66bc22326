#include "platform/system_proxy_gnome.hpp"

#include <gtest/gtest.h>

namespace taloma::platform {
namespace {

TEST(GVariantText, StringsAndStringArrays) {
  EXPECT_EQ(parse_gvariant_string("'manual'"), "manual");
  EXPECT_EQ(parse_gvariant_string(" \"it's\" "), "it's");
  EXPECT_EQ(parse_gvariant_string(R"('a\'b\\c')"), "a'b\\c");
  EXPECT_EQ(parse_gvariant_string("''"), "");
  EXPECT_FALSE(parse_gvariant_string("manual"));
  EXPECT_FALSE(parse_gvariant_string("'a' 'b'"));

  using List = std::vector<std::string>;
  EXPECT_EQ(parse_gvariant_string_array("['localhost', '127.0.0.0/8', '::1']"), (List{"localhost", "127.0.0.0/8", "::1"}));
  EXPECT_EQ(parse_gvariant_string_array("@as []"), List{});
  EXPECT_EQ(parse_gvariant_string_array("[]"), List{});
  EXPECT_EQ(parse_gvariant_string_array("['a,b']"), List{"a,b"});
  EXPECT_FALSE(parse_gvariant_string_array("['a',]"));
  EXPECT_FALSE(parse_gvariant_string_array("['a'"));
  EXPECT_FALSE(parse_gvariant_string_array("'a'"));
}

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

TEST(GnomeProxyListing, ManualModeEnablesEachProxyWithAHost) {
  auto s = parse_gnome_proxy_listing(listing("'manual'", "''", "'127.0.0.1'", "'proxy.lan'"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->service, "GNOME");
  EXPECT_EQ(s->socks, (ProxySetting{false, "", 1080}));
  EXPECT_EQ(s->secure_web, (ProxySetting{true, "127.0.0.1", 2080}));
  EXPECT_EQ(s->web, (ProxySetting{true, "proxy.lan", 8080}));
  EXPECT_EQ(s->bypass, "localhost,::1");
}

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
  EXPECT_FALSE(parse_gnome_proxy_listing(listing("manual")));
  // A bypass list that cannot be read leaves the proxies usable without one.
  auto s = parse_gnome_proxy_listing(listing("'manual'", "'h'", "''", "''", "oops"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->bypass);
  EXPECT_TRUE(s->socks.enabled);
}

}  // namespace
}  // namespace taloma::platform
