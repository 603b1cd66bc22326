// The stand-in's configuration check: what the renderer and the node outbounds produce passes,
// and each kind of fault the engine refuses ends check and run with status 1 naming the place.

#include <signal.h>

#include <filesystem>

#include <gmock/gmock.h>

#include "engine_fixture.hpp"
#include "node_outbound/outbound.hpp"

using nlohmann::json;
using testing::HasSubstr;

namespace taloma::test {
namespace {

// Goes to build_node_outbound together with each node. The value is a well-formed UUID, which the
// engine demands of a TUIC user; TuicUserNotAUuid below shows the refusal of one that is not.
const json kPackage = {{"uuid", "550e8400-e29b-41d4-a716-446655440000"}};
constexpr const char* kRealityKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";

// One node of each type and transport the node outbounds build.
std::vector<json> every_kind_of_node() {
  // Merged into each node at the end, so the entries below list just what sets them apart.
  const json common = {{"address", "203.0.113.7"}, {"client_port", 443}};
  std::vector<json> nodes = {
      {{"id", "vless-reality"}, {"type", "vless"}, {"tls", "reality"}, {"network", "tcp"}, {"encryption", kRealityKey},
       {"network_settings_json", {{"realitySettings", {{"serverNames", {"sni.example"}}, {"shortIds", {"0123abcd"}}}}}}},
      {{"id", "vless-grpc-reality"}, {"type", "vless"}, {"tls", "reality"}, {"network", "grpc"},
       {"encryption", kRealityKey}, {"network_settings_json", R"({"grpcSettings":{"serviceName":"svc"}})"}},
      {{"id", "vless-ws"}, {"type", "vless"}, {"tls", "tls"}, {"network", "ws"}, {"snidomain", "sni.example"},
       {"network_settings_json", {{"path", "/ws"}, {"headers", {{"Host", "cdn.example"}}}}}},
      {{"id", "vless-h2"}, {"type", "vless"}, {"tls", "1"}, {"network", "h2"},
       {"network_settings_json", {{"path", "/h2"}, {"host", "h2.example"}}}},
      {{"id", "vless-httpupgrade"}, {"type", "vless"}, {"network", "httpupgrade"},
       {"network_settings_json", {{"path", "/up"}, {"host", "up.example"}}}},
      {{"id", "vmess-tcp-http"}, {"type", "vmess"}, {"network", "tcp"}, {"encryption", "aes-128-gcm"},
       {"network_settings_json",
        {{"header", {{"type", "http"}, {"request", {{"headers", {{"Host", "h.example"}}}, {"path", {"/p"}}}}}}}}},
      {{"id", "vmess-grpc"}, {"type", "vmess"}, {"tls", "tls"}, {"network", "grpc"}, {"snidomain", "sni.example"},
       {"network_settings_json", {{"serviceName", "svc"}}}},
      {{"id", "trojan-ws"}, {"type", "trojan"}, {"network", "ws"}, {"snidomain", "sni.example"}},
      {{"id", "ss-aead"}, {"type", "shadowsocks"}, {"encryption", "aes-256-gcm"}},
      {{"id", "ss-2022"}, {"type", "shadowsocks"}, {"encryption", "2022-blake3-aes-128-gcm"},
       {"server_key", "AAECAwQFBgcICQoLDA0ODw=="}},
      {{"id", "hysteria2"}, {"type", "hysteria2"}, {"original_client_port", "20000-30000,443"},
       {"encryption", "obfs-password"}, {"snidomain", "sni.example"}},
      {{"id", "tuic"}, {"type", "tuic"}, {"encryption", "cubic"},
       {"network_settings_json", {{"alpn", "h3"}, {"udp_relay_mode", "native"}, {"zero_rtt_handshake", true}}}},
      {{"id", "anytls"}, {"type", "anytls"}, {"snidomain", "sni.example"}},
      {{"id", "socks"}, {"type", "socks"}},
      {{"id", "http"}, {"type", "http"}},
  };
  // update overwrites equal keys, so an address or client_port written in an entry above would be
  // lost. The port list of hysteria2 survives because it has a key of its own.
  for (auto& n : nodes) n.update(common);
  return nodes;
}

// Adds a complete, valid configuration to the engine fixture. The passing test uses it as it is,
// and the fault tests spoil one place in a fresh copy.
class ConfigCheck : public EngineTest {
 protected:
  // base_config with one outbound per node kind and the groups the renderer fills.
  json full_config() const {
    json config = base_config();
    std::vector<std::string> tags;
    for (const auto& node : every_kind_of_node()) {
      auto outbound = node_outbound::build_node_outbound(kPackage, node, "dns_resolver");
      // EXPECT with continue, not ASSERT, because this function returns a value and ASSERT needs a
      // void one. It also reports each node that fails to build instead of just the first.
      EXPECT_TRUE(outbound) << node.dump();
      if (!outbound) continue;
      tags.push_back((*outbound)["tag"].get<std::string>());
      // Nodes are appended behind the outbounds of base_config, so the fixed positions 0 to 3 used
      // here and in the fault cases keep their meaning.
      config["outbounds"].push_back(*outbound);
    }
    // The groups name each other and "auto", which is added further down; a reference may point to
    // a later outbound. The order of members matters to the tests: "auto" is member 0 of the main
    // selector, and UnknownSelectorMember expects exactly that index.
    json main_members = {"auto", "direct"}, other_members = {"selectorMain", "auto", "direct"};
    for (const auto& t : tags) main_members.push_back(t), other_members.push_back(t);
    config["outbounds"][2]["outbounds"] = main_members;
    // front() needs at least one built node. With the list above this is vless-reality, which the
    // running engine must later report as the current choice.
    config["outbounds"][2]["default"] = tags.front();
    config["outbounds"][3]["outbounds"] = other_members;
    // The URL test group gets the nodes alone, without "direct" or another group.
    config["outbounds"].push_back({{"type", "urltest"}, {"tag", "auto"}, {"outbounds", tags},
                                   {"url", "https://probe.example.invalid/generate_204"}, {"interval", "10m"}});
    config["outbounds"].push_back({{"type", "selector"}, {"tag", "selectorAD"}, {"outbounds", {"direct", "block"}},
                                   {"default", "block"}});
    // Appended after the inbounds of base_config, so inbounds[0] stays the listener whose port the
    // fault cases change.
    config["inbounds"].push_back(json::parse(R"({"type": "tun", "tag": "tun-in", "address": ["172.18.0.1/30"],
        "auto_route": true, "strict_route": true, "stack": "system", "mtu": 9000})"));
    return config;
  }
};

// Runs the same configuration through both commands: check must stay silent with status 0, and run
// must then bring the engine up and list the outbounds on its controller.
TEST_F(ConfigCheck, EveryOutboundKindPassesCheckAndRuns) {
  const json config = full_config();
  const Finished checked = check(config);
  EXPECT_EQ(checked.code, 0) << checked.err;
  EXPECT_EQ(checked.err, "");

  ChildProcess& engine = start(config);
  // The controller's address is known only once the engine is ready, so the client is made after
  // this wait.
  const std::string controller = wait_ready(engine);
  auto c = client(controller);
  const auto res = c.Get("/proxies", bearer());
  ASSERT_TRUE(res);
  const json proxies = json::parse(res->body)["proxies"];
  // The controller uses display names that differ from the configured types: "block" appears as
  // Reject and "auto" as URLTest. The table holds one entry per protocol rather than every
  // transport variant.
  const std::map<std::string, std::string> types = {
      {"vless-reality", "VLESS"}, {"vmess-grpc", "VMess"},        {"trojan-ws", "Trojan"},
      {"ss-2022", "Shadowsocks"}, {"hysteria2", "Hysteria2"},     {"tuic", "TUIC"},
      {"anytls", "AnyTLS"},       {"socks", "SOCKS"},             {"http", "HTTP"},
      {"direct", "Direct"},       {"block", "Reject"},            {"auto", "URLTest"},
      {"selectorMain", "Selector"}};
  for (const auto& [tag, type] : types) EXPECT_EQ(proxies[tag]["type"], type) << tag;
  // No choice has been made yet, so the selector stands on its configured default.
  EXPECT_EQ(proxies["selectorMain"]["now"], "vless-reality");

  // The TUN inbound is recorded and the enabled cache file exists.
  const json s = state();
  // Has to be an ASSERT, since the next line reads element 0.
  ASSERT_EQ(s["tun"].size(), 1u);
  EXPECT_EQ(s["tun"][0]["tag"], "tun-in");
  EXPECT_TRUE(std::filesystem::exists(s["cache_file"].get<std::string>()));
  EXPECT_EQ(stop(engine), 0) << engine.err();
}

// One fault: an edit to a valid configuration and the text the engine must answer with.
struct Broken {
  // Becomes the test's name suffix, so it must be unique in the list and made of letters and
  // digits.
  const char* name;
  // Receives the result of full_config, so it can rely on that function's tags and positions.
  std::function<void(json&)> spoil;
  const char* message;  // part of the engine's error line
};

// GoogleTest finds this by argument-dependent lookup and shows the name for the parameter;
// otherwise it would print the raw bytes of the struct.
void PrintTo(const Broken& b, std::ostream* os) { *os << b.name; }

class BrokenConfig : public ConfigCheck, public testing::WithParamInterface<Broken> {};

// Index of an outbound in full_config's list.
std::size_t outbound_index(const json& config, const std::string& tag) {
  // Looking the tag up keeps the fault cases independent of where a node stands in the list, which
  // is also why their messages start at "]." without an index. An absent tag gives 0, the first
  // outbound, so a case must use a tag that the configuration really has.
  for (std::size_t i = 0; i < config["outbounds"].size(); ++i)
    if (config["outbounds"][i]["tag"] == tag) return i;
  return 0;
}

TEST_P(BrokenConfig, EndsCheckWithStatusOneNamingThePlace) {
  json config = full_config();
  GetParam().spoil(config);
  const Finished f = check(config);
  EXPECT_EQ(f.code, 1);
  // The same prefix is expected for each fault, whether a value has the wrong shape or a
  // well-formed reference leads nowhere.
  EXPECT_THAT(f.err, HasSubstr("FATAL[0000] decode config at "));
  EXPECT_THAT(f.err, HasSubstr(GetParam().message));
}

// The cases start with wrong keys, types and ranges, such as port 70000 where uint16 ends at
// 65535, then go on to references to missing tags and finally to credentials and other checked
// values. Those written with a literal index depend on the layout of base_config. In
// UnknownSelectorMember, "auto" stands behind the nodes, so erasing it moves none of the first
// four outbounds; both selectors list it, and the message names the earlier one, outbounds[2], at
// member 0.
INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenConfig,
    testing::Values(
        Broken{"UnknownKey", [](json& c) { c["outbounds"][0]["fast_open"] = true; },
               R"(outbounds[0].fast_open: json: unknown field "fast_open")"},
        Broken{"UnknownNestedKey",
               [](json& c) { c["outbounds"][outbound_index(c, "vless-ws")]["tls"]["sni"] = "x"; },
               R"(.tls.sni: json: unknown field "sni")"},
        Broken{"RemovedRouteOption", [](json& c) { c["route"]["geoip"] = json::object(); },
               R"(route.geoip: json: unknown field "geoip")"},
        Broken{"WrongType", [](json& c) { c["inbounds"][0]["listen_port"] = "2080"; },
               "inbounds[0].listen_port: json: cannot unmarshal string into Go value of type uint16"},
        Broken{"PortOutOfRange",
               [](json& c) { c["outbounds"][outbound_index(c, "socks")]["server_port"] = 70000; },
               "].server_port: json: cannot unmarshal number 70000 into Go value of type uint16"},
        Broken{"FractionalPort", [](json& c) { c["inbounds"][0]["listen_port"] = 7890.5; },
               "inbounds[0].listen_port: json: cannot unmarshal number 7890.5"},
        Broken{"UnknownOutboundType", [](json& c) { c["outbounds"][0]["type"] = "wireguard"; },
               "outbounds[0].type: unknown outbound type: wireguard"},
        Broken{"UnknownTransport",
               [](json& c) { c["outbounds"][outbound_index(c, "vless-ws")]["transport"]["type"] = "xhttp"; },
               ".transport.type: unknown transport type: xhttp"},
        Broken{"BadDuration", [](json& c) { c["outbounds"][outbound_index(c, "auto")]["interval"] = "10 minutes"; },
               R"(.interval: time: invalid duration "10 minutes")"},
        Broken{"LegacyDnsServer", [](json& c) { c["dns"]["servers"][0] = {{"tag", "old"}, {"address", "1.1.1.1"}}; },
               "dns.servers[0]: legacy DNS server format"},
        Broken{"DuplicateTag", [](json& c) { c["outbounds"][1]["tag"] = "direct"; },
               "outbounds[1].tag: duplicate outbound/endpoint tag: direct"},
        Broken{"UnknownSelectorMember", [](json& c) { c["outbounds"].erase(outbound_index(c, "auto")); },
               "outbounds[2].outbounds[0]: outbound not found: auto"},
        Broken{"UnknownSelectorDefault", [](json& c) { c["outbounds"][2]["default"] = "hk9"; },
               "outbounds[2].default: default outbound not found: hk9"},
        Broken{"EmptyGroup", [](json& c) { c["outbounds"][3]["outbounds"] = json::array(); },
               "outbounds[3].outbounds: missing tags"},
        Broken{"UnknownDetour", [](json& c) { c["outbounds"][outbound_index(c, "socks")]["detour"] = "relay"; },
               "].detour: outbound not found: relay"},
        Broken{"UnknownDnsDetour", [](json& c) { c["dns"]["servers"][1]["detour"] = "selectorX"; },
               "dns.servers[1].detour: outbound not found: selectorX"},
        Broken{"UnknownDomainResolver",
               [](json& c) { c["outbounds"][outbound_index(c, "tuic")]["domain_resolver"] = "dns_local"; },
               "].domain_resolver: DNS server not found: dns_local"},
        Broken{"UnknownRuleOutbound", [](json& c) { c["route"]["rules"][2]["outbound"] = "proxy"; },
               "route.rules[2].outbound: outbound not found: proxy"},
        Broken{"UnknownFinal", [](json& c) { c["route"]["final"] = "proxy"; }, "route.final: outbound not found: proxy"},
        Broken{"UnknownRuleSet", [](json& c) { c["route"]["rules"][2]["rule_set"] = {"geosite-y"}; },
               "route.rules[2].rule_set: rule-set not found: geosite-y"},
        Broken{"UnknownDnsRuleServer", [](json& c) { c["dns"]["rules"][0]["server"] = "dns_doh"; },
               "dns.rules[0].server: DNS server not found: dns_doh"},
        Broken{"UnknownResolveServer", [](json& c) { c["route"]["rules"][1]["server"] = "dns_doh"; },
               "route.rules[1].server: DNS server not found: dns_doh"},
        Broken{"UnknownRuleAction", [](json& c) { c["route"]["rules"][0]["action"] = "drop"; },
               "route.rules[0].action: unknown rule action: drop"},
        // The key must be Base64 of the method's key length: a 16-byte key for a 32-byte method.
        Broken{"Shadowsocks2022KeyLength",
               [](json& c) {
                 // Changes the method alone, so the password stays the one built for the shorter
                 // key.
                 c["outbounds"][outbound_index(c, "ss-2022")]["method"] = "2022-blake3-aes-256-gcm";
               },
               "].password: bad key: want 32 bytes"},
        // A bare credential as the key of a 2022 method: the node outbounds skip such a node
        // (it would cost every node of the configuration), so the engine is shown it by hand.
        Broken{"Shadowsocks2022BareCredential",
               [](json& c) {
                 // Unlike ss-2022 above, this node has no server_key.
                 const json node = {{"id", "ss-chacha"}, {"type", "shadowsocks"}, {"address", "203.0.113.7"},
                                    {"client_port", 443}, {"encryption", "2022-blake3-chacha20-poly1305"}};
                 // An ASSERT inside the lambda leaves just the lambda. The test body then goes on
                 // to check a configuration that was not spoiled, and its expected status 1 fails
                 // as well.
                 ASSERT_FALSE(node_outbound::build_node_outbound(kPackage, node, "dns_resolver").has_value());
                 json plain = node;
                 // With an ordinary cipher the same node does build. Swapping the method in the
                 // finished outbound then yields the combination that the builder itself would not
                 // produce.
                 plain["encryption"] = "aes-128-gcm";
                 auto ss = node_outbound::build_node_outbound(kPackage, plain, "dns_resolver");
                 ASSERT_TRUE(ss.has_value());
                 (*ss)["method"] = "2022-blake3-chacha20-poly1305";
                 c["outbounds"].push_back(*ss);
               },
               "].password: decode psk: illegal base64 data"},
        Broken{"RealityKeyNotBase64Url",
               [](json& c) {
                 // The spaces alone already put this text outside the Base64url alphabet.
                 c["outbounds"][outbound_index(c, "vless-reality")]["tls"]["reality"]["public_key"] = "not a key";
               },
               ".tls.reality.public_key: invalid public_key"},
        Broken{"TuicUserNotAUuid",
               [](json& c) { c["outbounds"][outbound_index(c, "tuic")]["uuid"] = "pkg-cred"; },
               "].uuid: invalid uuid: uuid: incorrect UUID length: pkg-cred"},
        Broken{"VmessSecurityOfAnotherProtocol",
               [](json& c) { c["outbounds"][outbound_index(c, "vmess-grpc")]["security"] = "aes-128-ctr"; },
               "].security: unknown security: aes-128-ctr"},
        Broken{"UnknownKnob", [](json& c) { c["x-fake-sing-box"]["exit_later"] = 1; },
               "x-fake-sing-box.exit_later: unknown knob"},
        Broken{"BadController",
               [](json& c) { c["experimental"]["clash_api"]["external_controller"] = "127.0.0.1"; },
               "experimental.clash_api.external_controller: invalid address: 127.0.0.1"}),
    [](const testing::TestParamInfo<Broken>& info) { return std::string(info.param.name); });

// The same fault as UnknownSelectorDefault, but given to run instead of check. The absent state
// file shows that the engine stopped before it recorded anything.
TEST_F(ConfigCheck, RunRefusesABrokenConfigurationBeforeStartingAnything) {
  json config = full_config();
  config["outbounds"][2]["default"] = "hk9";
  ChildProcess& engine = start(config);
  // The limit turns an engine that wrongly keeps running into a failed assertion instead of a test
  // that hangs.
  const auto status = engine.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code_of(*status), 1);
  EXPECT_THAT(engine.err(), HasSubstr("outbounds[2].default: default outbound not found: hk9"));
  EXPECT_FALSE(std::filesystem::exists(state_path()));
}

TEST_F(ConfigCheck, UnreadableOrInvalidFilesAndCommandLine) {
  // Never created, so reading fails before any parsing; the message says "read config" where the
  // later cases say "decode config".
  const auto missing = (dir_ / "absent.json").string();
  const Finished absent = run_to_end({fake_sing_box_path(), "check", "-c", missing});
  EXPECT_EQ(absent.code, 1);
  EXPECT_THAT(absent.err, HasSubstr("read config at " + missing));

  const auto garbage = dir_ / "garbage.json";
  // The text ends where a value should follow, so it is a syntax error. It goes to run, while the
  // neighbouring cases use check, so both commands are seen refusing a bad file.
  std::ofstream(garbage) << "{\"log\": ";
  const Finished invalid = run_to_end({fake_sing_box_path(), "run", "-c", garbage.string()});
  EXPECT_EQ(invalid.code, 1);
  EXPECT_THAT(invalid.err, HasSubstr("decode config at " + garbage.string()));

  const auto deep = dir_ / "deep.json";
  // The brackets balance, so the text is well-formed and 100 levels deep. Just the status is
  // compared, which leaves the wording of the refusal open.
  std::ofstream(deep) << "{\"x-fake-sing-box\": " << std::string(100, '[') << std::string(100, ']') << "}";
  EXPECT_EQ(run_to_end({fake_sing_box_path(), "check", "-c", deep.string()}).code, 1);

  // Valid JSON whose root is not an object: the refusal concerns the type, not the syntax.
  const Finished root_array = check(json::array());
  EXPECT_EQ(root_array.code, 1);
  EXPECT_THAT(root_array.err, HasSubstr("cannot unmarshal array"));

  const Finished version = run_to_end({fake_sing_box_path(), "version"});
  EXPECT_EQ(version.code, 0);
  // Compares the start alone, so the patch number may change without touching the test.
  EXPECT_THAT(version.out, testing::StartsWith("sing-box version 1.12"));
  // An unknown command and an unknown option both end with status 1, the same as a refused
  // configuration.
  EXPECT_EQ(run_to_end({fake_sing_box_path(), "serve"}).code, 1);
  EXPECT_EQ(run_to_end({fake_sing_box_path(), "run", "--cfg", "x"}).code, 1);
}

}  // namespace
}  // namespace taloma::test
