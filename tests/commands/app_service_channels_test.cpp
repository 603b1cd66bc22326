/*
 * Runs the configuration, version, announcement and avatar channels through ipc_invoke and checks
 * the whole reply envelope. One loopback server plays the account service and another the
 * configuration mirrors. A configuration must be in the bridge state before the service can be
 * reached, because it holds the service's address; tests fetch it through the mirrors or store it
 * with install_config. After that a test sets the data for an action, invokes the channel and
 * compares the result, often several times with different data.
 */
#include "commands/app_service_channels.hpp"

#include <gtest/gtest.h>

#include "commands/ipc_invoke.hpp"
#include "runtime_config/config_fixture.hpp"
#include "runtime_config/runtime_config.hpp"

namespace taloma::commands {
namespace {

using nlohmann::json;

// The five channels through ipc_invoke, with an account service and mirrors on loopback.
class AppServiceChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    // One route serves all actions, told apart by the X-User-Act header. The answer is looked up
    // on each request, so a test can change it between two calls. An action without an answer gets
    // an empty object with status 200.
    api.on("POST", "/client/api", [this](const httplib::Request& req, httplib::Response& res) {
      // The server answers on its own thread while the test may be changing answers, so both sides
      // hold the mutex.
      std::lock_guard lock(mutex);
      auto it = answers.find(req.get_header_value("X-User-Act"));
      res.status = 200;
      res.set_content(it == answers.end() ? "{}" : it->second.dump(), "application/json");
    });
    mirror.reply("GET", rc_test::mirror_path(0), 200, config_document().dump(), "application/json");
    // The order matters: the first mirror has no route and gives 404, the second has the document,
    // and the third must not be asked once the second has answered.
    home.set_mirrors({mirror.url("/missing"), mirror.url(rc_test::mirror_path(0)), mirror.url("/never")});
  }
  // Built on each call because the addresses of the loopback server are known only at run time.
  json config_document() const {
    json doc = rc_test::sample_document();
    doc["apiBaseUrl"] = api.base_url();
    doc["avatarDownloadPrefix"] = api.url("/avatar");  // answers 404
    return doc;
  }
  // Puts the parsed document straight into the state without asking a mirror. Tests that leave
  // this out, or call a channel before it, see RUNTIME_CONFIG_NOT_READY.
  void install_config() {
    ASSERT_TRUE(runtime_config::store_runtime_app_config(state, *runtime_config::parse_remote_app_config(config_document())));
  }
  // Wraps the data in the service's success envelope and replaces any earlier answer for the same
  // action.
  void answer_data(const std::string& action, json data) {
    std::lock_guard lock(mutex);
    answers[action] = json{{"result", "success"}, {"data", std::move(data)}};
  }
  IpcInvokeResponse invoke(const std::string& channel, json payload = nullptr) {
    return ipc_invoke(app, window, state, IpcInvokeRequest{channel, std::move(payload)});
  }
  static void expect_error(const IpcInvokeResponse& r, const core::AppError& error, const std::string& label = "") {
    EXPECT_FALSE(r.ok) << label;
    EXPECT_TRUE(r.data.is_null()) << label;
    ASSERT_TRUE(r.error) << label;
    // Compares the complete error, details included, so an unexpected or missing details object
    // fails too.
    EXPECT_EQ(*r.error, error) << label;
  }
  static core::AppError validation(std::string_view message) {
    return core::make_app_error("VALIDATION_ERROR", message);
  }
  // Errors about a malformed service answer name the action in their details; validation errors
  // carry no details.
  static core::AppError invalid(std::string_view message, std::string_view action) {
    return core::make_app_error("API_INVALID_RESPONSE", message, json{{"action", action}});
  }

  rc_test::TempHome home;
  test::LoopbackServer api{test::Scheme::Https};
  test::LoopbackServer mirror{test::Scheme::Https};
  // Has to stand before state, which is built from it.
  http::Client client = *http::build_shared_client();
  state::BridgeState state{client};
  shell::AppHandle app;
  shell::Window window;
  std::mutex mutex;
  std::map<std::string, json> answers;
};

TEST_F(AppServiceChannels, EnsureRuntimeConfigReadyFetchesOnceThenAnswersFromTheSlot) {
  auto first = invoke("app:ensureRuntimeConfigReady", json{{"ignored", true}});
  ASSERT_TRUE(first.ok) << first.to_json_text();
  // The expected value goes through the same parse and serialise steps as the channel's own, so
  // changes made by the parser appear on both sides of the comparison.
  const json config = runtime_config::serialize_remote_app_config(*runtime_config::parse_remote_app_config(config_document()));
  EXPECT_EQ(first.data, (json{{"config", config}}));
  EXPECT_EQ(mirror.request_count(), 2u);  // the first mirror answered 404

  auto second = invoke("app:ensureRuntimeConfigReady");
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.data, first.data);
  // Still the two requests of the first call, so the second answer came from the stored
  // configuration and not from a mirror.
  EXPECT_EQ(mirror.request_count(), 2u);
}

TEST_F(AppServiceChannels, EnsureRuntimeConfigReadyFailsWhenNoMirrorAnswers) {
  // Replaces the mirrors from SetUp with three that have no route. Each must be tried once, in the
  // listed order, before the call gives up.
  home.set_mirrors({mirror.url("/a"), mirror.url("/b"), mirror.url("/c")});
  auto r = invoke("app:ensureRuntimeConfigReady");
  expect_error(r, core::make_app_error("REMOTE_APP_CONFIG_FETCH_FAILED",
                                       "Failed to fetch the remote app configuration from any mirror"));
  // The text shows that an error without details has no details key at all, rather than a null
  // one.
  EXPECT_EQ(r.to_json_text(),
            R"({"ok":false,"data":null,"error":{"code":"REMOTE_APP_CONFIG_FETCH_FAILED",)"
            R"("message":"Failed to fetch the remote app configuration from any mirror"}})");
  std::vector<std::string> paths;
  for (const auto& req : mirror.requests()) paths.push_back(req.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST_F(AppServiceChannels, GetVersionControl) {
  auto not_ready = invoke("app:getVersionControl");
  ASSERT_TRUE(not_ready.error);
  EXPECT_EQ(not_ready.error->code, "RUNTIME_CONFIG_NOT_READY");
  install_config();

  answer_data("getversioncontrol",
              {{"min_version", ""}, {"latest_version", "1.2.0"}, {"download_url", "  https://DL.example.invalid "}});
  auto ok = invoke("app:getVersionControl");
  ASSERT_TRUE(ok.ok) << ok.to_json_text();
  // The current version is not part of the service's answer, so this value has to follow the
  // client's own version.
  EXPECT_EQ(ok.data, (json{{"currentVersion", "1.1.0"},
                           {"minVersion", ""},
                           {"latestVersion", "1.2.0"},
                           {"downloadUrl", "https://dl.example.invalid/"}}));

  // In order: a plain http address is refused; a number in place of a version string counts as
  // missing; with both min_version and download_url absent, the error names min_version; and an
  // array is not a data object.
  const std::pair<json, core::AppError> failures[] = {
      {json{{"min_version", "1"}, {"latest_version", "2"}, {"download_url", "http://dl.example.invalid/"}},
       invalid("Version control download_url is invalid", "getversioncontrol")},
      {json{{"min_version", "1"}, {"latest_version", 2}, {"download_url", "https://dl.example.invalid/"}},
       invalid("Version control response is missing latest_version", "getversioncontrol")},
      {json{{"latest_version", "2"}}, invalid("Version control response is missing min_version", "getversioncontrol")},
      {json::array(), invalid("Version control response is missing data object", "getversioncontrol")},
  };
  for (const auto& [data, error] : failures) {
    answer_data("getversioncontrol", data);
    expect_error(invoke("app:getVersionControl"), error, data.dump());
  }
}

TEST_F(AppServiceChannels, GetClientAnnouncement) {
  install_config();
  const std::string action = "getclientannouncement";
  // A text that is not a string, like the 5, becomes null, and so does the absent Russian one: the
  // reply has all three languages either way. Both counts fall back to 0.
  answer_data(action, {{"id", "ann-1"}, {"message", {{"english", "Hello"}, {"chinese", 5}}}});
  auto only_english = invoke("app:getClientAnnouncement");
  ASSERT_TRUE(only_english.ok) << only_english.to_json_text();
  EXPECT_EQ(only_english.data,
            (json{{"id", "ann-1"},
                  {"message", {{"chinese", nullptr}, {"english", "Hello"}, {"russian", nullptr}}},
                  {"notifyTimes", 0},
                  {"shownTimes", 0}}));

  // An empty string still counts as a text, so this announcement is accepted, and a count sent as
  // the string "3" is read as 3.
  answer_data(action, {{"id", "x"}, {"message", {{"english", ""}}}, {"notify_times", "3"}});
  auto empty_text = invoke("app:getClientAnnouncement");
  ASSERT_TRUE(empty_text.ok);
  EXPECT_EQ(empty_text.data["message"]["english"], "");
  EXPECT_EQ(empty_text.data["notifyTimes"], 3);

  // An id of the wrong type is reported like a missing one. A null text and an unknown language do
  // not count as message text, so the fourth case has none.
  const std::pair<json, std::string> failures[] = {
      {json{{"message", {{"english", "a"}}}}, "Client announcement response is missing id"},
      {json{{"id", 1}, {"message", {{"english", "a"}}}}, "Client announcement response is missing id"},
      {json{{"id", "a"}, {"message", "text"}}, "Client announcement response is missing message object"},
      {json{{"id", "a"}, {"message", {{"english", nullptr}, {"other", "x"}}}},
       "Client announcement response does not include any message text"},
      {json("data"), "Client announcement response is missing data object"},
  };
  for (const auto& [data, message] : failures) {
    answer_data(action, data);
    expect_error(invoke("app:getClientAnnouncement"), invalid(message, action), data.dump());
  }
}

// Counts are stored under the trimmed id; the lookup must use it too, or a padded id stays at 0.
TEST_F(AppServiceChannels, ShownCountOfAPaddedIdIsFound) {
  install_config();
  // " ann-7 " and "ann-7" raise the same counter, first to 1 and then to 2.
  auto marked = invoke("app:markClientAnnouncementShown", json{{"id", " ann-7 "}});
  ASSERT_TRUE(marked.ok) << marked.to_json_text();
  EXPECT_EQ(marked.data, (json{{"shownTimes", 1}}));
  EXPECT_EQ(invoke("app:markClientAnnouncementShown", json{{"id", "ann-7"}}).data, (json{{"shownTimes", 2}}));

  answer_data("getclientannouncement", {{"id", " ann-7 "}, {"message", {{"russian", "Привет"}}}, {"notify_times", 4}});
  auto r = invoke("app:getClientAnnouncement");
  ASSERT_TRUE(r.ok) << r.to_json_text();
  // Trimming is for the lookup alone; the id goes back to the caller with its blanks.
  EXPECT_EQ(r.data["id"], " ann-7 ");
  EXPECT_EQ(r.data["shownTimes"], 2);
  EXPECT_EQ(r.data["notifyTimes"], 4);
}

TEST_F(AppServiceChannels, MarkClientAnnouncementShownChecksItsPayload) {
  // A payload that is not an object is treated as no payload. The last case passes the type check
  // and fails only once the id is trimmed, hence its different message.
  const std::pair<json, core::AppError> cases[] = {
      {json(nullptr), validation("payload is required")},
      {json::array({"a"}), validation("payload is required")},
      {json::object(), validation("id must be a non-empty string")},
      {json{{"id", 5}}, validation("id must be a non-empty string")},
      {json{{"id", "  "}}, validation("announcement id must be a non-empty string")},
  };
  for (const auto& [payload, error] : cases) {
    expect_error(invoke("app:markClientAnnouncementShown", payload), error, payload.dump());
  }
}

TEST_F(AppServiceChannels, GetAvatarChecksItsPayload) {
  // A null email is allowed but a null size is not; leaving the size out is the way to ask for the
  // default. The last case shows that the size is checked even when there is no email to look up.
  const std::pair<json, core::AppError> cases[] = {
      {json(nullptr), validation("payload is required")},
      {json("a@b.c"), validation("payload is required")},
      {json{{"email", 5}}, validation("email must be a string or null")},
      {json{{"email", json::array()}}, validation("email must be a string or null")},
      {json{{"email", "a@b.c"}, {"size", nullptr}}, validation("size must be a finite number")},
      {json{{"email", "a@b.c"}, {"size", "64"}}, validation("size must be a finite number")},
      {json{{"email", nullptr}, {"size", nullptr}}, validation("size must be a finite number")},
  };
  for (const auto& [payload, error] : cases) expect_error(invoke("app:getAvatar", payload), error, payload.dump());

  // With no email, or only blanks, the answer is an empty address. This works before any
  // configuration is stored, whereas a real email needs the download prefix from it.
  for (const json& payload : {json::object(), json{{"email", nullptr}}, json{{"email", " "}, {"size", 10}}}) {
    auto r = invoke("app:getAvatar", payload);
    ASSERT_TRUE(r.ok) << payload.dump();
    EXPECT_EQ(r.data, (json{{"dataUrl", nullptr}, {"url", ""}}));
  }
  auto not_ready = invoke("app:getAvatar", json{{"email", "a@b.c"}});
  ASSERT_TRUE(not_ready.error);
  EXPECT_EQ(not_ready.error->code, "RUNTIME_CONFIG_NOT_READY");

  install_config();
  auto r = invoke("app:getAvatar", json{{"email", "A@B.c"}, {"size", 5000}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data, (json{{"dataUrl", nullptr}, {"url", api.url("/avatar") + "?email=a%40b.c&s=1024"}}));
}

}  // namespace
}  // namespace taloma::commands
