/*
 * Checks how a node from a package is turned into a sing-box outbound, and which nodes are
 * refused. The protocol tests lay a few fields over a common valid node, build it and compare the
 * complete object, so a stray member fails as well as a missing one. Refusal matters as much as
 * content, because one outbound that the engine rejects would cost the whole configuration. The
 * last tests cover the warning for skipped nodes and the choice of node tags, which rest on the
 * same buildability rule.
 */
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "node_outbound/outbound.hpp"

using nlohmann::json;
using namespace taloma;
using namespace taloma::node_outbound;

namespace {

// The fallback credential: pkg-cred in an expected object means that the node had no uuid of its
// own.
const json kPackage = {{"uuid", "pkg-cred"}};

// The node's common connection fields, with `extra` laid over them.
json node_with(const json& extra) {
  // No type here: each case has to bring one. update replaces whole members and does not merge
  // nested ones, so settings given in extra stand exactly as written.
  json node = {{"id", "n1"}, {"address", "srv.example"}, {"client_port", 443}};
  node.update(extra);
  return node;
}

std::optional<json> build(const json& extra, std::optional<std::string_view> resolver = std::nullopt) {
  return build_node_outbound(kPackage, node_with(extra), resolver);
}

// Holds plain pointers. Texts composed at run time have to outlive check_cases and must not be
// changed once their c_str() is taken.
struct BuildCase {
  const char* name;
  const char* node;      // laid over node_with's fields
  const char* expected;  // laid over the four common keys; nullptr: the node yields none
};

void check_cases(const std::vector<BuildCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = build(json::parse(c.node));
    if (c.expected == nullptr) {
      // The message is evaluated only when the check fails, which is when out holds a value, so
      // the dereference is sound.
      EXPECT_FALSE(out) << out->dump();
      continue;
    }
    json expected = {{"tag", "n1"}, {"server", "srv.example"}, {"server_port", 443}};
    expected.update(json::parse(c.expected));
    // A failed ASSERT returns from this helper, so the remaining cases of the table are skipped.
    // It also requires the helper to return void.
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, expected) << out->dump();
  }
}

}  // namespace

TEST(NodeOutbound, CommonFieldsDecideWhetherANodeBuilds) {
  const json socks = {{"type", "socks"}};
  // Works on a copy, so that one case's fields do not leak into the next.
  auto with = [&](json extra) {
    json n = socks;
    n.update(extra);
    return n;
  };
  EXPECT_TRUE(build(with({{"type", " SOCKS "}})));
  // An id has to be text: the number 7 is refused, not converted.
  EXPECT_FALSE(build(with({{"id", 7}})));
  EXPECT_FALSE(build(with({{"id", "  "}})));
  EXPECT_FALSE(build(with({{"type", nullptr}})));
  // Type names are matched whole. Short forms such as ss and hy2 are not mapped to a protocol, and
  // vless2 does not pass for vless.
  for (const char* type : {"ss", "hy2", "socks5", "wireguard", "vless2"}) {
    EXPECT_FALSE(build(with({{"type", type}}))) << type;
  }
  EXPECT_FALSE(build(with({{"address", ""}})));
  EXPECT_FALSE(build(with({{"address", 1234}})));
  EXPECT_EQ(build(with({{"id", " jp 9 "}}))->at("tag"), "jp 9");

  // The node's own credential first, else the package's, else none.
  json node = node_with(socks);
  EXPECT_EQ(build_node_outbound(kPackage, node, std::nullopt)->at("username"), "pkg-cred");
  // The node's credential is trimmed and wins over the package's.
  node["uuid"] = " own ";
  EXPECT_EQ(build_node_outbound(kPackage, node, std::nullopt)->at("password"), "own");
  node.erase("uuid");
  // A blank credential counts as none, and a package that is not an object has none to give.
  // Without one the node is refused, not built with an empty password.
  EXPECT_FALSE(build_node_outbound(json{{"uuid", " "}}, node, std::nullopt));
  EXPECT_FALSE(build_node_outbound(json::array(), node, std::nullopt));
}

// Brackets are removed only when their content is an IPv6 address, so [example] and [] pass
// through unchanged. Outer blanks are trimmed before that, as " [::1] " shows.
TEST(NodeOutbound, ServerLosesBracketsOnlyAroundIpv6) {
  const std::pair<const char*, const char*> cases[] = {
      {"[2001:db8::1]", "2001:db8::1"}, {" [::1] ", "::1"},  {"[example]", "[example]"},
      {"2001:db8::1", "2001:db8::1"},   {"[]", "[]"},        {"1.2.3.4", "1.2.3.4"},
  };
  for (const auto& [address, server] : cases) {
    EXPECT_EQ(build({{"type", "http"}, {"address", address}})->at("server"), server) << address;
  }
}

TEST(NodeOutbound, PortIsLenientButMustBeAValidPort) {
  struct Case {
    json port;
    std::optional<std::int64_t> expected;
  };
  // The value is read as a number, cut to an integer, and only then checked against 1 to 65535. So
  // 65535.7 becomes 65535 and passes, while 0.5 becomes 0 and is refused. Numeric texts follow the
  // same path: "4.43e2" gives 443.
  const Case cases[] = {
      {443, 443},          {"443", 443},         {" 443 ", 443},       {443.9, 443},
      {"4.43e2", 443},     {"+8443", 8443},      {1, 1},               {65535, 65535},
      {"65535.7", 65535},  {"abc", std::nullopt}, {"inf", std::nullopt}, {"NaN", std::nullopt},
      {nullptr, std::nullopt}, {true, std::nullopt}, {"", std::nullopt},
      // Out of the 16-bit port range the engine would refuse the whole configuration.
      {70000, std::nullopt}, {-1, std::nullopt}, {0, std::nullopt},  {0.5, std::nullopt},
      {65536, std::nullopt}, {"1e30", std::nullopt},
  };
  for (const auto& c : cases) {
    json node = node_with({{"type", "socks"}});
    // Set after node_with, so that the value under test replaces the valid default port.
    node["client_port"] = c.port;
    auto out = build_node_outbound(kPackage, node, std::nullopt);
    if (!c.expected) {
      EXPECT_FALSE(out) << c.port.dump();
    } else {
      ASSERT_TRUE(out) << c.port.dump();
      EXPECT_EQ(out->at("server_port"), *c.expected) << c.port.dump();
      // The JSON library compares 443 and 443.0 as equal, so the type has to be checked
      // separately.
      EXPECT_TRUE(out->at("server_port").is_number_integer());
    }
  }
  // A missing port is refused like an unusable one; no default is filled in.
  EXPECT_FALSE(build_node_outbound(kPackage, json{{"id", "n1"}, {"type", "socks"}, {"address", "a"}}, std::nullopt));
}

TEST(NodeOutbound, SocksHttpAndAnytls) {
  // For socks and http, the TLS fields of the node are ignored. AnyTLS has TLS on in any case and
  // leaves server_name out when there is no name, where Trojan writes an empty one.
  check_cases({
      {"socks", R"({"type":"socks","snidomain":"x"})",
       R"({"type":"socks","username":"pkg-cred","password":"pkg-cred","version":"5"})"},
      {"http", R"({"type":"HTTP","tls":"1"})", R"({"type":"http","username":"pkg-cred","password":"pkg-cred"})"},
      {"anytls", R"({"type":"anytls","snidomain":" sni.example "})",
       R"({"type":"anytls","password":"pkg-cred",
           "tls":{"enabled":true,"server_name":"sni.example","alpn":["h2","http/1.1"]}})"},
      {"anytls without sni", R"({"type":"anytls"})",
       R"({"type":"anytls","password":"pkg-cred","tls":{"enabled":true,"alpn":["h2","http/1.1"]}})"},
  });
}

TEST(NodeOutbound, Shadowsocks) {
  // A UUID of 36 characters, longer than both key lengths. The 2022 methods cut their user key
  // from its start, so 16 or 32 characters of it are used.
  const char* uuid = R"("uuid":"550e8400-e29b-41d4-a716-446655440000")";
  auto node = [&](std::string fields) { return std::string("{\"type\":\"shadowsocks\",") + uuid + "," + fields + "}"; };
  // Puts the credential under test in place of the UUID, for cases where the credential itself
  // decides.
  auto keyed = [](std::string credential, std::string fields) {
    return R"({"type":"shadowsocks","uuid":")" + credential + "\"," + fields + "}";
  };
  const std::string k16 = "MDEyMzQ1Njc4OWFiY2RlZg==";                      // 16 bytes
  const std::string k32 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // 32 bytes
  // The table below refers to these by index, so a new entry belongs at the end or the indexes
  // have to be moved along. The vector must be complete before the c_str() pointers are taken.
  std::vector<std::string> nodes = {
      node(R"("encryption":"aes-128-gcm")"),
      node(R"("encryption":"2022-blake3-aes-128-gcm","server_key":" )" + k16 + R"( ")"),
      node(R"("encryption":"2022-blake3-aes-256-gcm","server_key":")" + k32 + R"(")"),
      node(R"("encryption":"2022-blake3-aes-256-gcm")"),
      node(R"("encryption":"2022-BLAKE3-AES-256-GCM")"),
      node(R"("encryption":"2022-blake3-chacha20-poly1305")"),
      node(R"("encryption":"  ")"),
      node(R"("encryption":"2022-blake3-aes-128-gcm","server_key":"srvkey=")"),
      node(R"("encryption":"2022-blake3-aes-256-gcm","server_key":")" + k16 + R"(")"),
      keyed("short", R"("encryption":"2022-blake3-aes-256-gcm","server_key":")" + k32 + R"(")"),
      keyed("ключ-пароль-секрет", R"("encryption":"2022-blake3-aes-128-gcm","server_key":")" + k16 + R"(")"),
      keyed(k32, R"("encryption":"2022-blake3-chacha20-poly1305")"),
      keyed(k32 + ":" + k32, R"("encryption":"2022-BLAKE3-AES-256-GCM")"),
      keyed(k32 + ":", R"("encryption":"2022-blake3-chacha20-poly1305")"),
  };
  // With this method the credential has to be a Base64 key already. It becomes the password as it
  // stands, with no server key in front.
  const std::string chacha = R"({"type":"shadowsocks","method":"2022-blake3-chacha20-poly1305","password":")" + k32 + R"("})";
  // For the AES 2022 methods the password is the server key, a colon and the user key. The second
  // part here is the Base64 of 550e8400-e29b-41, the first 16 characters of the UUID.
  const std::string aes128 =
      R"({"type":"shadowsocks","method":"2022-blake3-aes-128-gcm","password":")" + k16 + R"(:NTUwZTg0MDAtZTI5Yi00MQ=="})";
  // The 256-bit method takes the first 32 characters instead, up to
  // 550e8400-e29b-41d4-a716-44665544.
  const std::string aes256 = R"({"type":"shadowsocks","method":"2022-blake3-aes-256-gcm","password":")" + k32 +
                             R"(:NTUwZTg0MDAtZTI5Yi00MWQ0LWE3MTYtNDQ2NjU1NDQ="})";
  // Both halves have to be keys of the method's exact length: 16 bytes for the 128-bit one, 32 for
  // the others. The Cyrillic credential fails because its first 16 characters, 14 letters of two
  // bytes and two dashes, make 30 bytes. A plain method takes the credential unchanged. Nodes 4
  // and 12 use capitals in the method name, which is refused whatever the credential.
  check_cases({
      {"plain method", nodes[0].c_str(),
       R"({"type":"shadowsocks","method":"aes-128-gcm","password":"550e8400-e29b-41d4-a716-446655440000"})"},
      {"2022 128-bit key from the first 16 characters", nodes[1].c_str(), aes128.c_str()},
      {"2022 256-bit key from the first 32 characters", nodes[2].c_str(), aes256.c_str()},
      {"2022 without server key", nodes[3].c_str(), nullptr},
      {"2022 method in capitals with a credential that is no key", nodes[4].c_str(), nullptr},
      {"chacha20 with a credential that is no key", nodes[5].c_str(), nullptr},
      {"no method", nodes[6].c_str(), nullptr},
      {"server key that is no Base64", nodes[7].c_str(), nullptr},
      {"server key of the other length", nodes[8].c_str(), nullptr},
      {"credential shorter than the key", nodes[9].c_str(), nullptr},
      {"16 characters that are more than 16 bytes", nodes[10].c_str(), nullptr},
      {"chacha20 with a key as credential", nodes[11].c_str(), chacha.c_str()},
      {"2022 method in capitals is no method of the engine's", nodes[12].c_str(), nullptr},
      {"empty key part", nodes[13].c_str(), nullptr},
  });
  // Characters, not bytes, are counted; a short text is taken whole.
  EXPECT_EQ(ss2022_key("ключ-пароль-секрет-очень-длинный", 16), "0LrQu9GO0Yct0L/QsNGA0L7Qu9GMLdGB0LXQutGA");
  // The helper encodes whatever it gets: five bytes here, not 32. The refusal of a short
  // credential happens in the build, as the "credential shorter than the key" case shows.
  EXPECT_EQ(ss2022_key("short", 32), "c2hvcnQ=");
}

// TLS is decided by a text alone. "None" in any case and "0" leave it off, any other text such as
// "FALSE" turns it on, and a JSON true is no text and leaves it off. The encryption field becomes
// security, with auto as the default.
TEST(NodeOutbound, Vmess) {
  // The settings may be an object or a text that holds one; anything unreadable counts as empty
  // and the transport is still written. With tcp, only a header of type http makes a transport.
  // From its path list just the first entry is tried: [" ","/b"] gives no path, because the search
  // does not move on to "/b". A network that VMess cannot use refuses the node, since leaving the
  // transport out would give an outbound that cannot connect.
  check_cases({
      {"defaults", R"({"type":"vmess"})",
       R"({"type":"vmess","uuid":"pkg-cred","security":"auto","alter_id":0})"},
      {"tls FALSE still turns TLS on", R"({"type":"vmess","tls":"FALSE","snidomain":"sni","encryption":"aes-128-gcm"})",
       R"({"type":"vmess","uuid":"pkg-cred","security":"aes-128-gcm","alter_id":0,
           "tls":{"enabled":true,"server_name":"sni"}})"},
      {"tls None is off", R"({"type":"vmess","tls":"None"})",
       R"({"type":"vmess","uuid":"pkg-cred","security":"auto","alter_id":0})"},
      {"tls 0 is off", R"({"type":"vmess","tls":"0"})",
       R"({"type":"vmess","uuid":"pkg-cred","security":"auto","alter_id":0})"},
      {"tls as a boolean is off", R"({"type":"vmess","tls":true})",
       R"({"type":"vmess","uuid":"pkg-cred","security":"auto","alter_id":0})"},
      {"ws copies path and only the Host header",
       R"({"type":"vmess","network":" WS ","network_settings_json":
           "{\"path\":\"/p\",\"headers\":{\"Host\":\" h.example \",\"X\":\"y\"}}"})",
       R"({"type":"vmess","uuid":"pkg-cred","security":"auto","alter_id":0,
           "transport":{"type":"ws","path":"/p","headers":{"Host":"h.example"}}})"},
      {"ws header key matched exactly", R"({"type":"vmess","network":"ws","network_settings_json":{"headers":{"host":"h"}}})",
       R"({"type":"vmess","uuid":"pkg-cred","security":"auto","alter_id":0,"transport":{"type":"ws"}})"},
      {"unparsable settings are empty", R"({"type":"vmess","network":"ws","network_settings_json":"{not json"})",
       R"({"type":"vmess","uuid":"pkg-cred","security":"auto","alter_id":0,"transport":{"type":"ws"}})"},
      {"settings that are not an object are empty", R"({"type":"vmess","network":"ws","network_settings_json":"[1]"})",
       R"({"type":"vmess","uuid":"pkg-cred","security":"auto","alter_id":0,"transport":{"type":"ws"}})"},
      {"grpc", R"({"type":"vmess","network":"grpc","network_settings_json":{"serviceName":"svc"}})",
       R"({"type":"vmess","uuid":"pkg-cred","security":"auto","alter_id":0,
           "transport":{"type":"grpc","service_name":"svc"}})"},
      {"tcp with an HTTP header",
       R"({"type":"vmess","network":"tcp","network_settings_json":{"header":{"type":"HTTP",
           "request":{"headers":{"Host":"cdn.example"},"path":["/a","/b"]}}}})",
       R"({"type":"vmess","uuid":"pkg-cred","security":"auto","alter_id":0,
           "transport":{"type":"http","host":["cdn.example"],"path":"/a"}})"},
      // A transport object without a known "type" would sink the whole engine configuration.
      {"tcp header of type none gets no transport, whatever its request",
       R"({"type":"vmess","network":"tcp","network_settings_json":{"header":{"type":"none",
           "request":{"headers":{"Host":"cdn.example"},"path":["/a"]}}}})",
       R"({"type":"vmess","uuid":"pkg-cred","security":"auto","alter_id":0})"},
      {"tcp header without a type gets no transport",
       R"({"type":"vmess","network":"tcp","network_settings_json":{"header":{
           "request":{"headers":{"Host":"cdn.example"}}}}})",
       R"({"type":"vmess","uuid":"pkg-cred","security":"auto","alter_id":0})"},
      {"tcp HTTP header takes the first path only when it is a text",
       R"({"type":"vmess","network":"tcp","network_settings_json":{"header":{"type":" http ",
           "request":{"headers":{"Host":"cdn.example"},"path":[" ","/b"]}}}})",
       R"({"type":"vmess","uuid":"pkg-cred","security":"auto","alter_id":0,
           "transport":{"type":"http","host":["cdn.example"]}})"},
      {"tcp without a header", R"({"type":"vmess","network":"tcp","network_settings_json":{"path":"/x"}})",
       R"({"type":"vmess","uuid":"pkg-cred","security":"auto","alter_id":0})"},
      {"h2 is not a vmess transport", R"({"type":"vmess","network":"h2"})", nullptr},
      {"unknown network", R"({"type":"vmess","network":"kcp"})", nullptr},
  });
}

// TLS is on whatever the tls field says, so "0" has no effect. server_name is written even when it
// is empty.
TEST(NodeOutbound, Trojan) {
  // Unlike VMess, an HTTP header over tcp is ignored here and the node still builds, without a
  // transport. ws and grpc are carried over, while h2 refuses the node.
  check_cases({
      {"tls always on with an empty name", R"({"type":"trojan","tls":"0"})",
       R"({"type":"trojan","password":"pkg-cred","tls":{"enabled":true,"server_name":""}})"},
      {"tcp with an HTTP header gets no transport",
       R"({"type":"trojan","network":"tcp","snidomain":"s","network_settings_json":{"header":{"type":"http"}}})",
       R"({"type":"trojan","password":"pkg-cred","tls":{"enabled":true,"server_name":"s"}})"},
      {"ws", R"({"type":"trojan","network":"ws","network_settings_json":{"path":"/t"}})",
       R"({"type":"trojan","password":"pkg-cred","tls":{"enabled":true,"server_name":""},
           "transport":{"type":"ws","path":"/t"}})"},
      {"grpc", R"({"type":"trojan","network":"GRPC"})",
       R"({"type":"trojan","password":"pkg-cred","tls":{"enabled":true,"server_name":""},"transport":{"type":"grpc"}})"},
      {"h2", R"({"type":"trojan","network":"h2"})", nullptr},
  });
}

TEST(NodeOutbound, Vless) {
  // Each expected VLESS tls object below carries this block, with REALITY and with plain TLS
  // alike.
  const char* utls = R"("utls":{"enabled":true,"fingerprint":"chrome"})";
  // Adds the block at the end. The position does not matter, as the texts are parsed before they
  // are compared.
  auto with_utls = [&](std::string tls_body) { return "{" + tls_body + "," + utls + "}"; };
  // The name and the short id come from realitySettings: the first usable text in each list. From
  // ["", 3, "real.example"] that is real.example, which wins over snidomain, and from ["
  // ","ab","cd"] it is ab.
  std::string reality_tls = with_utls(
      R"("enabled":true,"server_name":"real.example","reality":{"enabled":true,"public_key":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","short_id":"ab"})");
  // Without realitySettings the name falls back to snidomain, and the short id is written as an
  // empty text, not left out.
  std::string reality_tls_plain = with_utls(
      R"("enabled":true,"server_name":"sni","reality":{"enabled":true,"public_key":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","short_id":""})");
  // The flow member appears only with REALITY over tcp. The ws, grpc and h2 objects below have
  // none.
  std::string tcp_reality = R"({"type":"vless","uuid":"u","packet_encoding":"packetaddr","flow":"xtls-rprx-vision","tls":)" +
                            reality_tls + "}";
  std::string ws_reality = R"({"type":"vless","uuid":"u","packet_encoding":"packetaddr","tls":)" + reality_tls_plain +
                           R"(,"transport":{"type":"ws"}})";
  std::string grpc_reality = R"({"type":"vless","uuid":"u","packet_encoding":"packetaddr","tls":)" +
                             reality_tls_plain + R"(,"transport":{"type":"grpc","service_name":"inner"}})";
  // Plain TLS without an snidomain has no server_name member at all, in contrast to Trojan.
  std::string grpc_tls = R"({"type":"vless","uuid":"u","packet_encoding":"packetaddr","tls":)" +
                         with_utls(R"("enabled":true)") + R"(,"transport":{"type":"grpc","service_name":"top"}})";
  std::string h2_reality = R"({"type":"vless","uuid":"u","packet_encoding":"packetaddr","tls":)" + reality_tls_plain +
                           R"(,"transport":{"type":"http","host":["inner.example"],"path":"/in"}})";
  // The two levels hold different names, so the result shows which one was read: inner with
  // REALITY, top without it.
  const char* grpc_settings = R"({"serviceName":"top","grpcSettings":{"serviceName":"inner"}})";
  // Same idea for h2. The path exists only in httpSettings, so it would be missing if the top
  // level were read.
  const char* h2_settings = R"({"host":"top.example","httpSettings":{"host":"inner.example","path":"/in"}})";
  // For VLESS the encryption field carries the REALITY public key, not a cipher.
  std::string grpc_reality_node = std::string(R"({"type":"vless","uuid":"u","tls":"reality","snidomain":"sni",)") +
                                  R"("encryption":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","network":"grpc","network_settings_json":)" + grpc_settings + "}";
  std::string grpc_tls_node = std::string(R"({"type":"vless","uuid":"u","tls":"tls","network":"grpc",)") +
                              R"("network_settings_json":)" + grpc_settings + "}";
  // The tls value is matched without regard to case, so REALITY here works like reality above.
  std::string h2_reality_node = std::string(R"({"type":"vless","uuid":"u","tls":"REALITY","snidomain":"sni",)") +
                                R"("encryption":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","network":"h2","network_settings_json":)" + h2_settings + "}";
  // A missing network means no transport and is accepted, while xhttp, http and quic refuse the
  // node. The xhttp case with REALITY has a valid public key, so the network alone is the reason.
  // REALITY without a key is refused instead of falling back to plain TLS.
  check_cases({
      {"plain, no network, no transport", R"({"type":" VLESS ","uuid":"u"})",
       R"({"type":"vless","uuid":"u","packet_encoding":"packetaddr"})"},
      {"reality over tcp", R"({"type":"vless","uuid":"u","tls":"reality","network":"tcp","encryption":" Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw ",
         "snidomain":"sni","network_settings_json":{"realitySettings":{"serverNames":["", 3, "real.example"],
         "shortIds":[" ","ab","cd"]}}})",
       tcp_reality.c_str()},
      {"reality over ws has no flow, takes snidomain and an empty short id",
       R"({"type":"vless","uuid":"u","tls":"reality","network":"ws","encryption":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","snidomain":"sni"})",
       ws_reality.c_str()},
      {"reality without public key", R"({"type":"vless","uuid":"u","tls":"reality","network":"tcp"})", nullptr},
      {"reality grpc reads grpcSettings", grpc_reality_node.c_str(), grpc_reality.c_str()},
      {"tls grpc reads the top of the settings", grpc_tls_node.c_str(), grpc_tls.c_str()},
      {"reality h2 reads httpSettings", h2_reality_node.c_str(), h2_reality.c_str()},
      {"h2 without reality", R"({"type":"vless","uuid":"u","network":"h2","network_settings_json":{"host":"h","path":"/p",
         "httpSettings":{"host":"inner"}}})",
       R"({"type":"vless","uuid":"u","packet_encoding":"packetaddr","transport":{"type":"http","host":["h"],"path":"/p"}})"},
      {"httpupgrade host is a single text, transport also without TLS",
       R"({"type":"vless","uuid":"u","tls":"none","network":"httpupgrade","network_settings_json":{"host":"h","path":"/u"}})",
       R"({"type":"vless","uuid":"u","packet_encoding":"packetaddr","transport":{"type":"httpupgrade","host":"h","path":"/u"}})"},
      {"tcp with HTTP header", R"({"type":"vless","uuid":"u","network":"tcp","network_settings_json":
         {"header":{"type":"http","request":{"path":["/x"]}}}})",
       R"({"type":"vless","uuid":"u","packet_encoding":"packetaddr","transport":{"type":"http","path":"/x"}})"},
      {"tcp with a header of type none", R"({"type":"vless","uuid":"u","network":"tcp","network_settings_json":
         {"header":{"type":"none","request":{"headers":{"Host":"h"},"path":["/x"]}}}})",
       R"({"type":"vless","uuid":"u","packet_encoding":"packetaddr"})"},
      {"xhttp", R"({"type":"vless","uuid":"u","network":"xhttp"})", nullptr},
      {"xhttp with reality", R"({"type":"vless","uuid":"u","network":"XHTTP","tls":"reality","encryption":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw"})", nullptr},
      {"http", R"({"type":"vless","uuid":"u","network":"http"})", nullptr},
      {"quic", R"({"type":"vless","uuid":"u","network":"quic"})", nullptr},
  });
}

// The credential serves as both uuid and password, in the spelling given: with dashes, without
// them or in braces. Each case brings its own, because the package's pkg-cred is no UUID and would
// be refused.
TEST(NodeOutbound, Tuic) {
  // The encryption field selects the congestion control, bbr by default. A single alpn text
  // becomes a list of one and replaces h3. zero_rtt_handshake counts only as a JSON boolean: the
  // text "true" leaves the member out but does not refuse the node.
  check_cases({
      {"defaults", R"({"type":"tuic","uuid":"550e8400-e29b-41d4-a716-446655440000"})",
       R"({"type":"tuic","uuid":"550e8400-e29b-41d4-a716-446655440000",
           "password":"550e8400-e29b-41d4-a716-446655440000","congestion_control":"bbr",
           "tls":{"enabled":true,"server_name":"","alpn":["h3"]}})"},
      {"options", R"({"type":"tuic","uuid":"550e8400e29b41d4a716446655440000","encryption":"cubic","snidomain":"s",
         "network_settings_json":{"alpn":"h3-29","udp_relay_mode":"quic","zero_rtt_handshake":true}})",
       R"({"type":"tuic","uuid":"550e8400e29b41d4a716446655440000","password":"550e8400e29b41d4a716446655440000",
           "congestion_control":"cubic","tls":{"enabled":true,"server_name":"s","alpn":["h3-29"]},
           "udp_relay_mode":"quic","zero_rtt_handshake":true})"},
      {"zero rtt as a text is ignored",
       R"({"type":"tuic","uuid":"{550e8400-e29b-41d4-a716-446655440000}","network_settings_json":{"zero_rtt_handshake":"true"}})",
       R"({"type":"tuic","uuid":"{550e8400-e29b-41d4-a716-446655440000}",
           "password":"{550e8400-e29b-41d4-a716-446655440000}","congestion_control":"bbr",
           "tls":{"enabled":true,"server_name":"","alpn":["h3"]}})"},
  });
}

// Values the engine's constructors refuse would sink the whole configuration: the node is incomplete.
TEST(NodeOutbound, ValuesTheEngineRefusesMakeTheNodeIncomplete) {
  // 43 characters of unpadded URL-safe Base64, which hold 32 bytes. Cutting one character leaves
  // 252 bits, so 31 whole bytes.
  const std::string key = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
  // Makes a node that is valid apart from the two arguments, so a refusal can only come from the
  // key or the short id.
  auto reality = [&](const std::string& public_key, const std::string& short_id) {
    return json{{"type", "vless"}, {"uuid", "u"}, {"tls", "reality"}, {"network", "tcp"}, {"encryption", public_key},
                {"network_settings_json", {{"realitySettings", {{"shortIds", {short_id}}}}}}};
  };
  // An empty second argument leaves the encryption field out, so that the default congestion
  // control applies and only the credential is tested.
  auto tuic = [](const std::string& credential, const std::string& congestion_control = "") {
    json node = {{"type", "tuic"}, {"uuid", credential}};
    if (!congestion_control.empty()) node["encryption"] = congestion_control;
    return node;
  };
  struct Case {
    const char* name;
    json node;
    bool builds;
  };
  // Unlike the type, these values are matched with their case: AUTO, AES-128-GCM and BBR are
  // refused although the lower-case forms are known. Each protocol has its own list, so a cipher
  // that is valid for VMess may be refused for Shadowsocks. A short id is an even number of hex
  // digits, at most 16: the 16-digit one builds, the 18-digit one does not. A braced UUID needs
  // its dashes, although bare hex digits are accepted without braces.
  const Case cases[] = {
      {"vmess security of the engine's list", {{"type", "vmess"}, {"encryption", "aes-128-cfb"}}, true},
      {"vmess security zero", {{"type", "vmess"}, {"encryption", "zero"}}, true},
      {"vmess security outside the list", {{"type", "vmess"}, {"encryption", "aes-256-gcm"}}, false},
      {"vmess security of another protocol", {{"type", "vmess"}, {"encryption", "aes-128-ctr"}}, false},
      {"vmess security in capitals", {{"type", "vmess"}, {"encryption", "AUTO"}}, false},
      {"shadowsocks stream method", {{"type", "shadowsocks"}, {"encryption", "rc4-md5"}}, true},
      {"shadowsocks method none", {{"type", "shadowsocks"}, {"encryption", "none"}}, true},
      {"shadowsocks method that is vmess's", {{"type", "shadowsocks"}, {"encryption", "chacha20-poly1305"}}, false},
      {"shadowsocks method in capitals", {{"type", "shadowsocks"}, {"encryption", "AES-128-GCM"}}, false},
      {"tuic new_reno", tuic("550e8400-e29b-41d4-a716-446655440000", "new_reno"), true},
      {"tuic congestion control in capitals", tuic("550e8400-e29b-41d4-a716-446655440000", "BBR"), false},
      {"tuic congestion control unknown", tuic("550e8400-e29b-41d4-a716-446655440000", "reno"), false},
      {"tuic credential as a URN", tuic("urn:uuid:550e8400-e29b-41d4-a716-446655440000"), true},
      {"tuic credential that is no UUID", tuic("pkg-cred"), false},
      {"tuic credential with a stray character", tuic("550e8400-e29b-41d4-a716-44665544000g"), false},
      {"tuic credential with dashes out of place", tuic("550e8400e-29b-41d4-a716-446655440000"), false},
      {"tuic credential of braced hex digits", tuic("{550e8400e29b41d4a716446655440000}"), false},
      {"reality key and short id", reality(key, "6ba85179e30d4fc2"), true},
      {"reality short id in capitals", reality(key, "AB"), true},
      {"reality key that is padded", reality(key + "=", "ab"), false},
      {"reality key of the standard alphabet", reality("Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjq+Aw", "ab"), false},
      {"reality key of 31 bytes", reality(key.substr(0, 42), "ab"), false},
      {"reality short id that is no hex", reality(key, "xy"), false},
      {"reality short id of odd length", reality(key, "abc"), false},
      {"reality short id longer than 8 bytes", reality(key, "6ba85179e30d4fc2ab"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the yes or no is compared here; the contents are covered by the protocol tables.
    EXPECT_EQ(build(c.node).has_value(), c.builds);
  }
  // The engine takes any relay mode text: it is passed on as it stands.
  auto relay = build({{"type", "tuic"}, {"uuid", "550e8400-e29b-41d4-a716-446655440000"},
                      {"network_settings_json", {{"udp_relay_mode", "Native"}}}});
  ASSERT_TRUE(relay);
  // The capital N survives: this value is neither checked against a list nor lower-cased, in
  // contrast to the congestion control.
  EXPECT_EQ((*relay)["udp_relay_mode"], "Native");
}

TEST(NodeOutbound, Hysteria2) {
  check_cases({
      {"obfs and tls", R"({"type":"hysteria2","encryption":"ob","snidomain":"s","original_client_port":"443"})",
       R"({"type":"hysteria2","password":"pkg-cred","tls":{"enabled":true,"server_name":"s"},
           "obfs":{"type":"salamander","password":"ob"}})"},
  });
  struct Case {
    json ports;
    std::optional<json> expected;
  };
  // The text is split at commas, and each piece is trimmed and read as a range with a dash or a
  // colon. A single port in a list becomes a range of one, 443:443, but a text without a comma
  // that holds one port gives nothing. Bad pieces are dropped one by one: in
  // "30000-20000,0-10,1-2-3,5-5" the first is reversed, the second starts at 0, the third has
  // three parts, and 5:5 remains. Duplicates stay, and a value that is not text is ignored.
  const Case cases[] = {
      {"20000-30000", json{"20000:30000"}},
      {"443,8443", json{"443:443", "8443:8443"}},
      {" 1000:2000 , 3000 - 4000 ", json{"1000:2000", "3000:4000"}},
      {",443,", json{"443:443"}},
      {"+443,0443", json{"443:443", "443:443"}},
      {"443", std::nullopt},
      {"30000-20000,0-10,1-2-3", std::nullopt},
      {"30000-20000,0-10,1-2-3,5-5", json{"5:5"}},
      {"1-70000,abc,", std::nullopt},
      {443, std::nullopt},
      {-443, std::nullopt},
      {json::array({"1-2"}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = build({{"type", "hysteria2"}, {"original_client_port", c.ports}});
    // An unusable port list never refuses the node: it still has its server_port.
    ASSERT_TRUE(out) << c.ports.dump();
    if (c.expected) {
      // The null default turns a missing member into a readable mismatch instead of an exception.
      // The braces in the table make arrays, so even one range is expected as a list.
      EXPECT_EQ(out->value("server_ports", json()), *c.expected) << c.ports.dump();
    } else {
      EXPECT_FALSE(out->contains("server_ports")) << c.ports.dump();
    }
  }
  // Stricter than the reading of client_port: digits with an optional plus sign, in the range 1 to
  // 65535. Blanks are not trimmed here, so the code that splits the list has to do that first.
  EXPECT_EQ(parse_port("65535"), 65535);
  EXPECT_FALSE(parse_port("65536"));
  EXPECT_FALSE(parse_port("0"));
  EXPECT_FALSE(parse_port("+"));
  EXPECT_FALSE(parse_port("-1"));
  EXPECT_FALSE(parse_port(" 1"));
}

TEST(NodeOutbound, DomainResolverIsAddedWheneverATagIsGiven) {
  // The address is already an IP address, and the resolver is written all the same.
  auto out = build({{"type", "vless"}, {"address", "203.0.113.9"}}, "dns_local");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->at("domain_resolver"), "dns_local");
  EXPECT_FALSE(build({{"type", "vless"}})->contains("domain_resolver"));
  // A resolver does not rescue a node that cannot be built.
  EXPECT_FALSE(build({{"type", "vless"}, {"network", "quic"}}, "dns_local"));
}

TEST(NodeOutbound, SkippedNodeWarningShowsIdAndTypeReads) {
  // Has to exist before the calls, as it collects what is logged while it is open.
  log::CaptureSink sink;
  warn_skipped_node(json{{"id", "jp9"}, {"type", "wireguard"}});
  // The id is trimmed first and then shown with its quote and backslash escaped. The type is a
  // number, so it reads as absent and is shown as None.
  warn_skipped_node(json{{"id", " a\"b\\ "}, {"type", 3}});
  auto records = sink.records();
  // Asserted, because the records are indexed below.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "taloma_wevra_lib::singbox::config");
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].text,
            "[sing-box] Skipped node with unsupported or incomplete config: id=Some(\"jp9\") type=Some(\"wireguard\")");
  EXPECT_EQ(records[1].text,
            "[sing-box] Skipped node with unsupported or incomplete config: id=Some(\"a\\\"b\\\\\") type=None");
}

TEST(NodeTags, NextBuildableNodeIdAdvancesPastUnbuildableNodes) {
  // Two nodes that can be built, each behind one that cannot: an unsupported type, then a port out
  // of range.
  std::vector<json> nodes = {
      node_with({{"type", "wireguard"}}),
      node_with({{"id", " a "}, {"type", "socks"}}),
      node_with({{"id", "bad-port"}, {"type", "socks"}, {"client_port", 70000}}),
      node_with({{"id", "b"}, {"type", "http"}}),
  };
  // Points into nodes, which must not grow or be reassigned from here on.
  std::vector<const json*> pointers;
  for (const auto& node : nodes) pointers.push_back(&node);
  // Serves as the cursor: each call moves it past the nodes it skipped and the one it returned.
  // After a, which is second of four, two are left; after b none, and a further call returns no
  // id.
  std::span<const json* const> rest(pointers);
  EXPECT_EQ(next_buildable_node_id(rest, kPackage), "a");
  EXPECT_EQ(rest.size(), 2u);
  EXPECT_EQ(next_buildable_node_id(rest, kPackage), "b");
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(next_buildable_node_id(rest, kPackage), std::nullopt);
}

TEST(NodeTags, FilteredNodeTagsApplyRegionAndBuildability) {
  // Twelve entries, eleven of them objects. Besides the region cases there are nodes that cannot
  // be built, ids that occur twice, and two ids that are reserved tags.
  json package = {{"uuid", "pkg-cred"},
                  {"node", json::array({
                               node_with({{"id", "cn"}, {"type", "socks"}, {"country", " cn "}}),
                               node_with({{"id", "ru"}, {"type", "socks"}, {"country", "RU"}}),
                               node_with({{"id", "chn"}, {"type", "socks"}, {"country", "CHN"}}),
                               "not an object",
                               node_with({{"id", "bad"}, {"type", "socks"}, {"client_port", -1}}),
                               node_with({{"id", "ss"}, {"type", "ss"}}),
                               node_with({{"id", " dup "}, {"type", "trojan"}}),
                               node_with({{"id", "dup"}, {"type", "http"}, {"country", 5}}),
                               node_with({{"id", "once"}, {"type", "ss"}}),
                               node_with({{"id", "once"}, {"type", "http"}}),
                               node_with({{"id", "direct"}, {"type", "http"}}),
                               node_with({{"id", "selectorMain"}, {"type", "http"}}),
                           })}};
  // Each id once, for its first node even when that one cannot be built; reserved tags never.
  using Tags = std::vector<std::string>;
  // The country is trimmed and compared without case, so " cn " is filtered out, but CHN is
  // another text and stays. bad and ss cannot be built. once is missing because its first node is
  // of an unknown type and still claims the id, so the later http node is not tried.
  EXPECT_EQ(filtered_node_tags(package, false, "mainland-china"), (Tags{"ru", "chn", "dup"}));
  EXPECT_EQ(filtered_node_tags(package, false, "russia"), (Tags{"cn", "chn", "dup"}));
  // With the flag set, the region no longer filters: ru is back although the region is russia.
  EXPECT_EQ(filtered_node_tags(package, true, "russia"), (Tags{"cn", "ru", "chn", "dup"}));
  // This region excludes no node here, so the result equals the unfiltered one.
  EXPECT_EQ(filtered_node_tags(package, false, "other"), (Tags{"cn", "ru", "chn", "dup"}));
  EXPECT_EQ(filtered_node_tags(package, false, "iran"), (Tags{"cn", "ru", "chn", "dup"}));
  // A package that is not an object, or whose node member is not a list, has no nodes and yields
  // no tags instead of an error.
  EXPECT_TRUE(filtered_node_tags(json::array({package}), false, "other").empty());
  EXPECT_TRUE(filtered_node_tags(json{{"node", "x"}}, false, "other").empty());
  // Only the region is applied at this level: the eleven objects minus cn. Duplicates, reserved
  // ids and nodes that cannot be built are still included, and filtered_node_tags removes them
  // later.
  EXPECT_EQ(filter_nodes_by_region(package, false, "mainland-china").size(), 10u);
  EXPECT_EQ(product_nodes(package).size(), 11u);
}
