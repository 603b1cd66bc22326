/*
 * Builds the package part of a login answer from fixed sample data; the node list is made first
 * and passed in, while ports, name and usage come from the caller.
 */
#include "e2e/sample_account.hpp"

#include <string>
#include <utility>

namespace taloma::e2e {

using nlohmann::json;

json six_socks_nodes(const std::function<int(int)>& port_of) {
  const char* const countries[] = {"JP", "US", "DE", "SG", "GB", "FR"};
  const char* const cities[] = {"Tokyo", "Los Angeles", "Frankfurt", "Singapore", "London", "Paris"};
  json nodes = json::array();
  for (int i = 0; i < 6; ++i) {
    // Ids count from 1 but rates follow the index from 0: n01 gets 1, n02 gets 1.5. The
    // conditional yields a double, so even 1 is stored as a float.
    nodes.push_back({{"id", "n0" + std::to_string(i + 1)},
                     {"name", cities[i]},
                     {"country", countries[i]},
                     {"type", "socks"},
                     {"address", "127.0.0.1"},
                     {"client_port", port_of(i)},
                     {"traffic_rate", i % 2 == 0 ? 1 : 1.5}});
  }
  return nodes;
}

json sample_package(std::string_view name, json nodes, json usage_day, json usage_log) {
  // Every inner pair starts with a string, so the library builds an object, not an array.
  return {{"sid", 1001},
          {"pid", 11},
          {"package_name", std::string(name)},
          {"uuid", "550e8400-e29b-41d4-a716-446655440000"},
          {"all_traffic", 200},
          {"remaining_traffic", 146.5},
          {"days_to_traffic_reset", 12},
          {"node", std::move(nodes)},
          {"usage_day", std::move(usage_day)},
          {"usage_log", std::move(usage_log)}};
}

}  // namespace taloma::e2e
