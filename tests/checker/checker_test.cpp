/*
 * Exercises the connectivity checker from its pure helpers up to HTTPS requests routed through the
 * system proxy. The pure tests run tables through the URL builder and the answer parsers. The
 * request tests register replies on a loopback HTTPS server, send a ConnectivityRequest and check
 * the result, or the error code and message. The proxy tests hand a settings reader to
 * build_checker_client and then look at which relay proxy saw a connection. The last fixture reads
 * settings through the real gsettings program and restores the environment it changed.
 */
#include "checker/checker.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "core/command.hpp"
#include "platform/system_proxy_gnome.hpp"

#include "support/fake_system_proxy.hpp"
#include "support/loopback.hpp"
#include "support/relay_proxy.hpp"
#include "support/test_pki.hpp"

namespace taloma::checker {
namespace {

using nlohmann::json;
using platform::ProxySetting;
using platform::SystemProxySettings;

// GoogleTest builds a new fixture for each test, so every test has its own server and request log.
class CheckerTest : public ::testing::Test {
 protected:
  // The loopback server speaks HTTPS with a test certificate, which clients reject unless the test
  // CA is trusted.
  void SetUp() override { test::trust_test_ca(); }

  // Cache headers, head-only mode and the timeout keep their defaults here; tests that need them
  // set the fields on the returned request.
  ConnectivityRequest request(std::string url, std::string label = "config") {
    return {.client = client, .url = std::move(url), .accept = "application/json", .label = std::move(label)};
  }

  http::Client client = *http::build_external_client();
  test::LoopbackServer server{test::Scheme::Https};
};

// ---- pure parts ----

TEST(CheckerConfigUrl, OnlyTheThreeListNamesAsWritten) {
  struct Case {
    const char* name;
    bool accepted;
  };
  // Names are compared exactly, with no trimming or case folding. This also keeps a path step such
  // as "../split.json" out of the URL.
  const Case cases[] = {{"split.json", true},   {"reachable.json", true}, {"stun.json", true},
                        {"Split.json", false},  {" split.json", false},   {"split.json ", false},
                        {"other.json", false},  {"", false},              {"../split.json", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = checker_config_url("https://lists.example/json", c.name);
    if (c.accepted) {
      ASSERT_TRUE(url);
      EXPECT_EQ(*url, std::string("https://lists.example/json/") + c.name);
    } else {
      ASSERT_FALSE(url);
      // Every refused name gives the same error, whatever is wrong with it.
      EXPECT_EQ(url.error(), core::make_app_error("VALIDATION_ERROR", "Invalid connectivity test config filename"));
    }
  }
}

TEST(CheckerConfigUrl, PrefixIsTrimmedAndEndsInOneSlash) {
  // Outer spaces go first, then the run of trailing slashes shrinks to one, so "json//" and
  // "stun.json" join as "json/stun.json".
  EXPECT_EQ(*checker_config_url("  https://lists.example/json//  ", "stun.json"), "https://lists.example/json/stun.json");
  EXPECT_EQ(*checker_config_url("https://lists.example", "stun.json"), "https://lists.example/stun.json");
  // A well-formed http URL and an empty prefix are told apart by their messages.
  EXPECT_EQ(checker_config_url("http://lists.example/", "stun.json").error().message, "Only HTTPS URLs are allowed");
  EXPECT_EQ(checker_config_url("", "stun.json").error().message, "Invalid URL format");
}

TEST(ParseTraceText, LastNonEmptyValueWinsAndRawIsKept) {
  struct Case {
    const char* text;
    std::optional<std::string> ip;
    std::optional<std::string> loc;
  };
  const Case cases[] = {
      {"fl=1\nip=203.0.113.5\nloc=DE\nts=1\nip=\n", "203.0.113.5", "DE"},
      {"ip=1.1.1.1\nip=2.2.2.2\n", "2.2.2.2", std::nullopt},
      {"  ip  =  9.9.9.9  \r\n loc = US \r\n", "9.9.9.9", "US"},
      {"no equals here\nIP=1.2.3.4\nloc=\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"a=b=c\nip=x=y", "x=y", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_trace_text(c.text);
    EXPECT_EQ(r.ip, c.ip);
    EXPECT_EQ(r.loc, c.loc);
    EXPECT_EQ(r.raw, c.text);
  }
  // Missing values appear as null members, so a reader of the JSON finds the same three keys each
  // time.
  EXPECT_EQ(trace_result_json(parse_trace_text("x")), (json{{"ip", nullptr}, {"loc", nullptr}, {"raw", "x"}}));
}

TEST(IpLookupResult, SourcesFallbacksAndTypes) {
  struct Case {
    const char* answer;
    json expected_subset;
  };
  // Fallbacks depend on whether the preferred key is present, not on whether its value is usable.
  // A null asn hides as.number, a null isp hides organization, and a numeric region hides
  // regionName. With those keys absent, the fallback is taken. A bare 174 gains the "AS" prefix,
  // while "as174" already has one and keeps its case. ASN and organization texts are trimmed, with
  // blank becoming null, but isp keeps its padding.
  const Case cases[] = {
      {R"({"asn": 174})", {{"asn", "AS174"}}},
      {R"({"asn": " 174 "})", {{"asn", "AS174"}}},
      {R"({"asn": "as174"})", {{"asn", "as174"}}},
      {R"({"asn": "   "})", {{"asn", nullptr}}},
      {R"({"as": {"number": 174, "organization": " Cogent "}})", {{"asn", "AS174"}, {"asnOrganization", "Cogent"}}},
      {R"({"asn": null, "as": {"number": 174}})", {{"asn", nullptr}}},
      {R"({"asn": true})", {{"asn", nullptr}}},
      {R"({"asn_organization": "  "})", {{"asnOrganization", nullptr}}},
      {R"({"isp": null, "organization": "Org"})", {{"isp", nullptr}, {"organization", "Org"}}},
      {R"({"organization": "Org"})", {{"isp", "Org"}}},
      {R"({"isp": " padded "})", {{"isp", " padded "}}},
      {R"({"region_name": "Bavaria"})", {{"region", "Bavaria"}}},
      {R"({"regionName": "Bavaria", "region": 3})", {{"region", nullptr}}},
      {R"({"countryCode": "DE", "country": "Germany"})", {{"countryCode", "DE"}, {"country", "Germany"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const json result = ip_lookup_result(json::parse(c.answer));
    // The result has the same seven keys for any answer; the table rows then check just the
    // members they are about.
    ASSERT_EQ(result.size(), 7u);
    for (const auto& [key, value] : c.expected_subset.items()) EXPECT_EQ(result.at(key), value) << key;
  }
  const json all_null = {{"asn", nullptr},          {"asnOrganization", nullptr}, {"country", nullptr},
                         {"countryCode", nullptr},  {"isp", nullptr},             {"organization", nullptr},
                         {"region", nullptr}};
  // An answer that is not an object is no error: it gives the seven keys, each null.
  EXPECT_EQ(ip_lookup_result(json::parse(R"([{"asn": 1}])")), all_null);
  EXPECT_EQ(ip_lookup_result(json("AS174")), all_null);
}

TEST(Ipv6LookupResult, OnlyAnAddressWithAColon) {
  // The lookup may answer with an IPv4 address. That has no colon, so it is reported as null and
  // not as an IPv6 result.
  EXPECT_EQ(ipv6_lookup_result(json{{"ip", "203.0.113.5"}}), (json{{"ip", nullptr}}));
  EXPECT_EQ(ipv6_lookup_result(json{{"ip", "  2001:db8::1 \n"}}), (json{{"ip", "2001:db8::1"}}));
  EXPECT_EQ(ipv6_lookup_result(json{{"ip", 6}}), (json{{"ip", nullptr}}));
  EXPECT_EQ(ipv6_lookup_result(json::array({"2001:db8::1"})), (json{{"ip", nullptr}}));
}

TEST(ProxyUrl, SchemesAndBracketedIpv6) {
  EXPECT_EQ(proxy_url("http", "127.0.0.1", 2080), "http://127.0.0.1:2080");
  EXPECT_EQ(proxy_url("socks5h", "proxy.lan", 1080), "socks5h://proxy.lan:1080");
  // The brackets keep the colons of an IPv6 address apart from the port separator. A host that
  // already has them must not get a second pair.
  EXPECT_EQ(proxy_url("http", "::1", 8080), "http://[::1]:8080");
  EXPECT_EQ(proxy_url("http", "[::1]", 8080), "http://[::1]:8080");
}

// ---- requests against loopback servers ----

TEST_F(CheckerTest, JsonAnswersOfAnyTypeComeBackUnchanged) {
  server.reply("GET", "/array", 200, R"([1, {"b": 2}])", "application/json");
  server.reply("GET", "/string", 200, R"("text")", "application/json");
  EXPECT_EQ(*fetch_checker_json(request(server.url("/array"))), json::parse(R"([1, {"b": 2}])"));
  EXPECT_EQ(*fetch_checker_json(request(server.url("/string"))), json("text"));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  // No cache headers are sent unless the request asks for them with no_cache.
  EXPECT_EQ(seen[0].header_count("Pragma"), 0u);
}

TEST_F(CheckerTest, FailuresCarryTheirCodes) {
  server.reply("GET", "/empty", 200, "", "application/json");
  server.reply("GET", "/html", 200, "<html>", "text/html");
  server.reply("GET", "/missing", 404, "no");
  // The 2000 ms pause has to stay well above the 300 ms timeout set below, or the reply could
  // arrive in time.
  server.on("GET", "/slow", [this](const httplib::Request&, httplib::Response& res) {
    server.pause(std::chrono::milliseconds(2000));
    res.set_content("{}", "application/json");
  });

  // An empty body with status 200 fails in the same way as HTML: neither parses as JSON.
  for (const char* path : {"/empty", "/html"}) {
    SCOPED_TRACE(path);
    auto r = fetch_checker_json(request(server.url(path), "IP lookup"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "API_INVALID_RESPONSE");
    EXPECT_EQ(r.error().message, "Connectivity test IP lookup response is not valid JSON");
    EXPECT_EQ(r.error().details->at("url"), server.url(path));
    EXPECT_TRUE(r.error().details->at("reason").is_string());
  }

  // The body "no" is not JSON either, so getting API_HTTP_ERROR shows that the status is judged
  // before the body is parsed.
  auto missing = fetch_checker_json(request(server.url("/missing"), "config"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), core::make_app_error("API_HTTP_ERROR", "Connectivity test config response is not successful",
                                                  json{{"url", server.url("/missing")}, {"status", 404}}));

  auto slow_request = request(server.url("/slow"));
  slow_request.timeout = std::chrono::milliseconds(300);
  auto slow = fetch_checker_json(slow_request);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code, "API_REQUEST_TIMEOUT");
  EXPECT_EQ(slow.error().message, "Connectivity test request timed out");

  // Nothing listens on this port, so the connection itself fails. That must be reported as a
  // network error and not as a timeout.
  auto closed = fetch_checker_json(request("https://127.0.0.1:" + std::to_string(test::unused_port()) + "/"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, "API_NETWORK_ERROR");
  EXPECT_EQ(closed.error().message, "Connectivity test request failed");
}

TEST_F(CheckerTest, ABodyThatStallsPastTheDeadlineIsATimeout) {
  server.on("GET", "/stall", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
      // The first call sends one complete 11-byte line, so headers and some body arrive in time.
      // The next call stalls for 3000 ms against a 400 ms timeout, which proves that the deadline
      // covers reading the body too. The part already received is not returned as a result.
      if (offset == 0) {
        sink.write("ip=1.2.3.4\n", 11);
        return true;
      }
      server.pause(std::chrono::milliseconds(3000));
      sink.done();
      return true;
    });
  });
  auto r = request(server.url("/stall"), "trace");
  r.accept = "text/plain";
  r.timeout = std::chrono::milliseconds(400);
  auto text = read_trace_text(r);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code, "API_REQUEST_TIMEOUT");
}

TEST_F(CheckerTest, TraceTextIsDecodedLossily) {
  server.reply("GET", "/trace", 200, "ip=1.2.3.4\nloc=\xff\xfeZ\n");
  auto r = request(server.url("/trace"), "trace");
  r.accept = "text/plain";
  auto text = read_trace_text(r);
  ASSERT_TRUE(text);
  // The bytes 0xFF and 0xFE are not valid UTF-8. Each is replaced by its own U+FFFD (EF BF BD),
  // and the text around them survives.
  EXPECT_EQ(*text, "ip=1.2.3.4\nloc=\xEF\xBF\xBD\xEF\xBF\xBDZ\n");
  EXPECT_EQ(parse_trace_text(*text).loc, "\xEF\xBF\xBD\xEF\xBF\xBDZ");
}

TEST_F(CheckerTest, AProbeAnswersAtTheHeadWhileTheBodyStalls) {
  server.on("GET", "/big", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
      // Each call adds one byte and then waits 200 ms, so the body keeps trickling until the
      // server stops. A probe that read the body would run into its 2000 ms timeout.
      sink.write("x", 1);
      // Never finishes while the test runs; the probe must not wait for it.
      return server.pause(std::chrono::milliseconds(200)) && !server.stopping();
    });
  });
  auto r = request(server.url("/big"), "probe");
  r.accept = "*/*";
  r.no_cache = true;
  // With this set, the request completes once the status and headers are in, which is what lets it
  // beat the endless body.
  r.head_only = true;
  r.timeout = std::chrono::milliseconds(2000);
  const auto started = std::chrono::steady_clock::now();
  auto response = connectivity_request(r);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status(), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
  // These values are compared literally, so any change to the no-cache header set has to be
  // repeated here.
  EXPECT_EQ(seen[0].header("Cache-Control"), "no-store, no-cache, max-age=0, must-revalidate");
  EXPECT_EQ(seen[0].header("Pragma"), "no-cache");
  EXPECT_EQ(seen[0].header("Expires"), "0");
  EXPECT_EQ(seen[0].header("Connection"), "close");
}

// ---- the checker client and the system proxy ----

SystemProxySettings settings_with(ProxySetting socks, ProxySetting secure_web, ProxySetting web,
                                  std::optional<std::string> bypass = std::nullopt) {
  // The arguments follow the order of preference that the tests below establish: SOCKS, then
  // secure web, then web.
  return SystemProxySettings{.service = "Wi-Fi", .socks = socks, .secure_web = secure_web, .web = web, .bypass = bypass};
}

TEST_F(CheckerTest, ProxyChoice) {
  test::RelayProxy secure{test::RelayProxy::Kind::HttpConnect};
  test::RelayProxy web{test::RelayProxy::Kind::HttpConnect};
  server.reply("GET", "/trace", 200, "ip=5.6.7.8\n");
  const ProxySetting off{};
  const ProxySetting secure_on{true, "127.0.0.1", secure.port()};
  const ProxySetting web_on{true, "127.0.0.1", web.port()};

  struct Case {
    const char* name;
    // Holding a Result lets a row stand for a reader that fails, next to rows with real settings.
    core::Result<SystemProxySettings> settings;
    int via_secure;
    int via_web;
  };
  // The two counts are the connections expected at each relay for that row. Unusable settings,
  // meaning port 0, a blank host, a disabled entry or a failed reading, are not errors: the
  // request still succeeds, but directly.
  const Case cases[] = {
      {"secure web before web", settings_with(off, secure_on, web_on), 1, 0},
      {"web alone", settings_with(off, off, web_on), 0, 1},
      {"port 0 goes direct", settings_with(off, {true, "127.0.0.1", 0}, off), 0, 0},
      {"blank host goes direct", settings_with(off, {true, "  ", secure.port()}, off), 0, 0},
      {"nothing enabled", settings_with(off, {false, "127.0.0.1", secure.port()}, off), 0, 0},
      {"reader failure", core::app_error("X", "unreadable"), 0, 0},
  };
  // The relays live through the whole loop and their target lists keep growing, so each row is
  // judged by the growth since the row before. The first row takes the secure relay from 0 to 1
  // and leaves the other at 0.
  std::size_t secure_before = 0, web_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeSystemProxy reader;
    reader.set(c.settings);
    auto built = build_checker_client(client, &reader);
    ASSERT_TRUE(built);
    ASSERT_TRUE(read_trace_text({.client = *built, .url = server.url("/trace"), .accept = "text/plain", .label = "trace"}));
    EXPECT_EQ(secure.targets().size() - secure_before, static_cast<std::size_t>(c.via_secure));
    EXPECT_EQ(web.targets().size() - web_before, static_cast<std::size_t>(c.via_web));
    secure_before = secure.targets().size();
    web_before = web.targets().size();
  }
  // The relay is asked for the server's host and port, not for the full URL.
  EXPECT_EQ(secure.targets().front(), "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(CheckerTest, WithoutAReaderTheBaseClientIsUsed) {
  auto built = build_checker_client(client, nullptr);
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->options().proxy);
}

TEST_F(CheckerTest, ABypassedHostGoesDirect) {
  test::RelayProxy proxy{test::RelayProxy::Kind::HttpConnect};
  server.reply("GET", "/probe", 204, "");
  test::FakeSystemProxy reader;
  // Just the plain web proxy is enabled, and the bypass list names "localhost" but not 127.0.0.1.
  reader.set(settings_with({}, {}, {true, "127.0.0.1", proxy.port()}, "localhost"));
  auto built = build_checker_client(client, &reader);
  ASSERT_TRUE(built);
  // The proxy stays set on the client despite the bypass list, so the choice is made for each
  // request by its host.
  EXPECT_EQ(built->options().proxy, "http://127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_TRUE(built->options().https_only);

  ConnectivityRequest direct{.client = *built, .url = server.url("/probe", "localhost"), .accept = "*/*",
                             .label = "probe", .no_cache = true, .head_only = true};
  ASSERT_TRUE(connectivity_request(direct));
  EXPECT_TRUE(proxy.targets().empty());

  ConnectivityRequest proxied = direct;
  proxied.url = server.url("/probe");
  ASSERT_TRUE(connectivity_request(proxied));
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
}

TEST_F(CheckerTest, SocksProxyResolvesTheHostName) {
  // The relay has its own table that maps this name to loopback. Names under .test are reserved
  // and do not resolve in public DNS, so the request works when the proxy does the lookup.
  test::RelayProxy socks{test::RelayProxy::Kind::Socks5, {{"proxied.taloma.test", "127.0.0.1"}}};
  server.reply("GET", "/trace", 200, "ip=198.51.100.7\nloc=NL\n");
  test::FakeSystemProxy reader;
  // SOCKS wins over the web proxies, which point nowhere.
  reader.set(settings_with({true, " 127.0.0.1 ", socks.port()}, {true, "127.0.0.1", 1}, {true, "127.0.0.1", 1}));
  auto built = build_checker_client(client, &reader);
  ASSERT_TRUE(built);
  const std::string url = "https://proxied.taloma.test:" + std::to_string(server.port()) + "/trace";
  auto text = read_trace_text({.client = *built, .url = url, .accept = "text/plain", .label = "trace", .no_cache = true});
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(parse_trace_text(*text).ip, "198.51.100.7");
  EXPECT_EQ(socks.targets(), std::vector<std::string>{"proxied.taloma.test:" + std::to_string(server.port())});
}

TEST_F(CheckerTest, AnIpv6ProxyHostIsBracketed) {
  test::FakeSystemProxy reader;
  reader.set(settings_with({}, {true, "::1", 8080}, {}));
  auto built = build_checker_client(client, &reader);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->options().proxy, "http://[::1]:8080");
}

// The real gsettings program on a keyfile backend in a temporary folder: no desktop is touched.
class GnomeProxyReading : public CheckerTest {
 protected:
  void SetUp() override {
    // The override replaces the base SetUp, so the test CA has to be trusted by an explicit call.
    CheckerTest::SetUp();
    ASSERT_TRUE(std::filesystem::exists(gsettings)) << "gsettings is required (libglib2.0-bin)";
    // mkdtemp writes the generated name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/taloma-gsettings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    // The old values must be saved before the variables are overwritten. An unset variable is kept
    // as nullopt, so that TearDown can unset it again and not leave it empty.
    for (const char* name : {"GSETTINGS_BACKEND", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  // The environment belongs to the whole process, so without this later tests would inherit a
  // backend that points into a deleted folder.
  void TearDown() override {
    for (auto& [name, v] : saved) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::filesystem::remove_all(dir);
  }
  // Runs the same program as the reader, so both work on the keyfile in the temporary folder.
  void set(const std::string& schema, const std::string& key, const std::string& value) {
    auto out = core::run_command_with_timeout(core::Command(gsettings, {"set", schema, key, value}), 10);
    ASSERT_TRUE(out && core::exited_with(*out, 0)) << schema << " " << key;
  }

  std::string gsettings = "/usr/bin/gsettings";
  std::filesystem::path dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(GnomeProxyReading, ReadsBackTheDesktopsProxyAndTracesThroughIt) {
  test::RelayProxy proxy{test::RelayProxy::Kind::HttpConnect};
  server.reply("GET", "/trace", 200, "ip=192.0.2.9\n");
  platform::GnomeSystemProxy reader(gsettings);

  // The folder holds no settings yet, so this reading shows the schema defaults: no proxy, and an
  // ignore list joined with commas.
  auto untouched = reader.read_settings();
  ASSERT_TRUE(untouched) << untouched.error().message;
  EXPECT_FALSE(untouched->web.enabled);
  EXPECT_EQ(untouched->bypass, "localhost,127.0.0.0/8,::1");

  set("org.gnome.system.proxy", "mode", "manual");
  set("org.gnome.system.proxy.http", "host", "127.0.0.1");
  set("org.gnome.system.proxy.http", "port", std::to_string(proxy.port()));
  set("org.gnome.system.proxy", "ignore-hosts", "['example.invalid']");
  auto manual = reader.read_settings();
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->service, "GNOME");
  EXPECT_EQ(manual->web, (platform::ProxySetting{true, "127.0.0.1", proxy.port()}));
  EXPECT_FALSE(manual->socks.enabled);
  // The list syntax of gsettings, with its brackets and quotes, is gone from the value.
  EXPECT_EQ(manual->bypass, "example.invalid");

  auto built = build_checker_client(client, &reader);
  ASSERT_TRUE(built);
  auto text = read_trace_text({.client = *built, .url = server.url("/trace"), .accept = "text/plain", .label = "trace"});
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
}

TEST_F(GnomeProxyReading, AMissingProgramIsAFailedReadingAndTheBaseClient) {
  // The path lies in the fresh temporary folder, where no such program exists, so starting it
  // fails. The client must still be built, without a proxy.
  platform::GnomeSystemProxy reader(dir / "no-gsettings");
  EXPECT_FALSE(reader.read_settings());
  auto built = build_checker_client(client, &reader);
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->options().proxy);
}

}  // namespace
}  // namespace taloma::checker
