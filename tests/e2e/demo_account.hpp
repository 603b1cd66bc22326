#pragma once

// The account of `scripts/run --demo`: what the fake account service answers for it, with six
// nodes that all lead through one SOCKS5 relay on loopback.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace taloma::e2e {

inline constexpr std::string_view kDemoEmail = "demo@example.com";
inline constexpr std::string_view kDemoPassword = "demo-password";

// The "login" answer: a package of 200 GB with usage history and six SOCKS5 nodes at
// 127.0.0.1:`relay_port`.
nlohmann::json demo_login_answer(std::uint16_t relay_port);
// The "getproducts" answer: the one package of the store.
nlohmann::json demo_store_answer();

}  // namespace taloma::e2e
