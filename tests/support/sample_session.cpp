/*
 * Builds the JSON that a login would yield, for tests that render configurations. A login session
 * wraps one package, whose nodes come one by one from a table of literal shapes with the shared
 * fields filled in. The region template is read from disk instead, relative to the source folder.
 */
#include "support/sample_session.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace taloma::test {

using nlohmann::json;

json sample_node(std::size_t type_index, const std::string& id) {
  static const char* const kShapes[kSampleNodeTypes] = {
      R"({"type": "socks"})",
      R"({"type": "http"})",
      R"({"type": "anytls", "snidomain": "sni.example"})",
      R"({"type": "shadowsocks", "encryption": "aes-128-gcm"})",
      R"({"type": "shadowsocks", "encryption": "2022-blake3-aes-128-gcm", "server_key": "AAECAwQFBgcICQoLDA0ODw=="})",
      R"({"type": "vmess", "tls": "1", "snidomain": "sni.example", "network": "ws",
          "network_settings_json": "{\"path\":\"/ws\",\"headers\":{\"Host\":\"cdn.example\"}}"})",
      R"({"type": "trojan", "snidomain": "sni.example", "network": "grpc",
          "network_settings_json": {"serviceName": "grpc-svc"}})",
      R"({"type": "vless", "tls": "reality", "network": "tcp", "snidomain": "www.example.com",
          "encryption": "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw",
          "network_settings_json": {"realitySettings": {"shortIds": ["6ba85179e30d4fc2"]}}})",
      R"({"type": "tuic", "encryption": "bbr", "snidomain": "sni.example"})",
      R"({"type": "hysteria2", "encryption": "obfs-pass", "snidomain": "sni.example",
          "original_client_port": "20000-30000"})",
  };
  static const char* const kCountries[] = {"JP", "US", "HK", "SG", "DE", "CN", "RU"};
  // The index wraps, so a caller may pass a plain counter. Types repeat after 10 and countries
  // after 7: index 12 gives shape 2 (anytls) and country 5 (CN), and a pairing recurs only after
  // 70 nodes.
  json node = json::parse(kShapes[type_index % kSampleNodeTypes]);
  node["id"] = id;
  node["address"] = "srv-" + id + ".example";
  node["client_port"] = 443;
  node["country"] = kCountries[type_index % std::size(kCountries)];
  node["name"] = "Node " + id;
  return node;
}

json sample_login_session(std::size_t node_count) {
  json nodes = json::array();
  for (std::size_t i = 0; i < node_count; ++i) {
    char id[32];
    // Zero padding gives ids of equal length up to node-9999; larger indexes simply grow and still
    // fit the buffer.
    std::snprintf(id, sizeof id, "node-%04zu", i);
    nodes.push_back(sample_node(i, id));
  }
  json package = {{"sid", 1001}, {"uuid", "550e8400-e29b-41d4-a716-446655440000"}, {"node", std::move(nodes)}};
  // The explicit array keeps the single package inside a list; bare braces around one element can
  // be read as a copy of it.
  return {{"packages", json::array({std::move(package)})}};
}

json sample_region_template(const std::string& source_dir) {
  std::ifstream in(source_dir + "/tests/singbox/data/region_template.json");
  if (!in) throw std::runtime_error("region template fixture missing under " + source_dir);
  return json::parse(in);
}

}  // namespace taloma::test
