/*
 * Checks the API client from the outside in: how the endpoint and the deadline are chosen, what a
 * call puts on the wire, and how answers and failures turn into results. The fixture runs a
 * loopback HTTPS server that gives one scripted answer to whatever action is posted, and stores a
 * configuration pointing at it in the shared state. A test sets the answer, calls, then reads the
 * recorded requests by index, so the number and order of calls within a test matter.
 */
#include "api/client.hpp"

#include <gtest/gtest.h>

#include "runtime_config/config_fixture.hpp"
#include "support/hostile_json.hpp"
#include "runtime_config/runtime_config.hpp"
#include "store/documents.hpp"

namespace taloma::api {
namespace {

using nlohmann::json;

TEST(ApiClient, EndpointFromBaseAndPath) {
  struct Case {
    const char* base;
    const char* path;
    const char* endpoint;
  };
  const Case cases[] = {
      {"https://api.example/", "/client/api", "https://api.example/client/api"},
      {"https://api.example//", "//client", "https://api.example/client"},
      {"https://api.example/v1", "client", "https://api.example/v1/client"},
      {"https://api.example/", "https://other.example/x", "https://other.example/x"},
      {"https://api.example/", "HTTPS://other.example/x", "https://api.example/HTTPS://other.example/x"},
  };
  for (const auto& c : cases) {
    runtime_config::RemoteAppConfig config;
    config.apiBaseUrl = c.base;
    config.apiPath = c.path;
    EXPECT_EQ(api_endpoint(config), c.endpoint) << c.base << " + " << c.path;
  }
}

// Action names are matched exactly: "Login" is not "login" and gets the 10000 ms that actions
// without a deadline of their own share.
TEST(ApiClient, TimeoutPerAction) {
  EXPECT_EQ(api_timeout_ms("login"), 12000u);
  EXPECT_EQ(api_timeout_ms("signup"), 12000u);
  EXPECT_EQ(api_timeout_ms("getautoauth"), 12000u);
  EXPECT_EQ(api_timeout_ms("uploadnodelatency"), 8000u);
  EXPECT_EQ(api_timeout_ms("Login"), 10000u);
  EXPECT_EQ(api_timeout_ms("getversioncontrol"), 10000u);
}

class ApiCall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called on a server thread, so the scripted answer is read under the lock that `answer`
    // writes it under. The action travels in a header and is not looked at here.
    server.on("POST", "/client/api", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.status = status;
      res.body = body;
      res.set_header("Content-Type", "application/json");
    });
    install_config(server.base_url() + "/");
  }
  // Replaces the base address alone; the path and user agent stay those of the sample document. It
  // can be called again within a test to point the client elsewhere.
  void install_config(const std::string& base) {
    json doc = rc_test::sample_document();
    doc["apiBaseUrl"] = base;
    ASSERT_TRUE(runtime_config::store_runtime_app_config(*state, *runtime_config::parse_remote_app_config(doc)));
  }
  void answer(int s, std::string b) {
    std::lock_guard lock(mutex);
    status = s;
    body = std::move(b);
  }
  ApiRequest request(std::string action) {
    ApiRequest r;
    r.state = state;
    r.action = std::move(action);
    return r;
  }

  rc_test::TempHome home;
  test::LoopbackServer server{test::Scheme::Https};
  // Shared ownership, because each request carries its own pointer to the state.
  std::shared_ptr<state::BridgeState> state = std::make_shared<state::BridgeState>(*http::build_shared_client());
  std::mutex mutex;
  int status = 200;
  std::string body = R"({"result":"success","data":{"k":1}})";
};

TEST_F(ApiCall, SendsTheActionAndOnlyNonBlankCredentials) {
  ApiRequest r = request("signup");
  r.email = "me@x.y";
  r.password = "   ";
  r.redirect_path = "/cart";
  r.extra_headers = {{"X-User-Firstname", "Ann"}, {"X-User-Lastname", "Lee"}};
  r.body = json{{"a", 1}};
  // The variant that sends `extra_headers`; the name headers of a signup depend on it.
  auto answer_object = call_api_with_headers(std::move(r));
  ASSERT_TRUE(answer_object) << answer_object.error().message;
  EXPECT_EQ((*answer_object)["data"], (json{{"k", 1}}));
  ASSERT_EQ(server.request_count(), 1u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.header("User-Agent"), "TalomaTest/1.0");
  EXPECT_EQ(req.header("X-User-Act"), "signup");
  EXPECT_EQ(req.header("X-User-Email"), "me@x.y");
  // A password of blanks is treated as none, and the count shows that no empty header was sent in
  // its place.
  EXPECT_EQ(req.header_count("X-User-Password"), 0u);
  EXPECT_EQ(req.header("X-Redirect-Path"), "/cart");
  EXPECT_EQ(req.header("X-User-Firstname"), "Ann");
  EXPECT_EQ(req.header("X-User-Lastname"), "Lee");
  EXPECT_EQ(req.header_count("X-Forwarded-For"), 0u);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(req.body), (json{{"a", 1}}));

  // call_api drops extra headers; a known public address is forwarded.
  state->publicIp.lock().guard->ip = "203.0.113.7";
  ApiRequest plain = request("getproducts");
  plain.extra_headers = {{"X-Extra", "1"}};
  ASSERT_TRUE(call_api(std::move(plain)));
  const auto second = server.requests()[1];
  EXPECT_EQ(second.header_count("X-Extra"), 0u);
  EXPECT_EQ(second.header("X-Forwarded-For"), "203.0.113.7");
  EXPECT_EQ(second.header_count("Content-Type"), 0u);
}

TEST_F(ApiCall, AnswersBecomeErrors) {
  struct Case {
    int status;
    const char* body;
    const char* code;
    const char* message;
  };
  // The rows follow the order of the checks: status, parsing, being an object, the result field,
  // then the service's own error. So a 401 wins over a body that says success, and 204 passes the
  // status check and fails on its empty body.
  const Case cases[] = {
      {401, R"({"result":"success"})", "API_HTTP_ERROR", "API responded with an HTTP error"},
      {204, "", "API_INVALID_RESPONSE", "Failed to parse API JSON response"},
      {200, "not json", "API_INVALID_RESPONSE", "Failed to parse API JSON response"},
      {200, "[1,2]", "API_INVALID_RESPONSE", "API returned non-object JSON"},
      {200, R"({"result":"Success"})", "API_INVALID_RESPONSE", "API result field is invalid"},
      {200, R"({"data":{}})", "API_INVALID_RESPONSE", "API result field is invalid"},
      {200, R"({"result":"error","code":"bad_thing","message":" Nope "})", "AUTH_BAD_THING", "Nope"},
      {200, R"({"result":"error","code":"auth_locked","message":"   "})", "AUTH_LOCKED", "Unknown API error"},
      {200, R"({"result":"error","code":"a-b"})", "AUTH_API_ERROR", "Unknown API error"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    answer(c.status, c.body);
    auto r = call_api(request("login"));
    // Exactly one request per case: a retried or skipped request would pair an answer with the wrong case.
    ASSERT_EQ(server.request_count(), ++sent) << c.body;
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().code, c.code) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
    // Absent details and a JSON null differ; both are checked before anything is read from them.
    ASSERT_TRUE(r.error().details.has_value()) << core::debug_string(r.error()) << c.body;
    const json& d = *r.error().details;
    // The expected status is written out because a single row ends in this code; another HTTP
    // error row would need its own number here.
    if (std::string_view(c.code) == "API_HTTP_ERROR") {
      EXPECT_EQ(d, (json{{"status", 401}}));
    }
    // The parser's text is not compared word for word: it must be a string and the only member.
    if (std::string_view(c.message) == "Failed to parse API JSON response") {
      ASSERT_TRUE(d.is_object()) << core::debug_string(r.error()) << c.body;
      EXPECT_EQ(d.size(), 1u) << core::debug_string(r.error());
      EXPECT_TRUE(d.value("reason", json()).is_string()) << core::debug_string(r.error()) << c.body;
    }
    if (std::string_view(c.message) == "API returned non-object JSON") {
      EXPECT_TRUE(d.is_null()) << core::debug_string(r.error()) << c.body;
    }
    if (std::string_view(c.message) == "API result field is invalid") {
      EXPECT_EQ(d, (json{{"action", "login"}}));
    }
    // The service's whole answer is kept in the details, so a caller can still read the untouched
    // code and message.
    if (std::string_view(c.code).starts_with("AUTH_")) {
      EXPECT_EQ(d, (json{{"action", "login"}, {"apiResponse", json::parse(c.body)}})) << c.body;
    }
  }
  // Blanks around the result are ignored but its letter case is not: this passes, while "Success"
  // above was refused.
  answer(200, R"({"result":"  success  ","x":1})");
  EXPECT_TRUE(call_api(request("login")));
}

// Answers built to exhaust the reader or the memory end as invalid responses naming the reason.
TEST_F(ApiCall, HostileAnswersAreInvalidResponses) {
  using taloma::testing::nested_arrays;
  using taloma::testing::nested_objects;
  struct Case {
    const char* name;
    std::string body;
    const char* reason;
  };
  // The rows keep pointers into these two strings, so they must outlive `cases`. The size limit is
  // 4 MiB, 4 times 1024 times 1024 bytes.
  const std::string deep = "nesting deeper than 256 levels";
  const std::string large = "response body larger than 4194304 bytes";
  // Which limit is hit depends on the bytes per level. A million arrays need two bytes a level,
  // about 2,000,000, which is under the size limit, so depth stops them. An object level needs at
  // least five, for braces, quotes and colon, so a million pass 4,194,304 bytes and size is
  // reported instead. The last row is flat and 5 MiB long, so only its size can stop it.
  const Case cases[] = {
      {"objects 10,000 deep", R"({"result":"success","data":)" + nested_objects(10'000) + "}", deep.c_str()},
      {"arrays 10,000 deep", R"({"result":"success","data":)" + nested_arrays(10'000) + "}", deep.c_str()},
      {"arrays 1,000,000 deep", nested_arrays(1'000'000), deep.c_str()},
      {"objects 1,000,000 deep", nested_objects(1'000'000), large.c_str()},
      {"deep rate cases", R"({"result":"success","data":{"dynamic_rate_case":)" + nested_objects(15'000, "cases") + "}}",
       deep.c_str()},
      {"deep error answer", R"({"result":"error","code":"x","detail":)" + nested_arrays(10'000) + "}", deep.c_str()},
      {"oversized", R"({"result":"success","data":")" + std::string(5u << 20, 'a') + R"("})", large.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(200, c.body);
    auto r = call_api(request("login"));
    ASSERT_FALSE(r);
    // Compared as a whole: the details hold the reason and nothing of the body.
    EXPECT_EQ(r.error(), core::make_app_error("API_INVALID_RESPONSE", "Failed to parse API JSON response",
                                              json{{"reason", c.reason}}));
  }
}

TEST_F(ApiCall, NothingIsSentWithoutAConfiguration) {
  // A working client but no stored configuration, unlike the fixture's own state, so there is no
  // endpoint to send to.
  auto fresh = std::make_shared<state::BridgeState>(*http::build_shared_client());
  ApiRequest r;
  r.state = fresh;
  r.action = "login";
  auto out = call_api(std::move(r));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), core::make_app_error("RUNTIME_CONFIG_NOT_READY",
                                              "Remote app configuration has not been fetched yet"));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ApiCall, UnreachableServiceIsANetworkError) {
  // A port with no listener makes the connection itself fail, so no status or body exists to
  // report.
  const std::string base = "https://127.0.0.1:" + std::to_string(test::unused_port()) + "/";
  install_config(base);
  auto out = call_api(request("getproducts"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "API_NETWORK_ERROR");
  EXPECT_EQ(out.error().message, "Failed to reach remote API");
  // Checked first, as the reads below need an object.
  ASSERT_TRUE(out.error().details && out.error().details->is_object()) << core::debug_string(out.error());
  const json& d = *out.error().details;
  // The details name the full endpoint, base and path joined, so the failed address can be told
  // from the error alone.
  EXPECT_EQ(d.value("endpoint", json()), base + "client/api");
  EXPECT_EQ(d.value("action", json()), "getproducts");
  EXPECT_TRUE(d.value("reason", json()).is_string());
}

TEST_F(ApiCall, DataObjectWithStoredCredentials) {
  // Nobody has logged in yet: the call goes out without credentials instead of failing for the
  // lack of them.
  auto plain = call_api_for_data(state, "getversioncontrol", "missing data");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (json{{"k", 1}}));
  EXPECT_EQ(server.requests()[0].header_count("X-User-Email"), 0u);
  EXPECT_EQ(server.requests()[0].header_count("X-User-Password"), 0u);

  // The same call now picks up the stored pair by itself; the caller passes no e-mail or password.
  ASSERT_TRUE(store::save_login_job(state->storeCache, "me@x.y", "pw", json{{"user", {{"email", "me@x.y"}}}}));
  ASSERT_TRUE(call_api_for_data(state, "getversioncontrol", "missing data"));
  EXPECT_EQ(server.requests()[1].header("X-User-Email"), "me@x.y");
  EXPECT_EQ(server.requests()[1].header("X-User-Password"), "pw");
  EXPECT_EQ(server.requests()[1].header("X-User-Act"), "getversioncontrol");

  // An array and a missing field are refused alike, although the result says success. The message
  // is the text the caller passed in, and the error names the action.
  for (const char* b : {R"({"result":"success","data":[1]})", R"({"result":"success"})"}) {
    answer(200, b);
    auto r = call_api_for_data(state, "getclientannouncement", "no data here");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), api_invalid_response("no data here", "getclientannouncement"));
  }
}

// Text is returned as it is, even empty or with blanks around it. A number and a missing key give
// the same error, which names the key asked for.
TEST(ApiClient, VersionControlFieldTakesAnyText) {
  const json data{{"a", ""}, {"b", " 1.2 "}, {"c", 5}};
  EXPECT_EQ(version_control_field(data, "a"), "");
  EXPECT_EQ(version_control_field(data, "b"), " 1.2 ");
  for (const char* key : {"c", "d"}) {
    auto r = version_control_field(data, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), api_invalid_response(std::string("Version control response is missing ") + key,
                                              "getversioncontrol"));
  }
}

}  // namespace
}  // namespace taloma::api
