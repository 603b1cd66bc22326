/*
 * Follows a remote configuration from the mirrors into the sealed cache, the state's slot and the
 * start of the background tasks. The ensure path tries the slot, then the cache, then the mirrors
 * in order, while fetch_remote_app_config refreshes the cache file alone. Tests script the mirrors
 * first, make the call, and then judge it by the requests made, the cache contents and the
 * `started` counter. A mirror without a script answers 404.
 */
#include "runtime_config/runtime_config.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "core/log.hpp"
#include "rt/store_task.hpp"
#include "runtime_config/config_fixture.hpp"
#include "support/hostile_json.hpp"
#include "store/documents.hpp"

namespace taloma::runtime_config {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Has to stay below the 4000 ms of the slow mirror, so that case times out, and well above a
// normal loopback reply.
constexpr auto kShortTimeout = 1500ms;

// Three mirrors on one loopback server; each answers as scripted.
class Mirrors : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      urls[i] = server.url(rc_test::mirror_path(i));
      server.on("GET", rc_test::mirror_path(i), [this, i](const httplib::Request&, httplib::Response& res) {
        Script s;
        {
          std::lock_guard lock(mutex);
          // The script is copied under the lock and used after it, so a pausing answer does not
          // block script() or the other mirrors.
          s = scripts[i];
        }
        if (s.delay.count() > 0) server.pause(s.delay);
        res.status = s.status;
        res.set_content(s.body, "application/json");
      });
    }
    // ensure() and fetch_remote_app_config take no URL list; they find the mirrors through the
    // environment.
    home.set_mirrors(urls);
  }

  struct Script {
    int status = 404;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  void script(int i, int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lock(mutex);
    scripts[i] = Script{status, std::move(body), delay};
  }
  // Indexes of the mirrors asked, in order.
  std::vector<int> asked() const {
    std::vector<int> out;
    for (const auto& r : server.requests()) {
      for (int i = 0; i < 3; ++i) {
        // Repeated requests give repeated indexes, so a retry of the same mirror would show up as
        // well.
        if (r.path == rc_test::mirror_path(i)) out.push_back(i);
      }
    }
    return out;
  }
  std::optional<json> cached_document() const {
    auto doc = store::read_sealed_json_file(home.cache_file(), "R", "I");
    // A missing file and one that cannot be decrypted both end up as none.
    if (!doc) return std::nullopt;
    return *doc;
  }
  // A state whose configuration's arrival counts a start.
  state::Provisions counting_provisions() {
    auto arrival = std::make_shared<ConfigArrival>();
    // The callback writes to the fixture through `this`, so states built with these provisions
    // must not outlive it.
    arrival->start = [this](const std::shared_ptr<state::BridgeState>&, const http::Client&) { ++started; };
    return state::Provisions().provide(std::move(arrival));
  }
  // The aliasing shared_ptr has an empty owner: it points at `s` but owns nothing, so dropping it
  // does not delete the state.
  core::Result<json> ensure(state::BridgeState& s) {
    // Borrowed: `s` outlives the call and the counted start keeps nothing.
    return ensure_runtime_config_ready(std::shared_ptr<state::BridgeState>(std::shared_ptr<void>(), &s), client,
                                       kShortTimeout);
  }

  rc_test::TempHome home;
  test::LoopbackServer server{test::Scheme::Https};
  http::Client client = *http::build_shared_client();
  // `started` is declared further down, which is fine because the callback touches it only when a
  // configuration arrives, after construction.
  state::BridgeState state{client, nullptr, counting_provisions()};
  std::array<std::string, 3> urls;
  std::mutex mutex;
  Script scripts[3];
  std::atomic<int> started{0};
  const json document = rc_test::sample_document();
};

TEST_F(Mirrors, SkipsBadMirrorsInOrder) {
  // The valid document with one more member written as `value`.
  const auto with_member = [&](const std::string& value) {
    std::string text = document.dump();
    // Removing the closing brace lets the member be added as plain text, so a deeply nested value
    // never has to be built as a json object here.
    text.pop_back();
    return text + R"(,"extra":)" + value + "}";
  };
  json invalid = document;
  // A required member, so the body is valid JSON but not a valid record.
  invalid.erase("latencyTestUrl");
  struct Case {
    const char* name;
    Script first;
    std::vector<int> asked;
  };
  // Each bad answer sits on mirror 0 and must cost exactly one step to mirror 1. The 404 carries a
  // valid body, so the status alone has to reject it; the oversized string is 5 x 1,048,576 =
  // 5,242,880 letters.
  const Case cases[] = {
      {"404", {404, document.dump()}, {0, 1}},
      {"array body", {200, "[1,2,3]"}, {0, 1}},
      {"not json", {200, "{oops"}, {0, 1}},
      {"invalid record", {200, invalid.dump()}, {0, 1}},
      {"member 10,000 deep", {200, with_member(taloma::testing::nested_objects(10'000))}, {0, 1}},
      {"arrays 1,000,000 deep", {200, taloma::testing::nested_arrays(1'000'000)}, {0, 1}},
      {"oversized", {200, with_member("\"" + std::string(5u << 20, 'a') + "\"")}, {0, 1}},
      {"slow answer", {200, document.dump(), 4000ms}, {0, 1}},
      {"valid", {200, document.dump()}, {0}},
  };
  json second = document;
  second["apiUserAgent"] = "Second/1";
  for (const auto& c : cases) {
    // Without this, asked() would also list the requests of earlier cases.
    server.clear_requests();
    script(0, c.first.status, c.first.body, c.first.delay);
    script(1, 200, second.dump());
    // Mirror 2 is valid too, so a search that went on past the first good answer would show in
    // asked().
    script(2, 200, document.dump());
    auto got = fetch_from_mirrors(client, urls, kShortTimeout);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(asked(), c.asked) << c.name;
    // One mirror asked means its own document was taken; two mean the result carries the second
    // mirror's agent.
    EXPECT_EQ(got->config.apiUserAgent, c.asked.size() == 1 ? "TalomaTest/1.0" : "Second/1") << c.name;
    EXPECT_EQ(got->document, c.asked.size() == 1 ? document : second) << c.name;
  }
}

TEST_F(Mirrors, SingleMirrorRefusesPlainHttpWithoutARequest) {
  script(0, 200, document.dump());
  std::string plain = urls[0];
  // Swaps the five letters of "https" for "http" and keeps host, port and path.
  plain.replace(0, 5, "http");
  EXPECT_FALSE(fetch_remote_app_config_mirror(client, plain));
  EXPECT_FALSE(fetch_remote_app_config_mirror(client, "not a url"));
  EXPECT_EQ(server.request_count(), 0u);
  // Surrounding blanks are trimmed away by the URL check.
  EXPECT_EQ(fetch_remote_app_config_mirror(client, "  " + urls[0] + " "), document);
}

TEST_F(Mirrors, FirstLaunchFetchesCachesOnceAndStartsTasks) {
  script(1, 200, document.dump());
  auto reply = ensure(state);
  ASSERT_TRUE(reply) << reply.error().message;
  // The reply holds the normalised record, while the cache holds the document as it was received.
  EXPECT_EQ(*reply, (json{{"config", serialize_remote_app_config(*parse_remote_app_config(document))}}));
  EXPECT_EQ(asked(), (std::vector<int>{0, 1}));
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(cached_document(), document);  // the raw document, ignored members included
  ASSERT_TRUE(runtime_app_config(state));
  // Sealed bytes are kept because comparing decoded documents could not tell a rewrite of the same
  // value from no write.
  const std::string cache_bytes = rc_test::TempHome::read_bytes(home.cache_file());

  // Filled slot: answered at once, nothing fetched, written or started, even with mirrors down.
  script(1, 500, "");
  server.clear_requests();
  auto again = ensure(state);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *reply);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(rc_test::TempHome::read_bytes(home.cache_file()), cache_bytes);

  // Second launch: a new state starts from the cache without asking a mirror or rewriting it.
  state::BridgeState relaunched{client, nullptr, counting_provisions()};
  auto from_cache = ensure(relaunched);
  ASSERT_TRUE(from_cache);
  EXPECT_EQ(*from_cache, *reply);
  EXPECT_EQ(server.request_count(), 0u);
  // The filled slot added nothing, but a configuration loaded from the cache counts as an arrival:
  // 1 + 1 = 2.
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(rc_test::TempHome::read_bytes(home.cache_file()), cache_bytes);
}

TEST_F(Mirrors, AllMirrorsFailingIsAnErrorUntilOneAnswers) {
  // Three kinds of failure, each of which moves the search on: a bad status, a body that is no
  // object, and an object without the required members.
  script(0, 503, "");
  script(1, 200, "[]");
  script(2, 200, "{}");
  auto failed = ensure(state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), core::make_app_error("REMOTE_APP_CONFIG_FETCH_FAILED",
                                                 "Failed to fetch the remote app configuration from any mirror"));
  EXPECT_EQ(asked(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(started.load(), 0);
  EXPECT_FALSE(fs::exists(home.cache_file()));
  EXPECT_FALSE(runtime_app_config(state));

  // The failure left the slot empty and is not remembered, so the next call asks the mirrors
  // again.
  script(2, 200, document.dump());
  ASSERT_TRUE(ensure(state));
  EXPECT_EQ(started.load(), 1);
}

TEST_F(Mirrors, InvalidCacheFallsBackToTheMirrors) {
  json stale = document;
  stale.erase("apiPath");
  // This cache decrypts and parses but lacks a required member, so it is the record check on
  // loading that rejects it.
  ASSERT_TRUE(store::save_remote_app_config_cache(stale));
  script(0, 200, document.dump());
  ASSERT_TRUE(ensure(state));
  EXPECT_EQ(asked(), (std::vector<int>{0}));
  EXPECT_EQ(cached_document(), document);
}

TEST_F(Mirrors, FailedCacheWriteStillInstallsTheConfiguration) {
  fs::create_directories(home.cache_file());  // a folder where the file should go
  script(0, 200, document.dump());
  log::CaptureSink logs;
  auto reply = ensure(state);
  // A failed cache write is only logged; the configuration is still installed and the tasks still
  // start.
  ASSERT_TRUE(reply);
  EXPECT_TRUE(runtime_app_config(state));
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(logs.count_containing("[app] Failed to persist remote app-config cache: AppError { code: "
                                  "\"REMOTE_APP_CONFIG_WRITE_FAILED\""),
            1u);
}

TEST_F(Mirrors, PoisonedSlotFailsTheStoreAndStartsNothing) {
  try {
    auto locked = state.runtimeAppConfig.write();
    // Unwinding destroys the write guard during an exception, which leaves the lock poisoned for
    // later users.
    throw std::runtime_error("panic while holding the slot");
  } catch (const std::runtime_error&) {
  }
  const auto lock_error = core::make_app_error("WEVRA_BRIDGE_STATE_LOCK_FAILED", "Failed to access Wevra bridge state",
                                               json{{"state", "runtimeAppConfig"}});
  EXPECT_EQ(runtime_app_config(state).error(), lock_error);
  script(0, 200, document.dump());
  auto reply = ensure(state);
  ASSERT_FALSE(reply);
  // The poisoned slot does not stop the fetch or the cache write. The error comes when the result
  // is stored, and the start, which follows the store, is not reached.
  EXPECT_EQ(reply.error(), lock_error);
  EXPECT_EQ(started.load(), 0);
  EXPECT_EQ(cached_document(), document);  // written before the store failed
}

TEST_F(Mirrors, RefreshRewritesOnlyOnStructuralChange) {
  auto write_cache_text = [&](const std::string& text) {
    ASSERT_TRUE(store::save_remote_app_config_cache(json::parse(text)));
  };
  auto bytes = [&] { return rc_test::TempHome::read_bytes(home.cache_file()); };

  // Same value, other spacing and key order: untouched.
  write_cache_text(document.dump());
  std::string before = bytes();
  nlohmann::ordered_json reversed;
  // ordered_json keeps insertion order, so walking the sorted document backwards gives the same
  // members in reverse order.
  for (auto it = document.rbegin(); it != document.rend(); ++it) reversed[it.key()] = *it;
  script(0, 200, reversed.dump(3));
  fetch_remote_app_config(client, kShortTimeout);
  EXPECT_EQ(bytes(), before);

  // An ignored member changed: rewritten.
  json extra = document;
  // The parsed record would be the same as before, so this rewrite shows that whole documents are
  // compared.
  extra["extraMember"] = "changed";
  script(0, 200, extra.dump());
  fetch_remote_app_config(client, kShortTimeout);
  EXPECT_EQ(cached_document(), extra);

  // 1 in the cache, 1.0 on the mirror: a change.
  json one = document;
  one["n"] = 1;
  write_cache_text(one.dump());
  std::string doc_text = one.dump();
  // Edited as text to control the number's spelling: the five characters "n":1 become "n":1.0,
  // which parses as a float.
  doc_text.replace(doc_text.find("\"n\":1"), 5, "\"n\":1.0");
  script(0, 200, doc_text);
  before = bytes();
  fetch_remote_app_config(client, kShortTimeout);
  EXPECT_NE(bytes(), before);
  ASSERT_TRUE(cached_document());
  // The kind is checked explicitly because the JSON library's == treats 1 and 1.0 as equal.
  EXPECT_TRUE((*cached_document())["n"].is_number_float());

  // An undecryptable cache is replaced.
  { std::ofstream(home.cache_file(), std::ios::trunc) << R"({"v":1,"nonce":"AAAA","ct":"AAAA"})"; }
  // The temporary stream above is already destroyed, so its text is on disk before the refresh
  // reads it.
  fetch_remote_app_config(client, kShortTimeout);
  EXPECT_EQ(cached_document(), json::parse(doc_text));

  // The running configuration is never touched.
  EXPECT_FALSE(runtime_app_config(state));
}

TEST_F(Mirrors, RefreshWithoutAnswersWritesAndLogsNothing) {
  log::CaptureSink logs;
  fetch_remote_app_config(client, kShortTimeout);
  EXPECT_EQ(asked(), (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(fs::exists(home.cache_file()));
  // When every mirror fails, the refresh stays silent; only a failed cache write, provoked below
  // with a folder at the file's path, is logged.
  EXPECT_TRUE(logs.records().empty());

  fs::create_directories(home.cache_file());
  script(2, 200, document.dump());
  fetch_remote_app_config(client, kShortTimeout);
  EXPECT_EQ(logs.count_containing("[app] Failed to cache remote app config: AppError"), 1u);
}

TEST(CachedConfig, MissingOrBrokenCacheGivesNone) {
  rc_test::TempHome home;
  EXPECT_FALSE(load_cached_remote_app_config());
  // An ofstream does not create folders, so the data directory must exist before the broken file
  // is written.
  fs::create_directories(home.data_dir());
  { std::ofstream(home.cache_file()) << "not json"; }
  auto task = load_cached_remote_config_task();
  // The task itself succeeds; the broken cache shows only as an empty optional inside the result.
  ASSERT_TRUE(task);
  EXPECT_FALSE(*task);
  // Saving does not check the document's shape, so an array can be stored and has to be refused on
  // loading.
  ASSERT_TRUE(store::save_remote_app_config_cache(json::array()));
  EXPECT_FALSE(load_cached_remote_app_config());
  ASSERT_TRUE(store::save_remote_app_config_cache(rc_test::sample_document()));
  EXPECT_EQ(load_cached_remote_app_config(), parse_remote_app_config(rc_test::sample_document()));
}

}  // namespace
}  // namespace taloma::runtime_config
