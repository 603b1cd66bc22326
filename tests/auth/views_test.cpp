/*
 * Checks the JSON views, tray lists and node comparisons built from a stored login session.
 * Session fixtures come from passing a small login response through normalize_login_response;
 * tests then edit or erase members to get the odd shapes. The first tests call the builders
 * directly on such values. The LoadSessionView tests go through disk instead: save_login_task
 * writes the login cache, load_session_view reads it back, builds a view and refreshes the tray
 * list held behind a lock in BridgeState.
 */
#include "auth/views.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "auth/session.hpp"
#include "crypto/temp_home.hpp"
#include "store/documents.hpp"
#include "store/store_tasks.hpp"

namespace taloma::auth {
namespace {

using nlohmann::json;

// The result is dereferenced without a check, so packages must be something normalization accepts.
// The email matches the one the cache tests save the login under.
json session_with(const json& packages) {
  auto session = normalize_login_response(json{{"email", "a@b.c"}, {"package", packages}});
  return *session;
}

// The lock is a temporary that lives until the end of the return statement, so the pointer is
// copied while it is held. The caller then reads the list without holding the lock.
std::shared_ptr<const state::TrayPackageNodes> tray_of(state::BridgeState& state) {
  return *state.trayPackageNodes.lock().guard;
}

TEST(SessionViews, BuildFromAStoredSession) {
  json session = session_with(json::parse(R"([{"sid": 1, "node": [{"id": "n"}]}])"));
  session["purchasableProducts"] = json::array({1});
  // A time zone of nothing but spaces must come out as null in both views, not as an empty string.
  session["serverTimezone"] = "  ";
  session["responseAt"] = "kept as is";

  auto summary = session_summary_json(session);
  ASSERT_TRUE(summary.has_value());
  // Whole-object equality also proves what is left out: responseAt belongs to the packages view
  // and purchasableProducts to the summary.
  EXPECT_EQ(*summary, (json{{"packagesHash", session["packagesHash"]},
                            {"purchasableProducts", json::array({1})},
                            {"serverTimezone", nullptr},
                            {"user", session["user"]}}));
  auto packages = session_packages_json(session);
  ASSERT_TRUE(packages.has_value());
  EXPECT_EQ(*packages, (json{{"dynamicRateCases", json::object()},
                             {"packages", session["packages"]},
                             {"packagesHash", session["packagesHash"]},
                             {"responseAt", "kept as is"},
                             {"serverTimezone", nullptr}}));
}

// Each entry breaks one requirement that both builders share: the session is an object, its user
// is an object with a non-blank email, and packagesHash is present and not blank.
TEST(SessionViews, UnusableSessionsGiveNoView) {
  const json good = session_with(json::array());
  std::vector<json> unusable = {json::array(), json(nullptr), json::object()};
  json blank_email = good;
  blank_email["user"]["email"] = "   ";
  unusable.push_back(blank_email);
  json no_user = good;
  no_user["user"] = "a@b.c";
  unusable.push_back(no_user);
  json no_hash = good;
  no_hash.erase("packagesHash");
  unusable.push_back(no_hash);
  json blank_hash = good;
  blank_hash["packagesHash"] = " ";
  unusable.push_back(blank_hash);
  for (const auto& s : unusable) {
    EXPECT_FALSE(session_summary_json(s).has_value()) << s.dump();
    EXPECT_FALSE(session_packages_json(s).has_value()) << s.dump();
  }
  EXPECT_FALSE(session_summary_json(std::nullopt).has_value());
}

TEST(TrayPackageNodes, ListsFollowThePackages) {
  const json session = session_with(json::parse(R"([
    {"sid": "7", "node": [{"id": " a ", "name": " Tokyo ", "country": " jp "}, {"id": "a", "name": "dup"},
                          {"id": "b", "country": "straße"}, {"name": "no id"}, "x", {"id": "c", "name": " "}]},
    {"sid": 7.5, "node": [{"id": "a"}]},
    "not a package",
    {"sid": -3}
  ])"));
  // There is one entry per package element, even for the bare string, so positions match the
  // session. Sid "7" becomes 7, while 7.5 is no whole number and gives none. Ids are trimmed
  // before duplicates are dropped, so " a " wins over the later "a", but only within its package:
  // the second package lists "a" again. A missing or blank name falls back to the id, and
  // upper-casing turns "straße" into "STRASSE".
  const state::TrayPackageNodes expected{{
      {7, {{"a", "Tokyo", "JP"}, {"b", "b", "STRASSE"}, {"c", "c", std::nullopt}}},
      {std::nullopt, {{"a", "a", std::nullopt}}},
      {std::nullopt, {}},
      {-3, {}},
  }};
  EXPECT_EQ(tray_package_nodes(session), expected);
  EXPECT_TRUE(tray_package_nodes(std::nullopt).packages.empty());

  state::BridgeState state{http::Client{}};
  ASSERT_TRUE(update_tray_package_nodes(state, session));
  EXPECT_EQ(*tray_of(state), expected);
  // Updating without a session succeeds and replaces the list with an empty one.
  ASSERT_TRUE(update_tray_package_nodes(state, std::nullopt));
  EXPECT_TRUE(tray_of(state)->packages.empty());
}

TEST(TrayPackageNodes, PoisonedLockKeepsTheOldList) {
  state::BridgeState state{http::Client{}};
  ASSERT_TRUE(update_tray_package_nodes(state, session_with(json::parse(R"([{"node":[{"id":"a"}]}])"))));
  try {
    // The guard has to be a live local when the exception is thrown: its destruction during
    // unwinding is what poisons the lock.
    auto locked = state.trayPackageNodes.lock();
    throw std::runtime_error("panic while holding the lock");
  } catch (const std::runtime_error&) {
  }
  auto r = update_tray_package_nodes(state, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), core::make_app_error("WEVRA_BRIDGE_STATE_LOCK_FAILED", "Failed to access Wevra bridge state",
                                            json{{"state", "trayPackageNodes"}}));
  // The poisoned lock can still be read, and the one package stored before the failure is there.
  EXPECT_EQ(tray_of(state)->packages.size(), 1u);
}

TEST(ProductPackageNodes, ChoosesThePackageLikeTheSelection) {
  const json session = session_with(json::parse(R"([
    {"sid": 1, "node": []},
    {"sid": 2, "node": [{"id": "x"}, 5, {"id": "y"}]},
    {"sid": "3", "node": [{"id": "z"}]}
  ])"));
  // An exact sid match wins, also for the sid written as "3". Package 1 matches too, so its empty
  // list is returned as it is. An unknown sid such as 9, or none, falls back to the first package
  // that has nodes, here sid 2, whose non-object entry 5 is dropped.
  EXPECT_EQ(product_package_nodes(session, 3), (NodeList{json{{"id", "z"}}}));
  EXPECT_EQ(product_package_nodes(session, 1), NodeList{});
  EXPECT_EQ(product_package_nodes(session, 9), (NodeList{json{{"id", "x"}}, json{{"id", "y"}}}));
  EXPECT_EQ(product_package_nodes(session, std::nullopt), (NodeList{json{{"id", "x"}}, json{{"id", "y"}}}));
  // With no match and no package that has nodes there is no value at all, unlike the empty list of
  // a matched package.
  EXPECT_FALSE(product_package_nodes(session_with(json::parse(R"([{"sid":1,"node":[]}])")), 4).has_value());
  EXPECT_FALSE(product_package_nodes(json::array(), 1).has_value());
}

TEST(NodeListsDiffer, IgnoresOrderAndDisplayMembers) {
  const json a = json::parse(R"({"id": "a", "address": "1.1.1.1", "type": "vless", "name": "A", "online": 1})");
  const json b = json::parse(R"({"id": "b", "address": "2.2.2.2", "type": "vmess"})");
  json a_display = a;
  // Looping over the constant means a key added to it later is covered here without editing the
  // test.
  for (auto key : kDisplayOnlyNodeKeys) a_display[std::string(key)] = "changed";
  json a_sni = a;
  a_sni["sni"] = "example.com";
  json a_moved = a;
  a_moved["address"] = "9.9.9.9";
  json a_float = a;
  a_float["port"] = 443.0;
  // The json library's own equality treats 443 and 443.0 as equal, so the last case fails if the
  // comparison relies on that alone.
  json a_int = a;
  a_int["port"] = 443;

  struct Case {
    NodeList left, right;
    bool differ;
  };
  const Case cases[] = {
      {{a, b}, {b, a}, false},
      {{a, b}, {a_display, b}, false},
      {{a, b}, {a_sni, b}, true},
      {{a, b}, {a_moved, b}, true},
      {{a, b}, {a, b, b}, true},
      {{}, {}, false},
      {{a_int}, {a_float}, true},  // numbers differ by kind as well as by value
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node_lists_differ(c.left, c.right), c.differ) << json(c.left).dump() << " vs " << json(c.right).dump();
  }
  EXPECT_EQ(node_extra_fields(a), (json{{"address", "1.1.1.1"}, {"id", "a"}, {"type", "vless"}}));
}

TEST(NodeListsDiffer, EqualIdsKeepTheirOrder) {
  // Stable sort: with equal ids the lists are compared in their own order.
  const json x1 = {{"id", "x"}, {"v", 1}};
  const json x2 = {{"id", "x"}, {"v", 2}};
  EXPECT_TRUE(node_lists_differ({x1, x2}, {x2, x1}));
  EXPECT_FALSE(node_lists_differ({x1, x2}, {x1, x2}));
  EXPECT_EQ(compare_by_id(json{{"id", "ab"}}, json{{"id", "abc"}}), std::strong_ordering::less);
  // An id that is not a string compares like an empty one. In the next check the UTF-8 lead byte
  // 0xC3 sorts after "z" (0x7A), so bytes compare as unsigned.
  EXPECT_EQ(compare_by_id(json{{"id", 5}}, json{{"id", ""}}), std::strong_ordering::equal);
  EXPECT_EQ(compare_by_id(json{{"id", "\xc3\xa9"}}, json{{"id", "z"}}), std::strong_ordering::greater);
}

class LoadSessionView : public testing::TempHomeTest {
 protected:
  // Must be declared before cache, whose initializer uses this pointer.
  std::shared_ptr<state::BridgeState> state = std::make_shared<state::BridgeState>(http::Client{});
  store::StoreCacheHandle cache{state, &state->storeCache};
  std::filesystem::path cache_file() const { return data_dir() / "login-cache.json"; }
};

TEST_F(LoadSessionView, NoCacheGivesNullAndEmptiesTheTray) {
  // Filling the tray first makes the empty list below evidence that loading cleared it.
  ASSERT_TRUE(update_tray_package_nodes(*state, session_with(json::parse(R"([{"node":[{"id":"a"}]}])"))));
  for (const auto& builder : {SessionViewBuilder(session_summary_json), SessionViewBuilder(session_packages_json)}) {
    auto view = load_session_view(state, builder);
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(view->is_null());
    EXPECT_TRUE(tray_of(*state)->packages.empty());
  }
}

TEST_F(LoadSessionView, AUsableCacheGivesTheViewAndFillsTheTray) {
  const json session = session_with(json::parse(R"([{"sid":1,"node":[{"id":"a"}]}])"));
  ASSERT_TRUE(store::save_login_task(cache, "a@b.c", "secret1", session));
  auto view = load_session_view(state, session_summary_json);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(*view, *session_summary_json(session));
  EXPECT_EQ(tray_of(*state)->packages.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(cache_file()));
}

TEST_F(LoadSessionView, AnUnusableCacheIsDeleted) {
  json session = session_with(json::parse(R"([{"sid":1,"node":[{"id":"a"}]}])"));
  // Without the hash the cache can still be read, but the builders refuse it. That counts as
  // having no session: the load succeeds with null and removes the file.
  session.erase("packagesHash");
  ASSERT_TRUE(store::save_login_task(cache, "a@b.c", "secret1", session));
  ASSERT_TRUE(std::filesystem::exists(cache_file()));
  auto view = load_session_view(state, session_packages_json);
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->is_null());
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
  EXPECT_TRUE(tray_of(*state)->packages.empty());
  EXPECT_TRUE(load_session_view(state, session_summary_json)->is_null());
}

TEST_F(LoadSessionView, AnUnreadableCacheFailsAndStays) {
  ASSERT_TRUE(store::save_login_task(cache, "a@b.c", "secret1", session_with(json::array())));
  // Content that cannot be opened is an error, not a null view, and the file is left in place.
  write_text(cache_file(), "not a sealed envelope");
  auto view = load_session_view(state, session_summary_json);
  ASSERT_FALSE(view.has_value());
  EXPECT_TRUE(std::filesystem::exists(cache_file()));
}

}  // namespace
}  // namespace taloma::auth
