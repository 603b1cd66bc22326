#pragma once

// What the account service's "login" answers of the e2e runs share: six SOCKS5 nodes on
// loopback and the 200 GB package that holds them.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace taloma::e2e {

// Nodes n01 to n06 in six cities, the even ones at rate 1 and the odd at 1.5; node `i` (from 0)
// listens at 127.0.0.1:`port_of(i)`.
nlohmann::json six_socks_nodes(const std::function<int(int)>& port_of);

// Package 1001 of product 11, named `name`: 146.5 of 200 GB left, reset in 12 days.
nlohmann::json sample_package(std::string_view name, nlohmann::json nodes, nlohmann::json usage_day,
                              nlohmann::json usage_log);

}  // namespace taloma::e2e
