/*
 * Pins the exact text of application errors in their debug and JSON forms, the copy and comparison
 * behaviour of Result and Status, and the conversion of clock times to Unix milliseconds. The
 * strings are compared whole, so a change in spacing, escaping or key order fails a test.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/app_error.hpp"
#include "core/clock.hpp"

using nlohmann::json;
using namespace taloma::core;

// Absent details print as None and their key is left out of the JSON.
TEST(AppError, DebugFormWithoutDetails) {
  auto e = make_app_error("VALIDATION_ERROR", "payload is required");
  EXPECT_EQ(debug_string(e), R"(AppError { code: "VALIDATION_ERROR", message: "payload is required", details: None })");
  EXPECT_EQ(app_error_to_json(e).dump(), R"({"code":"VALIDATION_ERROR","message":"payload is required"})");
}

// Details holding a JSON null differ from absent details: the debug form is Some(Null) and the
// JSON keeps the key with null.
TEST(AppError, DebugFormWithNullDetails) {
  auto e = make_app_error("STORE_BLOCKING_TASK_FAILED", "A background store task panicked", json(nullptr));
  EXPECT_EQ(debug_string(e),
            R"(AppError { code: "STORE_BLOCKING_TASK_FAILED", message: "A background store task panicked", details: Some(Null) })");
  EXPECT_EQ(app_error_to_json(e).dump(),
            R"({"code":"STORE_BLOCKING_TASK_FAILED","message":"A background store task panicked","details":null})");
}

TEST(AppError, DebugFormOfNestedDetailsAndEscapes) {
  // The keys are given out of order on purpose to the check: the JSON library's default object
  // sorts them, so the output runs list, o, path, reason.
  json details = {{"reason", "say \"hi\"\n"}, {"path", "/a\\b"}, {"list", {1, 2.5, true, nullptr}}, {"o", json::object()}};
  auto e = make_app_error("X", "tab\there", details);
  EXPECT_EQ(debug_string(e),
            "AppError { code: \"X\", message: \"tab\\there\", details: Some(Object {\"list\": Array [Number(1), "
            "Number(2.5), Bool(true), Null], \"o\": Object {}, \"path\": String(\"/a\\\\b\"), \"reason\": "
            "String(\"say \\\"hi\\\"\\n\")}) }");
}

// Result derives from std::expected; copies and comparisons must not mistake a Result for a value.
TEST(Result, CopiesAndComparesAsExpected) {
  Result<bool> failed = app_error("X", "failed");
  Result<bool> copy(failed);  // a non-const source: the value constructor would make it hold true
  EXPECT_FALSE(copy.has_value());
  // Capturing by copy also starts from a non-const object, so it meets the same choice of
  // constructor as the copy above.
  const auto captured = [failed] { return failed.has_value(); };
  EXPECT_FALSE(captured());
  EXPECT_EQ(copy, failed);
  EXPECT_EQ(copy, app_error("X", "failed"));

  // A held false is still a success. Mixing up the value with the presence of a value would show
  // here, since the two differ.
  Result<bool> held = false;
  Result<bool> held_copy(held);
  ASSERT_TRUE(held_copy.has_value());
  EXPECT_FALSE(*held_copy);
  EXPECT_EQ(held_copy, false);
  EXPECT_NE(held_copy, failed);

  Status done;
  EXPECT_EQ(done, Status{});
  done = app_error("Y", "later");
  EXPECT_NE(done, Status{});
}

TEST(Clock, BeforeEpochIsZero) {
  using namespace std::chrono;
  // The result is unsigned, so -5000 would wrap to a huge number if it were not held at 0.
  EXPECT_EQ(unix_ms_of(system_clock::time_point(milliseconds(-5000))), 0u);
  EXPECT_EQ(unix_ms_of(system_clock::time_point(milliseconds(1234))), 1234u);
  EXPECT_GT(now_unix_ms(), 1'600'000'000'000u);
}
