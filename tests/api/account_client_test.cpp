/*
 * Checks the account API client at two levels: the request it builds, compared header by header
 * without a network, and whole calls answered by a fake account service. The fixture shares one
 * bridge state between that service, the calls and the credential store. A test scripts the answer
 * for an action, makes the call, then reads back what the service recorded. Log output is captured
 * throughout and searched at teardown for the passwords and the token used here.
 */
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "core/log.hpp"
#include "crypto/temp_home.hpp"
#include "store/documents.hpp"
#include "support/fake_account.hpp"

namespace taloma::api {
namespace {

using nlohmann::json;
using Headers = http::Headers;

// Sets just the fields the builder is compared on. Base and path go in unjoined, so their slashes
// are the builder's business.
runtime_config::RemoteAppConfig config_for(std::string base, std::string path) {
  runtime_config::RemoteAppConfig config;
  config.apiBaseUrl = std::move(base);
  config.apiPath = std::move(path);
  config.apiUserAgent = "UA/2";
  return config;
}

// Expected lists are written in sending order: user agent, action, forwarded address, e-mail,
// password, then redirect path, extra headers or content type where present.
TEST(AccountRequest, HeadersInOrderPerAction) {
  struct Case {
    const char* what;
    ApiRequest request;
    std::optional<std::string> ip;
    Headers headers;
    std::uint64_t timeout_ms;
  };
  auto make = [](std::string action, std::optional<std::string> email, std::optional<std::string> password,
                 std::optional<std::string> redirect = std::nullopt, Headers extra = {}) {
    ApiRequest r;
    r.action = std::move(action);
    r.email = std::move(email);
    r.password = std::move(password);
    r.redirect_path = std::move(redirect);
    r.extra_headers = std::move(extra);
    return r;
  };
  // Built apart because `make` sets no body. The body is what adds the Content-Type header to this
  // row, and it is compared by value after the loop.
  ApiRequest upload = make("uploadnodelatency", "a@b.c", "pw");
  upload.body = json{{"source", "connect"}};
  // Blankness decides whether a header is sent, but a value that is sent keeps its blanks: " pw "
  // goes out unchanged, while the three spaces, empty string and tab of the getproducts row yield
  // no header.
  const Case cases[] = {
      {"login", make("login", "a@b.c", " pw "), std::nullopt,
       {{"User-Agent", "UA/2"}, {"X-User-Act", "login"}, {"X-User-Email", "a@b.c"}, {"X-User-Password", " pw "}},
       12000},
      {"signup", make("signup", "a@b.c", "secret", std::nullopt, {{"X-User-Firstname", "Ann"}, {"X-User-Lastname", "Lee"}}),
       "198.51.100.4",
       {{"User-Agent", "UA/2"}, {"X-User-Act", "signup"}, {"X-Forwarded-For", "198.51.100.4"},
        {"X-User-Email", "a@b.c"}, {"X-User-Password", "secret"}, {"X-User-Firstname", "Ann"},
        {"X-User-Lastname", "Lee"}},
       12000},
      {"getautoauth", make("getautoauth", "a@b.c", "pw", " /cart "), std::nullopt,
       {{"User-Agent", "UA/2"}, {"X-User-Act", "getautoauth"}, {"X-User-Email", "a@b.c"}, {"X-User-Password", "pw"},
        {"X-Redirect-Path", " /cart "}},
       12000},
      {"resetpassword", make("resetpassword", " a@b.c ", std::nullopt), std::nullopt,
       {{"User-Agent", "UA/2"}, {"X-User-Act", "resetpassword"}, {"X-User-Email", " a@b.c "}}, 10000},
      {"getproducts", make("getproducts", "   ", "", "\t"), std::nullopt,
       {{"User-Agent", "UA/2"}, {"X-User-Act", "getproducts"}}, 10000},
      {"uploadnodelatency", upload, "2001:db8::1",
       {{"User-Agent", "UA/2"}, {"X-User-Act", "uploadnodelatency"}, {"X-Forwarded-For", "2001:db8::1"},
        {"X-User-Email", "a@b.c"}, {"X-User-Password", "pw"}, {"Content-Type", "application/json"}},
       8000},
  };
  // Both sides bring a slash where they meet; the URL expected below has one.
  const auto config = config_for("https://api.example/", "/client/api");
  for (const auto& c : cases) {
    const http::Request req = build_api_http_request(config, c.request, c.ip);
    EXPECT_EQ(req.method, "POST") << c.what;
    EXPECT_EQ(req.url, "https://api.example/client/api") << c.what;
    EXPECT_EQ(req.headers, c.headers) << c.what;
    // Fatal, as the next line dereferences the optional.
    ASSERT_TRUE(req.timeout.has_value()) << c.what;
    EXPECT_EQ(static_cast<std::uint64_t>(req.timeout->count()), c.timeout_ms) << c.what;
    EXPECT_EQ(req.body.has_value(), c.request.body.has_value()) << c.what;
  }
  // Parsed before comparing, so the spacing and key order of the serialised text do not matter.
  EXPECT_EQ(json::parse(*build_api_http_request(config, upload, std::nullopt).body), (json{{"source", "connect"}}));
}

class AccountService : public testing::TempHomeTest {
 protected:
  // The service is installed last and must leave the state with a runtime configuration, since
  // `call_api` refuses to send without one.
  void SetUp() override {
    TempHomeTest::SetUp();
    test::trust_test_ca();
    service.install(*state);
  }
  // Runs after each test of this fixture, so a secret logged at any point of a call fails that
  // test. The list repeats the literals used in the tests: a new password or token has to be added
  // here to be covered.
  void TearDown() override {
    for (const char* secret : {"pa ss", "tok-SECRET-123", "evil-pass"}) EXPECT_FALSE(logs.any_text_contains(secret)) << secret;
    TempHomeTest::TearDown();
  }
  ApiRequest request(std::string action) {
    ApiRequest r;
    r.state = state;
    r.action = std::move(action);
    return r;
  }

  // Declared first, so it captures while the service and the state are built and is destroyed
  // after them.
  log::CaptureSink logs;
  test::FakeAccountService service;
  std::shared_ptr<state::BridgeState> state = std::make_shared<state::BridgeState>(http::Client{});
};

TEST_F(AccountService, WireCarriesTheHeadersAndLeavesOutTheAbsentOnes) {
  service.answer_success("login", {{"email", "a@b.c"}});
  ApiRequest r = request("login");
  r.email = " a@b.c ";
  r.password = "pa ss";
  r.redirect_path = "   ";
  auto answer = call_api(std::move(r));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(*answer, (json{{"result", "success"}, {"email", "a@b.c"}}));

  auto seen = service.requests_for("login");
  // Fatal, because the checks below index the first request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, test::FakeAccountService::kApiPath);
  EXPECT_EQ(seen[0].header("User-Agent"), test::FakeAccountService::kUserAgent);
  // The value leaves untrimmed (see HeadersInOrderPerAction); HTTP drops the blanks around it.
  EXPECT_EQ(seen[0].header("X-User-Email"), "a@b.c");
  EXPECT_EQ(seen[0].header("X-User-Password"), "pa ss");
  // Counted rather than read, which tells a header that was left out from one sent empty. The
  // blank redirect path above belongs to the first group.
  for (const char* absent : {"X-Redirect-Path", "X-Forwarded-For", "Content-Type", "X-User-Firstname"}) {
    EXPECT_EQ(seen[0].header_count(absent), 0u) << absent;
  }
  EXPECT_TRUE(seen[0].body.empty());
  EXPECT_FALSE(logs.any_text_contains("pa ss"));
}

TEST_F(AccountService, ServiceErrorCodesAreNormalised) {
  struct Case {
    json code;
    std::string expected;
  };
  // A code is trimmed, upper-cased and given the AUTH_ prefix unless it has it: " spaced " becomes
  // SPACED, then AUTH_SPACED. A hyphen, an empty text, more than 80 characters or a non-string
  // falls back to AUTH_API_ERROR. The 80 count excludes the prefix, so the longest accepted code
  // comes out 85 characters long.
  const Case cases[] = {
      {"invalid_login", "AUTH_INVALID_LOGIN"}, {"auth_locked", "AUTH_LOCKED"}, {"AUTH_X", "AUTH_X"},
      {" spaced ", "AUTH_SPACED"},            {"a-b", "AUTH_API_ERROR"},     {"", "AUTH_API_ERROR"},
      {std::string(81, 'a'), "AUTH_API_ERROR"}, {std::string(80, 'a'), "AUTH_" + std::string(80, 'A')},
      {5, "AUTH_API_ERROR"},
  };
  for (const auto& c : cases) {
    const json body = {{"result", "error"}, {"code", c.code}, {"message", "  Wrong password  "}};
    service.answer_json("login", body);
    auto r = call_api(request("login"));
    ASSERT_FALSE(r.has_value());
    // The message is trimmed, whereas `apiResponse` carries the service's answer as it came, with
    // the blanks still around its message.
    EXPECT_EQ(r.error(), core::make_app_error(c.expected, "Wrong password", json{{"action", "login"}, {"apiResponse", body}}))
        << c.code.dump();
  }
}

TEST_F(AccountService, BodiesThatAreNotAnswers) {
  // The reason of a parse failure never quotes the body, which may hold a token.
  service.answer("getautoauth", {200, R"({"access_token": "tok-SECRET-123", )", {}, {}});
  // Status 200 lets the answer through to the parser, which then meets an object that breaks off
  // after its first member.
  auto r = call_api(request("getautoauth"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "API_INVALID_RESPONSE");
  EXPECT_EQ(r.error().message, "Failed to parse API JSON response");
  EXPECT_EQ(r.error().details->dump().find("SECRET"), std::string::npos) << r.error().details->dump();

  // The status is judged before the body: a 500 is an HTTP error even though its body claims
  // success, and the details hold the status alone.
  service.answer("getproducts", {500, R"({"result":"success"})", {}, {}});
  EXPECT_EQ(call_api(request("getproducts")).error(),
            core::make_app_error("API_HTTP_ERROR", "API responded with an HTTP error", json{{"status", 500}}));

  // No script: the fake answers 404.
  EXPECT_EQ(call_api(request("getclientannouncement")).error().details, (json{{"status", 404}}));
}

// Waits out the real deadline, so this test takes about eight seconds.
TEST_F(AccountService, SlowAnswerTimesOutAtTheActionsDeadline) {
  // The shortest deadline (8 s); the fake answers after 20 s or when it is torn down.
  service.answer("uploadnodelatency", {200, R"({"result":"success"})", std::chrono::seconds(20), {}});
  ApiRequest r = request("uploadnodelatency");
  r.body = json{{"latencies", json::array()}};
  auto out = call_api(std::move(r));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), core::make_app_error("API_REQUEST_TIMEOUT", "Remote API request timed out",
                                              json{{"action", "uploadnodelatency"}, {"endpoint", service.endpoint()}}));
  // The request did arrive in full: a timeout says that the answer was late, not that the service
  // never saw the call.
  auto seen = service.requests_for("uploadnodelatency");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(seen[0].body), (json{{"latencies", json::array()}}));
}

// A carriage return and line feed inside a value would end its header line and start another. The
// whole call has to fail before anything reaches the service, and the error must not quote the
// value.
TEST_F(AccountService, HeaderValuesCannotSmuggleHeaders) {
  service.answer_success("login");
  ApiRequest r = request("login");
  r.email = "a@b.c";
  r.password = "evil-pass\r\nX-Injected: 1";
  auto out = call_api(std::move(r));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, "API_NETWORK_ERROR");
  EXPECT_EQ(out.error().details->dump().find("evil-pass"), std::string::npos);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(AccountService, StoredCredentialsNeedBothHalves) {
  // Two layers: the arrow goes through the result of the load, and `has_value` asks the optional
  // inside it. Having no stored pair is a successful load with nothing in it;
  // `require_stored_credentials` is what turns that into an error.
  EXPECT_FALSE(load_stored_credentials(state)->has_value());
  auto none = require_stored_credentials(state);
  ASSERT_FALSE(none.has_value());
  // The details are an explicit JSON null, which is not the same as leaving them out.
  EXPECT_EQ(none.error(), core::make_app_error("AUTH_REAUTH_REQUIRED", "Please login again to continue", json(nullptr)));

  // A remembered e-mail alone.
  ASSERT_TRUE(store::save_login_identity_job(state->storeCache, "a@b.c"));
  EXPECT_FALSE(load_stored_credentials(state)->has_value());

  // The password comes back with its blanks, matching what the request builder sends.
  ASSERT_TRUE(store::save_login_job(state->storeCache, "a@b.c", " pw ", json{{"user", {{"email", "a@b.c"}}}}));
  auto both = require_stored_credentials(state);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->email, "a@b.c");
  EXPECT_EQ(both->password, " pw ");

  // A password alone: no e-mail remembered and none in the cached session.
  ASSERT_TRUE(store::save_login_job(state->storeCache, "a@b.c", "pw2", json{{"user", json::object()}}));
  ASSERT_TRUE(store::forget_login_identity_job(state->storeCache));
  EXPECT_EQ(require_stored_credentials(state).error().code, "AUTH_REAUTH_REQUIRED");
}

}  // namespace
}  // namespace taloma::api
