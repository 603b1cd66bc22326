/*
 * Runs the connectivity-test channels through ipc_invoke against one loopback HTTPS server, which
 * serves the lists, the lookups and the addresses to trace or probe. List and lookup addresses
 * come from the stored configuration, so those tests call install_config first; trace and probe
 * get their address in the payload and work without it. The server records each request, so after
 * checking the replies the tests can also check what was sent: path, encoding and cache headers.
 */
#include "commands/checker_channels.hpp"

#include <gtest/gtest.h>

#include "commands/ipc_invoke.hpp"
#include "runtime_config/config_fixture.hpp"
#include "runtime_config/runtime_config.hpp"

namespace taloma::commands {
namespace {

using nlohmann::json;

// The five channels through ipc_invoke, the lists and lookups on one loopback HTTPS server.
class CheckerChannels : public ::testing::Test {
 protected:
  // An empty prefix means the server's own /lists/ directory; a test passes another one to vary
  // the slashes.
  void install_config(const std::string& json_prefix = "") {
    json doc = rc_test::sample_document();
    doc["checkerJsonPrefix"] = json_prefix.empty() ? server.url("/lists/") : json_prefix;
    // Padded on purpose: the lookup test passes only if the prefix is trimmed before the address
    // is appended.
    doc["checkerIpLookupUrlPrefix"] = "  " + server.url("/ip/") + " ";
    doc["checkerIpv6LookupUrl"] = server.url("/ipv6");
    ASSERT_TRUE(runtime_config::store_runtime_app_config(state, *runtime_config::parse_remote_app_config(doc)));
  }
  IpcInvokeResponse invoke(const std::string& channel, json payload = nullptr) {
    return ipc_invoke(app, window, state, IpcInvokeRequest{channel, std::move(payload)});
  }
  // Compares code and message only; tests that care about details look at them separately.
  static void expect_error(const IpcInvokeResponse& r, const std::string& code, const std::string& message) {
    ASSERT_FALSE(r.ok) << r.to_json_text();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, code);
    EXPECT_EQ(r.error->message, message);
  }

  rc_test::TempHome home;
  test::LoopbackServer server{test::Scheme::Https};
  http::Client client = *http::build_shared_client();
  state::BridgeState state{client};
  shell::AppHandle app;
  shell::Window window;
};

TEST_F(CheckerChannels, PayloadChecksComeFirst) {
  struct Case {
    const char* channel;
    json payload;
    const char* message;
  };
  // File names must match exactly, so a capital letter or a leading blank is refused. A missing
  // member, a wrong type and a payload that is no object share one message. For the addresses,
  // plain http is refused even on loopback.
  const Case cases[] = {
      {"checker:getConfig", json{{"filename", 7}}, "filename must be a string"},
      {"checker:getConfig", json::array({"split.json"}), "filename must be a string"},
      {"checker:getConfig", nullptr, "filename must be a string"},
      {"checker:getConfig", json{{"filename", "Split.json"}}, "Invalid connectivity test config filename"},
      {"checker:getConfig", json{{"filename", " split.json"}}, "Invalid connectivity test config filename"},
      {"checker:trace", json{{"url", 1}}, "url must be a string"},
      {"checker:probe", json{{"link", "https://x"}}, "url must be a string"},
      {"checker:trace", json{{"url", "http://127.0.0.1/trace"}}, "Only HTTPS URLs are allowed"},
      {"checker:probe", json{{"url", "not a url"}}, "Invalid URL format"},
      {"checker:lookupIp", json{{"ip", "   "}}, "ip must be a non-empty string"},
      {"checker:lookupIp", json{{"ip", 1}}, "ip must be a non-empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " " + c.payload.dump());
    auto r = invoke(c.channel, c.payload);
    // No configuration is stored in this test, so a validation error here, and not
    // RUNTIME_CONFIG_NOT_READY, shows that the payload is checked first.
    expect_error(r, "VALIDATION_ERROR", c.message);
    EXPECT_FALSE(r.error->details);
  }
  // A refused payload must not cause any traffic.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CheckerChannels, WithoutARemoteConfigurationTheListsAndLookupsWait) {
  // The payloads are valid, so the only thing left to fail is the missing configuration. The first
  // element spells out the pair type, and the plain braces after it take theirs from it.
  for (const auto& [channel, payload] : {std::pair<const char*, json>{"checker:getConfig", json{{"filename", "stun.json"}}},
                                         {"checker:lookupIp", json{{"ip", "1.2.3.4"}}},
                                         {"checker:lookupIpv6", nullptr}}) {
    SCOPED_TRACE(channel);
    expect_error(invoke(channel, payload), "RUNTIME_CONFIG_NOT_READY", "Remote app configuration has not been fetched yet");
  }
}

TEST_F(CheckerChannels, GetConfigAnswersTheDocumentAsItCame) {
  // The doubled slash at the end must collapse: the request is expected at /lists/split.json.
  install_config(server.url("/lists//"));
  // Neither body has a fixed shape, one being a mixed array and the other a bare string; any valid
  // JSON is passed on as it is.
  server.reply("GET", "/lists/split.json", 200, R"([{"name": "a"}, 2])", "application/json");
  server.reply("GET", "/lists/stun.json", 200, R"("just text")", "application/json");
  auto split = invoke("checker:getConfig", json{{"filename", "split.json"}});
  ASSERT_TRUE(split.ok) << split.to_json_text();
  EXPECT_EQ(split.data, json::parse(R"([{"name": "a"}, 2])"));
  auto stun = invoke("checker:getConfig", json{{"filename", "stun.json"}});
  EXPECT_EQ(stun.data, json("just text"));
  // An accepted file name, but the server has no route for it, so the failure is the 404 and not
  // the name check.
  expect_error(invoke("checker:getConfig", json{{"filename", "reachable.json"}}), "API_HTTP_ERROR",
               "Connectivity test config response is not successful");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/lists/split.json");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header_count("Cache-Control"), 0u);
}

TEST_F(CheckerChannels, TraceAndProbe) {
  // The empty second ip line must not replace the address found before it. The fl line has no
  // member of its own and shows up only in raw, which keeps the full text.
  server.reply("GET", "/trace", 200, "fl=x\nip=203.0.113.5\nloc=SE\nip=\n");
  server.reply("GET", "/probe", 200, "body");
  server.reply("GET", "/gone", 404, "");

  auto trace = invoke("checker:trace", json{{"url", " " + server.url("/trace") + " "}});
  ASSERT_TRUE(trace.ok) << trace.to_json_text();
  EXPECT_EQ(trace.data, (json{{"ip", "203.0.113.5"}, {"loc", "SE"}, {"raw", "fl=x\nip=203.0.113.5\nloc=SE\nip=\n"}}));

  auto probe = invoke("checker:probe", json{{"url", server.url("/probe")}});
  ASSERT_TRUE(probe.ok) << probe.to_json_text();
  // The time differs from run to run, so only its type is checked, along with its being the sole
  // member of the reply.
  ASSERT_TRUE(probe.data.at("durationMs").is_number_unsigned());
  EXPECT_EQ(probe.data.size(), 1u);

  auto gone = invoke("checker:probe", json{{"url", server.url("/gone")}});
  expect_error(gone, "API_HTTP_ERROR", "Connectivity test probe response is not successful");
  EXPECT_EQ(*gone.error->details, (json{{"url", server.url("/gone")}, {"status", 404}}));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Accept"), "text/plain");
  EXPECT_EQ(seen[1].header("Accept"), "*/*");
  // Covers the failed probe as well. A cached answer or a reused connection would say nothing
  // about whether the address can be reached now.
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("Cache-Control"), "no-store, no-cache, max-age=0, must-revalidate");
    EXPECT_EQ(r.header("Pragma"), "no-cache");
    EXPECT_EQ(r.header("Expires"), "0");
    EXPECT_EQ(r.header("Connection"), "close");
  }
}

TEST_F(CheckerChannels, LookupsEncodeTheAddressAndNormaliseTheAnswer) {
  install_config();
  // A wildcard, because the encoded address forms the last part of the path.
  server.on("GET", "/ip/*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"asn": "174", "isp": "Cogent", "region_name": "Ohio"})", "application/json");
  });
  server.reply("GET", "/ipv6", 200, R"({"ip": " 2001:db8::7 "})", "application/json");

  auto lookup = invoke("checker:lookupIp", json{{"ip", "  fe80::1 x "}});
  ASSERT_TRUE(lookup.ok) << lookup.to_json_text();
  // The number "174" gets its AS prefix, region_name is returned as region, and each field the
  // service left out is present as null.
  EXPECT_EQ(lookup.data, (json{{"asn", "AS174"},
                               {"asnOrganization", nullptr},
                               {"country", nullptr},
                               {"countryCode", nullptr},
                               {"isp", "Cogent"},
                               {"organization", nullptr},
                               {"region", "Ohio"}}));
  auto v6 = invoke("checker:lookupIpv6", json{{"ignored", 1}});
  ASSERT_TRUE(v6.ok);
  // The blanks around the address in the service's answer are gone.
  EXPECT_EQ(v6.data, (json{{"ip", "2001:db8::7"}}));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The input "  fe80::1 x " loses its outer blanks, then each colon becomes %3A and the inner
  // blank a plus sign. The target is compared because it shows the encoded form.
  EXPECT_EQ(seen[0].target, "/ip/fe80%3A%3A1+x");
  // Of the two lookups only the IPv6 one asks for an uncached answer; the other goes out without
  // the header.
  EXPECT_EQ(seen[0].header_count("Pragma"), 0u);
  EXPECT_EQ(seen[1].header("Accept"), "application/json");
  EXPECT_EQ(seen[1].header("Pragma"), "no-cache");
}

}  // namespace
}  // namespace taloma::commands
