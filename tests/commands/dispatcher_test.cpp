/*
 * Checks how a channel name is matched to its handler and how the command's argument is turned
 * into a request. The fixture fills a table of its own with handlers that echo their name and
 * payload, so a reply shows which handler ran and what it was given. Names that match nothing must
 * give one fixed error that repeats the channel and the payload, with a limit on how deep that
 * payload may be. One test uses the product's table instead, and the last one covers the argument
 * parser alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/ipc_invoke.hpp"
#include "support/hostile_json.hpp"

using nlohmann::json;
using namespace taloma;
using namespace taloma::commands;

namespace {

// Every channel name the back end will answer.
const std::vector<std::string> kAllChannels = {
    "app:openExternal", "app:revealWindow", "app:notifyBootstrapComplete", "app:consumeStartupAutoRefresh",
    "app:ensureRuntimeConfigReady", "app:getVersionControl", "app:getClientAnnouncement",
    "app:markClientAnnouncementShown", "app:getAvatar", "auth:login", "auth:signup", "auth:logout",
    "auth:getLoginIdentity", "auth:setLoginIdentity", "auth:requestPasswordReset", "auth:getSessionSummary",
    "auth:getSessionPackages", "auth:refreshSessionSummary", "auth:getAutoAuth", "product:list", "vpn:start",
    "vpn:stop", "vpn:toggle", "vpn:getStatus", "vpn:getTraffic", "singboxDownload:getStatus", "selection:get",
    "selection:set", "settings:get", "settings:set", "nodeLatency:test", "nodeLatency:uploadResults",
    "nodeLatency:syncTray", "checker:getConfig", "checker:trace", "checker:probe", "checker:lookupIp",
    "checker:lookupIpv6", "discord:syncPresence", "discord:stop", "window:minimize", "window:toggleMaximize",
    "window:isMaximized", "window:close"};

class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher() {
    // Each handler answers with its own name and the payload it saw.
    for (const auto& name : kAllChannels) {
      // The handler keeps its own copy of the name, so a mix-up between entries would show in the
      // reply.
      table_.add(name, [name](const ChannelCall& call) -> core::Result<json> {
        return json{{"channel", name}, {"payload", call.payload}};
      });
    }
  }
  // Goes to the fixture's table; dispatch_ipc, used further down, takes no table and works on the
  // product's.
  core::Result<json> dispatch(const std::string& channel, const json& payload = nullptr) {
    return dispatch_ipc_in(table_, app_, window_, state_, channel, payload);
  }
  static void expect_unknown(const core::Result<json>& r, const std::string& channel, const json& payload) {
    ASSERT_FALSE(r.has_value()) << channel;
    // Compares the whole error, so the details must hold exactly the channel as sent and the
    // payload.
    EXPECT_EQ(r.error(), core::make_app_error("UNKNOWN_IPC_CHANNEL", "The requested IPC channel is not implemented",
                                              json{{"channel", channel}, {"payload", payload}}));
  }

  ChannelTable table_;
  shell::AppHandle app_;
  shell::Window window_;
  state::BridgeState state_{http::Client{}};
};

TEST_F(Dispatcher, EveryNameReachesItsOwnHandlerWithThePayload) {
  // A new channel has to be added to the list and counted here. A name listed twice would already
  // have thrown while the table was being filled.
  ASSERT_EQ(table_.size(), 44u);
  for (const auto& name : kAllChannels) {
    auto r = dispatch(name, json{{"k", name}});
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_EQ((*r)["channel"], name);
    EXPECT_EQ((*r)["payload"], (json{{"k", name}}));
  }
}

TEST_F(Dispatcher, OnlyTheExactBytesMatch) {
  // Differences in case, blanks, a cut or extended name, and names of events rather than channels:
  // none of them may be trimmed or folded into a match.
  std::vector<std::string> near_misses = {"", " ", "Vpn:start", "vpn:Start", "VPN:START", " vpn:start", "vpn:start ",
                                          "vpn:start\n", "vpn:startx", "vpn:star", "vpn:", "vpn",
                                          "vpn::start", "vpn: start", "window:close2", "window:clos",
                                          "vpn:onStatus", "selection:onChange", "singboxDownload:onStatus",
                                          "window:onMaximizeChange", "ipc_invoke"};
  // The length is given because a string built from the bare literal would end at the NUL and
  // equal the real name. The name has 9 bytes, so 10 takes in the NUL and 11 the x after it.
  near_misses.push_back(std::string("vpn:start\0", 10));  // a trailing NUL byte
  near_misses.push_back(std::string("vpn:start\0x", 11));
  // This relies on no channel differing from another by just a final letter or by the case of its
  // first one; adding such a name would break the test.
  for (const auto& name : kAllChannels) {
    near_misses.push_back(name + "s");
    near_misses.push_back(name.substr(0, name.size() - 1));
    std::string upper = name;
    // std::toupper is undefined for negative values other than EOF, and plain char may be signed,
    // hence the inner cast.
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    near_misses.push_back(upper);
  }
  for (const auto& channel : near_misses) expect_unknown(dispatch(channel), channel, nullptr);
}

TEST_F(Dispatcher, UnknownChannelCarriesACopyOfThePayload) {
  json payload = {{"nested", {{"b", 1}, {"a", json::array({1, "x", nullptr})}}}, {"flag", true}};
  // The payload may have any JSON shape, so an object, an array and a plain string are each
  // expected back unchanged.
  expect_unknown(dispatch("vpn:onStatus", payload), "vpn:onStatus", payload);
  expect_unknown(dispatch("no:such", json::array({1, 2})), "no:such", json::array({1, 2}));
  expect_unknown(dispatch("no:such", "text"), "no:such", "text");
}

// A transport that hands the value over without reading it (a test harness, an embedder) can send
// any depth; the echo and its conversion to a reply must not walk past the reader's bound.
TEST_F(Dispatcher, APayloadDeeperThanAnyReaderAllowsIsNotEchoed) {
  // The deepest payload that is still repeated in full. From 256 on, the error holds null in its
  // place.
  const json echoed = taloma::testing::nested_array_value(255);
  expect_unknown(dispatch("no:such", echoed), "no:such", echoed);
  // Starts one level past the limit and ends at a depth where a recursive walk could exhaust the
  // stack.
  for (std::size_t depth : {256u, 3'200u, 200'000u}) {
    SCOPED_TRACE(depth);
    // Moved all the way: a copy of such a value would itself recurse.
    auto r = dispatch_ipc_in(table_, app_, window_, state_, "no:such", taloma::testing::nested_array_value(depth));
    expect_unknown(r, "no:such", nullptr);
    // Goes on through the reply's text form, so the conversion is tested as well: the channel is
    // still named and only the payload is dropped.
    auto reply = json::parse(IpcInvokeResponse::from_outcome(std::move(r)).to_json_text());
    EXPECT_EQ(reply["error"]["details"], (json{{"channel", "no:such"}, {"payload", nullptr}}));
  }
}

TEST_F(Dispatcher, HandlerErrorsPassUnchanged) {
  // A separate table is needed, since the fixture's already has vpn:stop and a second add of the
  // name throws.
  ChannelTable table;
  auto error = core::make_app_error("VPN_OPERATION_IN_PROGRESS", "busy", json{{"state", "x"}});
  table.add("vpn:stop", [error](const ChannelCall&) -> core::Result<json> { return std::unexpected(error); });
  auto r = dispatch_ipc_in(table, app_, window_, state_, "vpn:stop", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), error);
}

TEST_F(Dispatcher, ANameRegisteredTwiceIsAFault) {
  // Adding fails at once instead of replacing the first handler or being ignored.
  EXPECT_THROW(table_.add("vpn:start", [](const ChannelCall&) -> core::Result<json> { return json(nullptr); }),
               std::logic_error);
}

TEST_F(Dispatcher, TheProductTableAnswersEventNamesAndStrangersAsUnknown) {
  for (const char* channel : {"no:such", "vpn:onStatus", "window:onMaximizeChange", ""}) {
    // The same check on the product's own table. The payload is shallow, so it must come back
    // whole.
    auto r = dispatch_ipc(app_, window_, state_, channel, json{{"x", 1}});
    expect_unknown(r, channel, json{{"x", 1}});
  }
}

// ---- the command's argument ----

TEST(RequestFromArgs, RejectionTexts) {
  const std::string outer = "invalid args `request` for command `ipc_invoke`: ";
  struct Case {
    shell::InvokeBody body;
    // The key is case-sensitive, and a body that is an array or null counts as lacking it, while
    // raw bytes get a text of their own. An array as the request is read as a list of its two
    // fields, so an empty one fails on its length rather than its type.
    std::string error;
  } cases[] = {
      {json::object(), outer + "command ipc_invoke missing required key request"},
      {json{{"Request", {{"channel", "x"}}}}, outer + "command ipc_invoke missing required key request"},
      {json::array({1}), outer + "command ipc_invoke missing required key request"},
      {json(nullptr), outer + "command ipc_invoke missing required key request"},
      {std::vector<std::uint8_t>{1, 2, 3},
       outer + "command ipc_invoke expected a value for key request but the IPC call used a bytes payload"},
      {json{{"request", {{"payload", json::object()}}}}, outer + "missing field `channel`"},
      {json{{"request", {{"channel", 5}}}}, outer + "invalid type: integer `5`, expected a string"},
      {json{{"request", json::array()}}, outer + "invalid length 0, expected struct IpcInvokeRequest with 2 elements"},
      {json{{"request", nullptr}}, outer + "invalid type: null, expected struct IpcInvokeRequest"},
  };
  for (const auto& c : cases) {
    auto r = request_from_args(c.body);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Other keys beside request are ignored, and a request without a payload gets null.
  auto ok = request_from_args(json{{"request", {{"channel", "vpn:getStatus"}}}, {"other", 1}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->channel, "vpn:getStatus");
  EXPECT_TRUE(ok->payload.is_null());
}

}  // namespace
