/*
 * Drives the latency upload channel from the raw payload to the HTTP request that a fake account
 * service records. Each upload passes the payload checks, then needs a stored login, and only then
 * is a report posted. Bad payloads and an unreadable credential store come back as errors, while a
 * missing login or a failing service still answers ok. The fixture gives every test its own home
 * folder, state and service, and puts the process-wide environment back afterwards.
 */
#include "commands/latency_channels.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "commands/ipc_invoke.hpp"
#include "core/environment.hpp"
#include "core/log.hpp"
#include "crypto/sealed_file.hpp"
#include "crypto/temp_home.hpp"
#include "store/documents.hpp"
#include "support/fake_account.hpp"

namespace taloma::commands {
namespace {

using nlohmann::json;

// Serves as the login password and as a marker: TearDown searches the captured log for this exact
// text after every test.
constexpr const char* kPassword = "lat-s3cret";
constexpr const char* kOkReply = R"({"ok":true,"data":{"ok":true},"error":null})";

// "nodeLatency:uploadResults" through ipc_invoke against the fake account service.
class UploadResults : public testing::TempHomeTest {
 protected:
  // The environment is saved after the base class has prepared the temporary home and before the
  // test CA is trusted. TearDown undoes this in reverse, restoring the environment first and
  // leaving the home to the base class.
  void SetUp() override {
    TempHomeTest::SetUp();
    saved_env_ = std::make_shared<core::Environment>(core::environment());
    test::trust_test_ca();
    service.install(*state);
    service.answer_success("uploadnodelatency");
  }
  void TearDown() override {
    // Runs for every test in the suite, so a log line that contains the password fails whichever
    // test caused it.
    EXPECT_FALSE(logs.any_text_contains(kPassword));
    core::set_environment(saved_env_);
    TempHomeTest::TearDown();
  }
  // A failed ASSERT in here leaves only this helper, not the calling test.
  void remember_login() {
    ASSERT_TRUE(store::save_login_job(state->storeCache, "a@b.c", kPassword, json{{"user", {{"email", "a@b.c"}}}}));
  }
  IpcInvokeResponse upload(json payload) {
    return ipc_invoke(app, window, *state, IpcInvokeRequest{"nodeLatency:uploadResults", std::move(payload)});
  }
  // `tested_at` is taken as JSON rather than a number so that cases can pass text, zero or a
  // fraction in its place.
  static json payload(json latencies, json tested_at = 1700000000123) {
    return json{{"tested_at", std::move(tested_at)}, {"latencies", std::move(latencies)}};
  }

  // Declared first, so the capture exists before the service and the state are built and outlives
  // them both.
  log::CaptureSink logs;
  test::FakeAccountService service;
  std::shared_ptr<state::BridgeState> state = std::make_shared<state::BridgeState>(http::Client{});
  shell::AppHandle app;
  shell::Window window;
  std::shared_ptr<const core::Environment> saved_env_;
};

TEST_F(UploadResults, IsRegistered) {
  const auto names = channel_table().names();
  EXPECT_NE(std::find(names.begin(), names.end(), "nodeLatency:uploadResults"), names.end());
}

// The login is stored up front, so an empty request list proves that the payload was refused and
// not that credentials were lacking.
TEST_F(UploadResults, PayloadsAreCheckedInOrderAndNothingIsSentForARefusedOne) {
  remember_login();
  struct Case {
    const char* name;
    json payload;
    const char* message;  // nullptr: accepted
  };
  // tested_at is judged before latencies: TestedAtFirst has both wrong and must name tested_at.
  // EmptyId carries null, which is a valid latency, so only its id can be at fault. In
  // FirstKeyDecides the blank key (byte 0x20) comes before "A" and "b", so its message wins over
  // the zero stored under "b".
  const Case cases[] = {
      {"Null", nullptr, "payload is required"},
      {"Array", json::array({1}), "payload is required"},
      {"NoTestedAt", json{{"latencies", json::object()}}, "tested_at must be a positive number"},
      {"TestedAtDigits", payload(json::object(), "1700000000123"), "tested_at must be a positive number"},
      {"TestedAtZero", payload(json::object(), 0), "tested_at must be a positive number"},
      {"TestedAtNegative", payload(json::object(), -5), "tested_at must be a positive number"},
      {"TestedAtFirst", json{{"tested_at", true}, {"latencies", 3}}, "tested_at must be a positive number"},
      {"NoLatencies", json{{"tested_at", 1}}, "latencies must be an object"},
      {"LatenciesArray", payload(json::array({10})), "latencies must be an object"},
      {"BlankId", payload(json{{" ", 10}}), "latencies cannot contain empty node ids"},
      {"EmptyId", payload(json{{"", nullptr}}), "latencies cannot contain empty node ids"},
      {"Zero", payload(json{{"a", 0}}), "latencies values must be positive numbers or null"},
      {"Negative", payload(json{{"a", -1.5}}), "latencies values must be positive numbers or null"},
      {"Text", payload(json{{"a", "80"}}), "latencies values must be positive numbers or null"},
      {"Boolean", payload(json{{"a", true}}), "latencies values must be positive numbers or null"},
      {"Object", payload(json{{"a", json::object()}}), "latencies values must be positive numbers or null"},
      // Keys are examined in byte order: "A" sorts before "b", whatever the order on the wire.
      {"FirstKeyDecides", json::parse(R"({"tested_at":1,"latencies":{"b":0,"A":10," ":5}})"),
       "latencies cannot contain empty node ids"},
      {"TestedAtFraction", payload(json{{"a", 12.5}, {"b", nullptr}}, 0.5), nullptr},
      {"EmptyLatencies", payload(json::object()), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a request from an earlier accepted case would spoil the counts below.
    service.clear_requests();
    auto r = upload(c.payload);
    if (c.message == nullptr) {
      EXPECT_EQ(r.to_json_text(), kOkReply);
      EXPECT_EQ(service.requests_for("uploadnodelatency").size(), 1u);
      continue;
    }
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, core::make_app_error("VALIDATION_ERROR", c.message));
    EXPECT_TRUE(service.requests().empty());
  }
}

// Uploads twice, before and after an address is known, to compare both forms of the report.
TEST_F(UploadResults, PostsTheSortedReportWithTheCapturedAddress) {
  remember_login();
  const json latencies = json::parse(R"({"hk-1": 120, "jp-2": null, "us-3": 35.5})");
  ASSERT_EQ(upload(payload(latencies)).to_json_text(), kOkReply);
  {
    // The inner block releases the lock before the second upload, which has to read this address.
    auto g = state->publicIp.lock();
    g.guard->ip = "203.0.113.5";
  }
  ASSERT_EQ(upload(payload(json::object(), 0.5)).to_json_text(), kOkReply);

  const auto seen = service.requests_for("uploadnodelatency");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("X-User-Email"), "a@b.c");
  EXPECT_EQ(seen[0].header("X-User-Password"), kPassword);
  // With no address the header is left out entirely, while the body still carries client_ip as an
  // explicit null.
  EXPECT_EQ(seen[0].header_count("X-Forwarded-For"), 0u);
  // The body is compared as text, which also fixes the sorted keys and the number forms: 120 stays
  // an integer, 35.5 a fraction. The channel itself adds `source` and `client_ip`.
  EXPECT_EQ(seen[0].body, R"({"client_ip":null,"latencies":{"hk-1":120,"jp-2":null,"us-3":35.5},)"
                          R"("source":"manual","tested_at":1700000000123})");
  EXPECT_EQ(seen[1].header("X-Forwarded-For"), "203.0.113.5");
  EXPECT_EQ(seen[1].body, R"({"client_ip":"203.0.113.5","latencies":{},"source":"manual","tested_at":0.5})");
}

TEST_F(UploadResults, WithoutAStoredLoginNothingIsSent) {
  // A remembered e-mail without a saved password is no login.
  ASSERT_TRUE(store::save_login_identity_job(state->storeCache, "a@b.c"));
  // The payload is valid, so the ok reply means that the upload was skipped silently.
  EXPECT_EQ(upload(payload(json{{"a", 10}})).to_json_text(), kOkReply);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(UploadResults, AServiceFailureIsOnlyLogged) {
  remember_login();
  service.answer("uploadnodelatency", {500, R"({"result":"error"})", {}, {}});
  EXPECT_EQ(upload(payload(json{{"a", 10}})).to_json_text(), kOkReply);
  // Exactly one request: the failure is not retried within the call.
  EXPECT_EQ(service.requests_for("uploadnodelatency").size(), 1u);
  const auto records = logs.records();
  const auto warning = std::find_if(records.begin(), records.end(), [](const log::Record& r) {
    // The line carries only the error code, not the service's reply body.
    return r.text == "[latency] Failed to upload manual latency report: API_HTTP_ERROR";
  });
  ASSERT_NE(warning, records.end());
  EXPECT_EQ(warning->level, log::Level::Warn);
  EXPECT_EQ(warning->target, "taloma_wevra_lib::auth");
}

TEST_F(UploadResults, AnUnreadableCredentialStoreIsTheChannelsError) {
  // The JSON breaks off inside a string but is sealed by the regular writer, so what cannot be
  // read is the content and not the sealing.
  const std::string broken = R"({"auth.login.password":"cut off)";
  ASSERT_TRUE(crypto::seal_and_write_file(data_dir() / "credential-store.json", core::as_bytes(broken),
                                          "APP_STORE_WRITE_FAILED"));
  auto r = upload(payload(json{{"a", 10}}));
  ASSERT_TRUE(r.error) << r.to_json_text();
  // Differs from having no login, which answers ok: a store that exists but cannot be parsed must
  // be reported to the page.
  EXPECT_EQ(r.error->code, "CREDENTIAL_STORE_READ_FAILED");
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace taloma::commands
