// Through the real back end and the stand-in engine: a request sent to the mixed inbound reaches
// the upstream of the node the user chose, follows a change of the selection without a restart,
// and fails when that node cannot carry it; a product without a usable node is never started.

#include <curl/curl.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/relay_proxy.hpp"
#include "vpn_runtime_fixture.hpp"

namespace taloma::test {
namespace {

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// One GET through `proxy` ("http://..." or "socks5h://..."); the environment's proxy settings
// are overridden, so nothing bypasses the inbound.
Fetched fetch(const std::string& url, const std::string& proxy, bool tunnel = false) {
  Fetched out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, tunnel ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * n);
    return size * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  return out;
}

std::string error_code(const json& reply) { return reply.value("ok", false) ? "" : reply["error"].value("code", "?"); }

class NodeRouting : public VpnRuntimeTest {
 protected:
  static json socks_to(const char* id, int port) {
    return {{"id", id}, {"type", "socks"}, {"address", "127.0.0.1"}, {"client_port", port}};
  }
  void select(const char* node) {
    const json reply = call("selection:set", {{"modeKey", "mode.global"}, {"nodeId", node}, {"productSid", 7}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
  }
  std::string inbound(const char* scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(mixed_port); }
};

TEST_F(NodeRouting, RequestsReachTheChosenNodesUpstreamAndFollowTheSelection) {
  LoopbackServer page(Scheme::Http);
  page.reply("GET", "/page", 200, "the page");
  const std::string page_host = "page.taloma.test";
  const std::string by_name = "http://" + page_host + ":" + std::to_string(page.port()) + "/page";
  const std::string target = "127.0.0.1:" + std::to_string(page.port());
  const std::string named_target = page_host + ":" + std::to_string(page.port());
  RelayProxy hk(RelayProxy::Kind::Socks5, {{page_host, "127.0.0.1"}});
  RelayProxy jp(RelayProxy::Kind::Socks5, {{page_host, "127.0.0.1"}});
  const int closed = unused_port();

  prepare();
  save_login(json::array({{{"sid", 7}, {"uuid", "cred"},
                           {"node", {socks_to("hk1", hk.port()), socks_to("jp1", jp.port()), socks_to("dead", closed)}}}}));
  start_app();
  select("hk1");
  const json started = call("vpn:start", json::object());
  ASSERT_EQ(error_code(started), "") << started.dump();
  const auto pid = tracked_pid();
  ASSERT_TRUE(pid);
  // The start's own synchronisation may still be on its way; it switches to the same node.
  ASSERT_TRUE(wait_until([&] { return selector_syncs_finished(); }));

  // Through the HTTP side and through SOCKS5 with the name left to the node.
  Fetched plain = fetch(page.url("/page"), inbound("http"));
  ASSERT_EQ(plain.code, CURLE_OK) << curl_easy_strerror(plain.code);
  EXPECT_EQ(plain.body, "the page");
  Fetched named = fetch(by_name, inbound("socks5h"));
  ASSERT_EQ(named.code, CURLE_OK) << curl_easy_strerror(named.code);
  EXPECT_EQ(named.body, "the page");
  EXPECT_EQ(hk.counts()[target].connections, 1);
  EXPECT_EQ(hk.counts()[named_target].connections, 1);
  EXPECT_GT(hk.counts()[target].received, std::string("the page").size());
  EXPECT_EQ(jp.connections(), 0);
  EXPECT_EQ(hk.credentials(), (std::vector<std::string>{"cred:cred", "cred:cred"}));

  // The page's selection reaches the running engine: the next request takes the other node.
  select("jp1");
  Fetched switched = fetch(page.url("/page"), inbound("http"), true);
  ASSERT_EQ(switched.code, CURLE_OK) << curl_easy_strerror(switched.code);
  EXPECT_EQ(switched.body, "the page");
  EXPECT_EQ(jp.counts()[target].connections, 1);
  EXPECT_EQ(hk.connections(), 2);
  EXPECT_EQ(tracked_pid(), pid) << "the switch restarted the engine";

  // A node whose upstream is closed fails the request rather than going direct.
  const std::size_t served = page.request_count();
  select("dead");
  EXPECT_EQ(fetch(page.url("/page"), inbound("http")).status, 502);
  EXPECT_NE(fetch(page.url("/page"), inbound("http"), true).code, CURLE_OK);
  EXPECT_NE(fetch(by_name, inbound("socks5h")).code, CURLE_OK);
  EXPECT_EQ(page.request_count(), served);
  EXPECT_EQ(hk.connections() + jp.connections(), 3);

  EXPECT_EQ(error_code(call("vpn:stop", json::object())), "");
}

TEST_F(NodeRouting, AProductWithoutAUsableNodeFailsTheStartBeforeAnEngineRuns) {
  prepare();
  save_login(json::array({{{"sid", 7}, {"uuid", "cred"},
                           {"node", {{{"id", "wg1"}, {"type", "wireguard"}, {"address", "127.0.0.1"}, {"client_port", 1}},
                                     {{"id", "direct"}, {"type", "socks"}, {"address", "127.0.0.1"}, {"client_port", 1}}}}}}));
  start_app();
  const json reply = call("vpn:start", json::object());
  ASSERT_EQ(error_code(reply), "SINGBOX_CONFIG_NOT_FOUND") << reply.dump();
  EXPECT_EQ(reply["error"]["message"],
            "No node of the selected product can be used: every node is of an unsupported type, incomplete or a duplicate");
  EXPECT_FALSE(tracked_pid());
  EXPECT_FALSE(std::filesystem::exists(state_path("engine"))) << "an engine was started";
  EXPECT_FALSE(state->runtimeActive.load());
  const auto trace = status_trace();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), "error:SINGBOX_CONFIG_NOT_FOUND");
}

}  // namespace
}  // namespace taloma::test
