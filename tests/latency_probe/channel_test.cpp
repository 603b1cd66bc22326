#include "commands/latency_channels.hpp"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "latency_probe/probe_fixture.hpp"
#include "runtime/vpn_services.hpp"

namespace taloma::commands {
namespace {

using nlohmann::json;

// "nodeLatency:test" through ipc_invoke. The engine path runs against a stand-in engine put in
// place as the connected runtime.
class NodeLatencyChannel : public test::ProbeAppTest {
 protected:
  // The privileged helper reports its engine running once connect_engine() put one in place.
  void provide_extra(state::Provisions& provisions) override {
    auto services = std::make_shared<runtime::VpnServices>();
    services->query_runtime_status_task = [this]() -> core::Result<bool> { return engine_connected_.load(); };
    provisions.provide(std::move(services));
  }
  static std::vector<std::string> twelve_ids() {
    std::vector<std::string> ids;
    for (int i = 12; i >= 1; --i) ids.push_back(fmt::format("n{:02}", i));
    return ids;
  }
  // A runtime engine with the twelve nodes, each answering after 150 ms, recorded in the log. It
  // runs as the privileged helper's engine would: the status the channel reads first finds it.
  void connect_engine() {
    engine_connected_ = true;
    json config = engine_config("runtime");
    json delays = json::object();
    for (const auto& id : twelve_ids()) {
      config["outbounds"].push_back({{"type", "socks"}, {"tag", id}, {"server", "127.0.0.1"}, {"server_port", 1}});
      delays[id] = {{"body", {{"delay", 100 + std::stoi(id.substr(1))}}}, {"after_ms", 150}};
    }
    config["x-fake-sing-box"]["delay"] = delays;
    config["x-fake-sing-box"]["request_log"] = request_log_path().string();
    auto& engine = run_engine(config, "runtime");
    ASSERT_TRUE(engine.running()) << engine.err();
  }
  // The delay requests the log holds, by node id.
  std::map<std::string, json> delay_requests() const {
    std::map<std::string, json> out;
    for (const auto& e : log_events("request")) {
      const std::string target = e["target"];
      if (target.find("/delay?") == std::string::npos) continue;
      const auto start = std::string("/proxies/").size();
      out[target.substr(start, target.find('/', start) - start)] = e;
    }
    return out;
  }

 private:
  std::atomic<bool> engine_connected_{false};
};

TEST_F(NodeLatencyChannel, NoCachedLoginIsReauthEvenWithoutIds) {
  for (const json& payload : {json(nullptr), json::object(), json{{"nodeIds", "a"}}, json{{"nodeIds", {"a"}}}}) {
    SCOPED_TRACE(payload.dump());
    const json reply = call("nodeLatency:test", payload);
    EXPECT_EQ(reply["error"], (json{{"code", "AUTH_REAUTH_REQUIRED"}, {"message", "Please login again to continue"}}));
  }
  EXPECT_TRUE(log_events().empty());
}

TEST_F(NodeLatencyChannel, ProbePathWithoutIdsAnswersAtOnceAndStartsNothing) {
  save_login(json::array({package(7, {"n01"})}));
  for (const json& payload : {json(nullptr), json{{"nodeIds", 7}}, json{{"nodeIds", {"", "  ", 3}}}}) {
    SCOPED_TRACE(payload.dump());
    // Not even the remote configuration is needed.
    EXPECT_EQ(call("nodeLatency:test", payload), (json{{"ok", true}, {"data", {{"results", json::array()}}}, {"error", nullptr}}));
  }
  EXPECT_TRUE(log_events().empty());
  EXPECT_EQ(state->latencyProbeGeneration.load(), 0u);
  EXPECT_EQ(recorded_pid(), -1);
}

TEST_F(NodeLatencyChannel, EnginePathNeedsTheRemoteConfigurationEvenWithoutIds) {
  save_login(json::array({package(7, {"n01"})}));
  connect_engine();
  const json reply = call("nodeLatency:test", json{{"nodeIds", json::array()}});
  EXPECT_EQ(reply["error"]["code"], "RUNTIME_CONFIG_NOT_READY");
  EXPECT_EQ(reply["error"]["message"], "Remote app configuration has not been fetched yet");
  EXPECT_TRUE(state->runtimeActive.load());
}

TEST_F(NodeLatencyChannel, AFlagLeftSetWithNothingRunningIsClearedBeforeItIsRead) {
  save_login(json::array({package(7, {"n01"})}));
  state->runtimeActive.store(true);
  // The probe path: no ids need no configuration, where the engine path would have failed.
  EXPECT_EQ(call("nodeLatency:test", json{{"nodeIds", json::array()}}),
            (json{{"ok", true}, {"data", {{"results", json::array()}}}, {"error", nullptr}}));
  EXPECT_FALSE(state->runtimeActive.load());
}

TEST_F(NodeLatencyChannel, EnginePathMeasuresTwelveIdsFiveAtATimeInIdOrder) {
  std::vector<std::string> ids = twelve_ids();
  save_login(json::array({package(7, ids)}));
  install_remote_config();
  connect_engine();
  ids.push_back(" n03 ");  // a duplicate once trimmed
  const json reply = test_latency(ids);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const json& results = reply["data"]["results"];
  ASSERT_EQ(results.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(results[i], (json{{"latencyMs", 101 + i}, {"nodeId", fmt::format("n{:02}", i + 1)}}));
  }

  const auto requests = delay_requests();
  ASSERT_EQ(requests.size(), 12u);
  // Chunks n01-n05, n06-n10, n11-n12: each runs together and starts after the one before ended.
  const std::vector<std::vector<std::string>> chunks = {{"n01", "n02", "n03", "n04", "n05"},
                                                        {"n06", "n07", "n08", "n09", "n10"},
                                                        {"n11", "n12"}};
  std::int64_t previous_end = 0;
  for (const auto& chunk : chunks) {
    std::int64_t first_start = INT64_MAX, last_start = 0, first_end = INT64_MAX, last_end = 0;
    for (const auto& id : chunk) {
      const json& r = requests.at(id);
      first_start = std::min(first_start, r["start_ms"].get<std::int64_t>());
      last_start = std::max(last_start, r["start_ms"].get<std::int64_t>());
      first_end = std::min(first_end, r["end_ms"].get<std::int64_t>());
      last_end = std::max(last_end, r["end_ms"].get<std::int64_t>());
    }
    SCOPED_TRACE(chunk.front());
    EXPECT_GE(first_start, previous_end);
    EXPECT_LT(last_start, first_end);  // in flight together
    previous_end = last_end;
  }
  // The engine path never touches the probe.
  EXPECT_EQ(state->latencyProbeGeneration.load(), 0u);
  EXPECT_EQ(log_events("start").size(), 1u);  // the runtime engine's own
  EXPECT_EQ(recorded_pid(), -1);
}

TEST_F(NodeLatencyChannel, EnginePathAsksNothingForAnIdOfNoPackage) {
  save_login(json::array({package(7, {"n01"}), package(8, {"n02"})}));
  install_remote_config();
  connect_engine();
  const json reply = test_latency({"n02", "ghost", "n01"});
  EXPECT_EQ(reply["data"]["results"], json::parse(R"([{"latencyMs": null, "nodeId": "ghost"},
                                                      {"latencyMs": 101, "nodeId": "n01"},
                                                      {"latencyMs": 102, "nodeId": "n02"}])"));
  const auto requests = delay_requests();
  EXPECT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests.contains("ghost"));
}

}  // namespace
}  // namespace taloma::commands
