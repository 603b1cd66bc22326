/*
 * Checks how node ids are read from JSON, how nodes are measured over the engine's HTTP control
 * interface and how the results are written. The parsing and output tests need no engine.
 * DelayReplies starts a fake engine whose configuration scripts a reply for each tag, measures
 * through it and counts the requests it logged. Another test aims at a port where nothing listens.
 * A node without a usable answer keeps its place in the results with an empty latency and does not
 * raise an error.
 */
#include "latency_probe/measure.hpp"

#include <gtest/gtest.h>

#include "latency_probe/probe_fixture.hpp"

namespace taloma::latency_probe {
namespace {

using nlohmann::json;

TEST(ParseNodeIds, TrimsDropsBlanksAndOtherTypesDeduplicatesAndSortsByBytes) {
  struct Case {
    const char* name;
    json value;
    std::vector<std::string> ids;
  };
  // In the first row " b " and "b" both trim to b and count once. In the second the wide and the
  // no-break space around z are trimmed too, and the order is that of the UTF-8 bytes: Z is 5A, a
  // is 61, z is 7A and the accented letter starts with C3.
  const Case cases[] = {
      {"mixed list", json::array({" b ", "a", "b", 7, "", "  "}), {"a", "b"}},
      {"unicode white space and byte order", json::array({"\u3000z\u00a0", "Z", "\u00e9", "a"}), {"Z", "a", "z", "\u00e9"}},
      {"not an array", json{{"nodeIds", json::array({"a"})}}, {}},
      {"a string", "a", {}},
      {"null", nullptr, {}},
      {"nested arrays are not ids", json::array({json::array({"a"}), json{{"id", "b"}}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_node_ids(c.value), c.ids);
  }
}

TEST(CollectPackageNodeIds, ReadsEveryNodeIdOfEveryPackageAndSkipsOtherShapes) {
  struct Case {
    const char* name;
    json login;
    std::set<std::string> ids;
  };
  // The ids form a set, so hk1 in two packages counts once. A broken entry is skipped by itself
  // and does not end the search: "ok" is found after two unusable packages and three unusable
  // nodes.
  const Case cases[] = {
      {"two packages, trimmed, blank and non-text ids skipped",
       json::parse(R"({"packages": [{"node": [{"id": " hk1 "}, {"id": ""}, {"id": 5}, {"name": "x"}]},
                                     {"node": [{"id": "jp1"}, {"id": "hk1"}]}]})"),
       {"hk1", "jp1"}},
      {"packages and nodes that are not objects",
       json::parse(R"({"packages": [7, "p", {"node": ["hk1", 3, null, {"id": "ok"}]}]})"), {"ok"}},
      {"node not an array", json::parse(R"({"packages": [{"node": {"id": "hk1"}}, {"id": "pkg"}]})"), {}},
      {"packages not an array", json::parse(R"({"packages": {"node": [{"id": "hk1"}]}})"), {}},
      {"no packages", json::parse(R"({"user": {}})"), {}},
      {"not an object", json::array({1}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collect_package_node_ids(c.login), c.ids);
  }
}

// Replies of a running stand-in engine, each scripted for its own tag.
class DelayReplies : public test::VpnAppTest {};

TEST_F(DelayReplies, OnlyAWholePositiveNumberUnderAKnownKeyCountsInTime) {
  LatencySettings settings;
  settings.test_timeout_ms = 100;  // the HTTP time-out becomes 1600 ms
  struct Case {
    const char* tag;
    json reply;
    std::optional<std::uint64_t> latency;
  };
  // A 0 under "delay" does not count, so the search goes on to "latency" and finds 120. Text is
  // read as a number, and fractions are cut off: 42.9 gives 42, while 0.4 gives 0 and thus no
  // latency. The last reply comes after 2500 ms, past the time-out of 1600 ms.
  const Case cases[] = {
      {"zero-then-latency", {{"body", {{"delay", 0}, {"latency", 120}}}}, 120},
      {"numeric-text", {{"body", {{"delay", "85"}}}}, 85},
      {"fraction-below-one", {{"body", {{"delay", 0.4}}}}, std::nullopt},
      {"value-key", {{"body", {{"value", 42.9}}}}, 42},
      {"no-known-key", {{"body", {{"ms", 50}}}}, std::nullopt},
      {"not-found", {{"status", 404}, {"body", {{"delay", 50}}}}, std::nullopt},
      {"too-slow", {{"body", {{"delay", 50}}}, {"after_ms", 2500}}, std::nullopt},
  };
  json config = engine_config("delays");
  json delays = json::object();
  for (const auto& c : cases) {
    // The tag names both the outbound and its scripted reply, which is how a request for one node
    // gets the answer meant for it.
    config["outbounds"].push_back({{"type", "socks"}, {"tag", c.tag}, {"server", "127.0.0.1"}, {"server_port", 1}});
    delays[c.tag] = c.reply;
  }
  config["x-fake-sing-box"]["delay"] = delays;
  auto& engine = run_engine(config, "delays");
  ASSERT_TRUE(engine.running()) << engine.err();
  const http::Client client = state->shared_client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const auto result =
        measure_node_latency(settings, client, "http://" + controller, c.tag, "http://127.0.0.1:1/", true);
    // Comparing the whole result also checks that the id is handed back when there is no latency.
    EXPECT_EQ(result, (NodeLatencyResult{c.tag, c.latency}));
  }
  // A node that may not be measured costs no request.
  EXPECT_EQ(
      measure_node_latency(settings, client, "http://" + controller, "numeric-text", "http://127.0.0.1:1/", false),
      (NodeLatencyResult{"numeric-text", std::nullopt}));
  // The slow reply is recorded once it has been sent, after the client gave up on it.
  EXPECT_TRUE(test::wait_until([&] { return engine_requests("delays", "GET").size() == std::size(cases); }));
}

TEST_F(DelayReplies, TheConnectReportMeasuresThroughTheRunningEngine) {
  json config = engine_config("runtime");
  // One node answers with 21 and the other fails. The failure must become null without removing
  // the entry or spoiling its neighbour.
  config["x-fake-sing-box"]["delay"] = {{"hk1", 21}, {"jp 1", "fail"}};
  ASSERT_TRUE(run_engine(config, "runtime").running());
  // No controller address is passed, so the call has to find the running engine through the state.
  EXPECT_EQ(json(measure_running_engine(*state, {"hk1", "jp 1"}, "http://127.0.0.1:1/")),
            json::parse(R"([{"latencyMs": 21, "nodeId": "hk1"}, {"latencyMs": null, "nodeId": "jp 1"}])"));
}

TEST(MeasureNodeLatencies, AnEngineThatIsNotThereGivesNullForEveryIdInOrder) {
  const int port = test::unused_port();
  const http::Client client = *http::build_shared_client();
  // The callback permits every id, so the empty latencies come from failed connections and not
  // from a refusal to measure.
  const auto results = measure_node_latencies(LatencySettings{}, client, "http://127.0.0.1:" + std::to_string(port),
                                              {"a", "b", "c", "d", "e", "f", "g"}, "http://127.0.0.1:1/",
                                              [](const std::string&) { return true; });
  ASSERT_EQ(results.size(), 7u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Position i must hold the letter i places after a, for example "c" at 2, so the order of the
    // request is kept although every measurement failed.
    EXPECT_EQ(results[i].nodeId, std::string(1, static_cast<char>('a' + i)));
    EXPECT_FALSE(results[i].latencyMs);
  }
}

TEST(NodeLatencyResultJson, KeysInSortedOrderAndNullForNoAnswer) {
  // Only the keys inside an object are sorted. The results stay in the order given, with b before
  // a.
  EXPECT_EQ(node_latency_results_json({{"b", 12}, {"a", std::nullopt}}).dump(),
            R"({"results":[{"latencyMs":12,"nodeId":"b"},{"latencyMs":null,"nodeId":"a"}]})");
}

}  // namespace
}  // namespace taloma::latency_probe
