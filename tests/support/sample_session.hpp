#pragma once

// A login session and a region template shaped like the real ones, for renders that should look
// like a user's: nodes of every type the engine outbounds support, with their usual settings.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace taloma::test {

// One buildable node of each supported type (socks, http, anytls, shadowsocks plain and 2022,
// vmess over ws, trojan over grpc, vless with REALITY, tuic, hysteria2 with a port range), with
// the given id.
nlohmann::json sample_node(std::size_t type_index, const std::string& id);
inline constexpr std::size_t kSampleNodeTypes = 10;

// {"packages": [{"sid": 1001, "uuid", "node": [count nodes cycling through every type]}]}
nlohmann::json sample_login_session(std::size_t node_count);

// tests/singbox/data/region_template.json
nlohmann::json sample_region_template(const std::string& source_dir);

}  // namespace taloma::test
