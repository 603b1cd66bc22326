/*
 * Builds the canned JSON that stands in for the account service's answers, so a demo sign-in needs
 * no real account. The login answer takes its times from the clock on each call, which keeps the
 * usage history recent, while the store answer is constant. Both describe the product with pid 11,
 * so the id and the name "Demo" must stay the same in the two.
 */
#include "e2e/demo_account.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "e2e/sample_account.hpp"

namespace taloma::e2e {

using nlohmann::json;

json demo_login_answer(std::uint16_t relay_port) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Integer division drops the part of the day already gone, leaving midnight UTC: 1000000 becomes
  // 11 * 86400 = 950400.
  const auto today = now / 86400 * 86400;
  constexpr long long kMiB = 1024 * 1024;
  json usage_day = json::array();
  for (int i = 0; i < 8; ++i) {
    // Oldest day first: i = 0 is seven days ago with 40 MiB up and 300 MiB down, i = 7 is today
    // with 320 and 600.
    usage_day.push_back({{"t", today - (7 - i) * 86400}, {"u", (i + 1) * 40 * kMiB}, {"d", (i % 3 + 1) * 300 * kMiB}});
  }
  json usage_log = json::array({
      {{"t", now - 900}, {"u", 6 * kMiB}, {"d", 90 * kMiB}, {"node", "Tokyo"}, {"count_rate", 1}},
      {{"t", now - 5400}, {"u", 2 * kMiB}, {"d", 40 * kMiB}, {"node", "Singapore"}, {"count_rate", 1.5}},
  });
  // The callback ignores its argument, so all the nodes share the one relay port.
  json nodes = six_socks_nodes([relay_port](int) { return relay_port; });
  json package = sample_package("Demo", std::move(nodes), std::move(usage_day), std::move(usage_log));
  return {{"result", "success"},
          {"email", std::string(kDemoEmail)},
          {"name", "Demo User"},
          {"balance", 12.5},
          {"currency", "USD"},
          {"client_detail",
           {{"client", {{"id", 12}, {"firstname", "Demo"}, {"lastname", "User"}}},
            {"stats", {{"numdueinvoices", 0}, {"numoverdueinvoices", 0}, {"numactivetickets", 0}}}}},
          {"package", json::array({package})},
          {"purchasable_products",
           {{"products", json::array({{{"pid", 11}, {"translations", {{"english", {{"name", "Demo"}}}}}}})}}},
          {"server_timezone", "UTC"},
          {"response_at", now}};
}

json demo_store_answer() {
  return {{"result", "success"},
          {"totalresults", 1},
          {"products", json::array({{{"pid", 11},
                                     {"name", "Demo"},
                                     {"description", "<p>200 GB a month in <b>six</b> loopback locations</p>"},
                                     {"average_monthly_price", "9.5"},
                                     {"pricing", {{"USD", {{"monthly", "9.50"}}}}}}})}};
}

}  // namespace taloma::e2e
