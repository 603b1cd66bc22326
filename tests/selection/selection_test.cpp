/*
 * Checks how a saved choice of mode, node and product is read, fitted to the packages of a login,
 * and written back. The first tests feed tables of inputs to the parsing and fitting functions and
 * need no store. The SelectionStore tests then run loads, patches and reconciles on one shared
 * state, seeding login, settings or selection through its cache first, because the fit takes its
 * packages and region from there. These calls return a pair of the effective selection and a
 * changed flag, and the tests compare both with what the store holds afterwards.
 */
#include "selection/selection.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/sealed_file.hpp"
#include "core/log.hpp"
#include "crypto/temp_home.hpp"
#include "store/documents.hpp"
#include "support/fake_app_links.hpp"

namespace taloma::selection {
namespace {

using nlohmann::json;

}  // namespace

// GoogleTest finds this by argument-dependent lookup, which does not see into an unnamed
// namespace, so it stands between the two unnamed blocks. With it a failed comparison prints the
// selection as JSON.
static void PrintTo(const UserSelection& s, std::ostream* os) { *os << user_selection_to_json(s).dump(); }

namespace {

// Without a country the key is left out altogether, so such a node has nothing for a region filter
// to match.
json node(const char* id, const char* country = nullptr, const char* type = "socks") {
  json n = {{"id", id}, {"type", type}, {"address", "srv.example"}, {"client_port", 443}};
  if (country) n["country"] = country;
  return n;
}

// Package 1 has no nodes; package 2 (sid as text) holds a Russian node first; package 3 holds a
// Chinese node and one that cannot be built; the last package has no sid.
json packages_fixture() {
  // The blanks and lower case in " ru " must not hide the country: a fit in Russia without local
  // nodes is expected to drop ru-1. In package 3 the type "mystery" makes the second node
  // unusable, which leaves cn-1 as its one candidate.
  return json::array({
      {{"sid", 1}, {"uuid", "cred"}, {"node", json::array()}},
      {{"sid", "2"}, {"uuid", "cred"}, {"node", json::array({node("ru-1", " ru "), node("b"), node("c")})}},
      {{"sid", 3}, {"uuid", "cred"}, {"node", json::array({node("cn-1", "CN"), node("broken", nullptr, "mystery")})}},
      {{"uuid", "cred"}, {"node", json::array({node("nosid")})}},
  });
}

// Any value but the four exact texts gives back the caller's fallback; case and blanks are not
// forgiven. The fallback here is Split, not the Smart of a default selection, so the rows show
// that the argument decides.
TEST(SelectionFields, ModeKeyOnlyFromTheExactTexts) {
  const std::vector<std::pair<const char*, ModeKey>> cases = {
      {R"("mode.direct")", ModeKey::Direct}, {R"("mode.split")", ModeKey::Split},
      {R"("mode.smart")", ModeKey::Smart},   {R"("mode.global")", ModeKey::Global},
      {R"("mode.Global")", ModeKey::Split},  {R"(" mode.global")", ModeKey::Split},
      {R"(null)", ModeKey::Split},           {R"(2)", ModeKey::Split},
  };
  for (const auto& [text, expected] : cases) {
    json v = json::parse(text);
    EXPECT_EQ(parse_mode_key(&v, ModeKey::Split), expected) << text;
  }
  // A null pointer means the key is absent and also yields the fallback.
  EXPECT_EQ(parse_mode_key(nullptr, ModeKey::Direct), ModeKey::Direct);
}

// Three outcomes are kept apart: an absent value or a wrong type keeps the previous id, null or
// blank text clears it, and other text replaces it after trimming. Trimming covers Unicode blanks
// too, here U+00A0 in front and U+3000 behind.
TEST(SelectionFields, NodeIdReadKeepsClearsOrTrims) {
  const std::optional<std::string> keep = "kept";
  struct Case {
    const char* value;  // nullptr: absent
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {nullptr, keep},           {"null", std::nullopt},          {R"("  n-1 ")", "n-1"},
      {R"("   ")", std::nullopt}, {R"("")", std::nullopt},          {R"(5)", keep},
      {R"(["n"])", keep},         {"\"\\u00a0n\\u3000\"", "n"},     {R"(false)", keep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    // Absent and JSON null must not be mixed up, since the first keeps the id and the second
    // clears it. The pointer is therefore passed only when the row has a value.
    json v = c.value ? json::parse(c.value) : json();
    EXPECT_EQ(read_optional_node_id(c.value ? &v : nullptr, keep), c.expected);
  }
}

TEST(SelectionFields, StoredObjectsReadLeniently) {
  struct Case {
    const char* stored;
    UserSelection expected;
  };
  // Each field falls back by itself, and a value that is no object reads as the default selection.
  // A sid may be an integer or integer text, so "  -17 " gives -17, while 17.5, "17a" and true
  // give none. 18446744073709551615 is 2^64-1, too large for a signed 64-bit integer, and is
  // dropped instead of wrapping round.
  const std::vector<Case> cases = {
      {R"(null)", {}},
      {R"([1])", {}},
      {R"({})", {}},
      {R"({"modeKey":"mode.Global"})", {}},
      {R"({"modeKey":"mode.global","nodeId":"  n  ","productSid":17})", {ModeKey::Global, "n", 17}},
      {R"({"nodeId":"   "})", {}},
      {R"({"nodeId":12})", {}},
      {R"({"productSid":"17"})", {ModeKey::Smart, std::nullopt, 17}},
      {R"({"productSid":"  -17 "})", {ModeKey::Smart, std::nullopt, -17}},
      {R"({"productSid":17.5})", {}},
      {R"({"productSid":"17a"})", {}},
      {R"({"productSid":true})", {}},
      {R"({"productSid":18446744073709551615})", {}},
      {R"({"other":1,"modeKey":"mode.direct"})", {ModeKey::Direct, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(user_selection_from_json(json::parse(c.stored)), c.expected);
  }
}

// Missing ids are written as null, not left out. Comparing the dumped text also pins the order of
// the members.
TEST(SelectionJson, ThreeMembersInOrderWithNulls) {
  EXPECT_EQ(user_selection_to_json(UserSelection{}).dump(), R"({"modeKey":"mode.smart","nodeId":null,"productSid":null})");
  EXPECT_EQ(user_selection_to_json({ModeKey::Global, "n-1", -4}).dump(),
            R"({"modeKey":"mode.global","nodeId":"n-1","productSid":-4})");
}

// The fit carries the mode through, then picks the package whose sid matches, or else the first
// one with nodes. Within that package it keeps the requested node if it is eligible, otherwise
// takes the first eligible one, otherwise none. Eligible means that the node can be built and,
// with local nodes off, does not belong to the user's own region.
TEST(FitSelection, ChoosesAnExistingProductAndAnEligibleNode) {
  const json packages = packages_fixture();
  struct Case {
    const char* name;
    UserSelection given;
    bool local_nodes;
    UsageRegion region;
    UserSelection expected;
  };
  // For ru-1 in product 2 with local nodes off in Russia, ru-1 is dropped and b, which has no
  // country, comes next. In product 3 mainland China filters cn-1 and "broken" cannot be built, so
  // the node is cleared but the product stays 3. In Iran cn-1 is not filtered and replaces
  // "broken".
  const std::vector<Case> cases = {
      {"no product: first package with nodes", {ModeKey::Global, std::nullopt, std::nullopt}, true,
       UsageRegion::MainlandChina, {ModeKey::Global, "ru-1", 2}},
      {"unknown product, node eligible there", {ModeKey::Direct, "c", 99}, true, UsageRegion::Other,
       {ModeKey::Direct, "c", 2}},
      {"unknown product and node", {ModeKey::Direct, "zz", 99}, true, UsageRegion::Other,
       {ModeKey::Direct, "ru-1", 2}},
      {"product by sid text keeps an eligible node", {ModeKey::Smart, "c", 2}, false, UsageRegion::Russia,
       {ModeKey::Smart, "c", 2}},
      {"russian node filtered in russia", {ModeKey::Smart, "ru-1", 2}, false, UsageRegion::Russia,
       {ModeKey::Smart, "b", 2}},
      {"russian node kept with local nodes", {ModeKey::Smart, "ru-1", 2}, true, UsageRegion::Russia,
       {ModeKey::Smart, "ru-1", 2}},
      {"trimmed node id matches", {ModeKey::Smart, "  c ", 2}, true, UsageRegion::Other, {ModeKey::Smart, "c", 2}},
      {"ids compare case-sensitively", {ModeKey::Smart, "B", 2}, true, UsageRegion::Other,
       {ModeKey::Smart, "ru-1", 2}},
      {"every node filtered or unbuildable", {ModeKey::Split, "cn-1", 3}, false, UsageRegion::MainlandChina,
       {ModeKey::Split, std::nullopt, 3}},
      {"same package in iran keeps its chinese node", {ModeKey::Split, "broken", 3}, false, UsageRegion::Iran,
       {ModeKey::Split, "cn-1", 3}},
      {"an empty package named by sid is still the product", {ModeKey::Smart, "b", 1}, true, UsageRegion::Other,
       {ModeKey::Smart, std::nullopt, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit_selection(c.given, packages, c.local_nodes, c.region), c.expected);
  }
}

TEST(FitSelection, PackagesWithoutSidOrWithoutNodes) {
  // Product 5 matches nothing, so the fit falls back to the one package with nodes. That package
  // has no sid, so the result names a node but no product.
  const json no_sid = json::array({{{"uuid", "cred"}, {"node", json::array({node("nosid")})}}});
  EXPECT_EQ(fit_selection({ModeKey::Smart, "x", 5}, no_sid, true, UsageRegion::Other),
            (UserSelection{ModeKey::Smart, "nosid", std::nullopt}));
  // No product at all: the mode stays and both ids are cleared.
  for (const json& packages : {json::array(), json::array({{{"sid", 1}, {"node", json::array()}}}), json("x"),
                               json::array({"not a package", json::array({node("n")})})}) {
    // Sid 7 does not match the empty package with sid 1, and an empty package is no fallback,
    // unlike one asked for by its own sid. Input that is no array, or elements that are no
    // objects, lead to the same cleared result and not to an error.
    SCOPED_TRACE(packages.dump());
    EXPECT_EQ(fit_selection({ModeKey::Global, "n", 7}, packages, true, UsageRegion::Other),
              (UserSelection{ModeKey::Global, std::nullopt, std::nullopt}));
  }
}

// The stores of one shared state in a temporary home.
class SelectionStore : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    // The base class goes first so that the temporary home is there before the state and its
    // stores are made.
    TempHomeTest::SetUp();
    state = std::make_shared<state::BridgeState>(http::Client{}, links);
    // The handle comes from the state, so what a test seeds or reads goes through the same cache
    // as the calls under test.
    cache = store_cache_handle(state);
  }
  // A failed ASSERT in a helper leaves only the helper; the test is marked as failed but runs on.
  void save_login(const json& packages) {
    ASSERT_TRUE(store::save_login_job(*cache, "user@example.com", "secret-pass",
                                      json{{"user", {{"email", "user@example.com"}}}, {"packages", packages}}));
  }
  // An empty result means the key is not in the store. A failed read is reported as a test failure
  // here, with EXPECT because ASSERT cannot be used in a function that returns a value.
  std::optional<json> stored_selection() {
    auto v = store::store_get_json(*cache, store::kUserSelectionKey);
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }
  // Sealing the same content twice gives different bytes, so equal results before and after a call
  // show that it wrote nothing.
  std::string raw() const { return read_text(data_dir() / "secure-store.json"); }

  // Kept under its concrete type so that a test can still install callbacks after SetUp has handed
  // it to the state.
  std::shared_ptr<test::FakeAppLinks> links = std::make_shared<test::FakeAppLinks>();
  std::shared_ptr<state::BridgeState> state;
  std::shared_ptr<store::StoreCache> cache;
};

TEST_F(SelectionStore, WithoutSelectionOrLoginTheDefaultIsEffectiveAndNothingIsWritten) {
  auto r = load_effective_selection(state);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, UserSelection{});
  EXPECT_FALSE(r->second);
  // The default is only reported; the key stays absent until there is something to fit.
  EXPECT_EQ(stored_selection(), std::nullopt);
}

// Fitting against an empty package list would clear both ids. A missing login therefore has to
// skip the fit, or a stored choice would be lost while the user is signed out.
TEST_F(SelectionStore, WithoutLoginTheStoredSelectionStaysAsItIs) {
  const UserSelection stored{ModeKey::Direct, "ghost", 404};
  ASSERT_TRUE(save_user_selection(*cache, stored));
  auto r = load_effective_selection(state);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, stored);
  EXPECT_FALSE(r->second);
}

TEST_F(SelectionStore, FirstFitWithALoginIsSavedAndTheNextOneWritesNothing) {
  save_login(packages_fixture());
  auto first = load_effective_selection(state);
  ASSERT_TRUE(first.has_value());
  // Starting from Smart without ids, package 1 is passed over as empty, package 2 is taken, and
  // ru-1 is its first node. It is not filtered because local nodes are on by default.
  const UserSelection expected{ModeKey::Smart, "ru-1", 2};
  EXPECT_EQ(first->first, expected);
  EXPECT_TRUE(first->second);
  EXPECT_EQ(stored_selection(), user_selection_to_json(expected));
  // The settings defaults were written by the settings read of the fit.
  EXPECT_TRUE(store::store_get_json(*cache, store::kUserSettingsKey)->has_value());

  // Taken after the first load, so the writes of the settings defaults and of the fitted selection
  // are already in it.
  const std::string before = raw();
  auto second = load_effective_selection(state);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->first, expected);
  EXPECT_FALSE(second->second);
  EXPECT_EQ(raw(), before);
}

TEST_F(SelectionStore, StoredIdWithBlanksThatMatchesIsNotRewritten) {
  save_login(packages_fixture());
  // Written as raw JSON because the blanks around the id and the sid as text could not be
  // expressed as intended through a typed product id.
  ASSERT_TRUE(store::store_set_json(*cache, store::SECURE_STORE, store::kUserSelectionKey,
                                    json{{"modeKey", "mode.global"}, {"nodeId", "  c  "}, {"productSid", "2"}}));
  // The first settings read writes the defaults. Doing it before the snapshot keeps that write
  // from looking like a rewrite of the selection.
  ASSERT_TRUE(load_user_settings(*cache));
  const std::string before = raw();
  auto r = load_effective_selection(state);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, (UserSelection{ModeKey::Global, "c", 2}));
  EXPECT_FALSE(r->second);
  EXPECT_EQ(raw(), before);
  // The comparison works on the values as read, "c" and 2, which the fit leaves alone, so the
  // stored text keeps its blanks.
  EXPECT_EQ((*stored_selection())["nodeId"], "  c  ");
}

TEST_F(SelectionStore, RegionSettingsSteerTheFit) {
  save_login(packages_fixture());
  UserSettings settings;
  settings.localNodesEnabled = false;
  settings.usageRegion = UsageRegion::Russia;
  // The load takes no settings argument, so region and local nodes reach the fit through the
  // store. Here they rule out ru-1, and b is saved in its place.
  ASSERT_TRUE(save_user_settings(*cache, settings));
  ASSERT_TRUE(save_user_selection(*cache, {ModeKey::Smart, "ru-1", 2}));
  auto r = load_effective_selection(state);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, (UserSelection{ModeKey::Smart, "b", 2}));
  EXPECT_TRUE(r->second);
}

TEST_F(SelectionStore, UnreadableStoredSelectionFailsEveryLoadAndIsKept) {
  // The outer object is valid JSON; only the text held under the key is broken, so the failure
  // concerns this one value and not the whole store.
  const std::string text = json{{"user.selection", "{nope"}}.dump();
  ASSERT_TRUE(crypto::seal_and_write_file(data_dir() / "secure-store.json", core::as_bytes(text),
                                          "APP_STORE_WRITE_FAILED"));
  // The second round shows that the first failure did not put a default in place of the broken
  // value, and that a patch does not overwrite it either.
  for (int i = 0; i < 2; ++i) {
    auto fit = load_effective_selection(state);
    ASSERT_FALSE(fit.has_value());
    EXPECT_EQ(fit.error().code, "APP_STORE_INVALID_JSON");
    auto patched = apply_selection_patch(state, json{{"modeKey", "mode.global"}});
    ASSERT_FALSE(patched.has_value());
    EXPECT_EQ(patched.error().code, "APP_STORE_INVALID_JSON");
  }
}

TEST_F(SelectionStore, PatchComparesAgainstTheStoredSelection) {
  save_login(packages_fixture());
  ASSERT_TRUE(save_user_selection(*cache, {ModeKey::Smart, "c", 2}));
  struct Step {
    const char* patch;
    UserSelection expected;
    bool changed;
  };
  // The steps build on each other through the store. Clearing the node while ru-1 is stored makes
  // the fit choose ru-1 again, so the flag is false although the patch held a key. Clearing
  // product 3 leads back to package 2, where cn-1 does not exist, and gives ru-1.
  const std::vector<Step> steps = {
      {R"({"modeKey":"mode.global"})", {ModeKey::Global, "c", 2}, true},
      {R"({"modeKey":"mode.global"})", {ModeKey::Global, "c", 2}, false},
      {R"({"modeKey":"MODE.SMART","nodeId":5,"productSid":2.5})", {ModeKey::Global, "c", 2}, false},
      {R"({"nodeId":"not-there"})", {ModeKey::Global, "ru-1", 2}, true},
      {R"({"nodeId":null})", {ModeKey::Global, "ru-1", 2}, false},
      {R"({"productSid":3,"nodeId":null})", {ModeKey::Global, "cn-1", 3}, true},
      {R"({"productSid":null})", {ModeKey::Global, "ru-1", 2}, true},
      {R"({"productSid":"3","nodeId":"   "})", {ModeKey::Global, "cn-1", 3}, true},
      {R"(null)", {ModeKey::Global, "cn-1", 3}, false},
      {R"([1,2])", {ModeKey::Global, "cn-1", 3}, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.patch);
    auto r = apply_selection_patch(state, json::parse(s.patch));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, s.expected);
    EXPECT_EQ(r->second, s.changed);
    EXPECT_EQ(stored_selection(), user_selection_to_json(s.expected));
  }
}

TEST_F(SelectionStore, ChangesWaitForTheSelectionLock) {
  save_login(packages_fixture());
  auto guard = state->selectionLock.lock();
  ASSERT_TRUE(guard);
  // The async policy forces real threads. A deferred call would not start before get(), and
  // wait_for would then report deferred instead of timeout.
  auto patched = std::async(std::launch::async, [&] {
    return apply_selection_patch(state, json{{"modeKey", "mode.direct"}});
  });
  auto fitted = std::async(std::launch::async, [&] { return reconcile_selection(state); });
  // While the lock is held neither may have touched the store.
  EXPECT_EQ(patched.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(stored_selection(), std::nullopt);
  guard->release();
  auto p = patched.get();
  auto f = fitted.get();
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(f.has_value());
  // Whichever ran second saw what the first saved.
  EXPECT_EQ(p->first.modeKey, ModeKey::Direct);
  // Both orders end here. If the patch runs first it saves Direct with ru-1 and 2, and the
  // reconcile finds nothing to change; if the reconcile runs first it saves Smart with the same
  // ids, and the patch then changes the mode.
  EXPECT_EQ(stored_selection(), user_selection_to_json({ModeKey::Direct, "ru-1", 2}));
  EXPECT_FALSE(state->selectionLock.is_locked());
}

TEST_F(SelectionStore, ReconcileAnnouncesAChangeAndRefreshesTheTray) {
  std::atomic<int> refreshes{0};
  // The refresh fails on purpose of the test: the reconcile must still succeed and report its
  // change, with the error going to the log alone.
  links->on_schedule_tray_refresh = [&]() -> core::Status {
    ++refreshes;
    return core::app_error("TRAY_UPDATE_FAILED", "Failed to schedule tray update on the main thread");
  };
  taloma::log::CaptureSink logs;
  save_login(packages_fixture());
  auto first = reconcile_selection(state);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->second);
  auto second = reconcile_selection(state);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->second);
  // The second reconcile changed nothing and so asked for no refresh, which also leaves a single
  // log line.
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_EQ(logs.count_containing("[tray] Failed to refresh after selection reconciliation: AppError { code: "
                                  "\"TRAY_UPDATE_FAILED\""),
            1u);
}

}  // namespace
}  // namespace taloma::selection
